#ifndef LUMIVEX_LUMIVEX_SERVICE_H
#define LUMIVEX_LUMIVEX_SERVICE_H

/*
 * The service: the first object of the object interface, made from the
 * distribution's configuration directory. Its data root is that directory's
 * text followed by "/../../"; blocks it builds find their models there
 * unless their configuration names an "@sdk_path". Release the service with
 * apiObject_destructor; objects it made stay valid after that.
 * Conventions (prefix, out_exception): see api_object.h.
 *
 * ONNX Runtime's telemetry: the first object, of either interface, that runs
 * a model with ONNX Runtime loads that runtime. Just before, once per process,
 * the library sets the environment variable ORT_DISABLE_TELEMETRY to "1"
 * unless the application has set it to a non-empty value, so that the
 * runtime starts no telemetry thread, writes no files under the user's home
 * or /tmp and reports nothing. An empty value counts as unset. A non-empty
 * value is kept as it is, also one that leaves the telemetry running: the
 * runtime turns it off only for "1", "true", "yes", "y" or "on" (in any
 * letter case), and reads any other value ("0", "false", "no", "off", ...)
 * as on. Once set by the library, the variable stays in the process
 * environment and passes to the child processes the application starts.
 * Setting it is a setenv, which is not safe against another thread reading
 * the environment at the same moment: an application whose other threads may
 * read their environment while it makes its first objects sets
 * ORT_DISABLE_TELEMETRY itself before it starts them.
 */

#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/camera_calibrator.h"
#include "lumivex/capturer.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"
#include "lumivex/raw_sample.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumivexServiceObject* HLumivexService; /* service handle */

/* A new service, or NULL. `conf_dir`: the configuration directory (NULL
 * fails with the standard library's "basic_string::_M_construct null not
 * valid" under the function's wrap code). `library_path`: NULL or the path of
 * the library file; a non-empty one makes its directory the place the ONNX
 * Runtime library is loaded from. The 64-bit number and the leading pointer
 * of constructor3 and constructor5 are not used. Wrap codes: 0x3a41b0f0,
 * 0x2c55e162, 0xc9529453, 0x0f307b2a. */
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor2)(const char* conf_dir, uint64_t unused,
                                                                     const char* library_path,
                                                                     HApiException* out_exception);
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor3)(void* unused, const char* conf_dir,
                                                                     uint64_t unused2, const char* library_path,
                                                                     HApiException* out_exception);
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor4)(const char* conf_dir, uint64_t unused,
                                                                     const char* library_path,
                                                                     HApiException* out_exception);
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor5)(void* unused, const char* conf_dir,
                                                                     uint64_t unused2, const char* library_path,
                                                                     HApiException* out_exception);

/* A new processing block described by `config` ("unit_type", "modification",
 * optionally "version", "@sdk_path", ...); the Context is not changed. Run it
 * with NYXProcessingBlock_processContext and release it with
 * NYXProcessingBlock_destroyBlock. Wrap code 0x836504a0. */
LUMIVEX_API HPBlock LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(
    HLumivexService service, HContext config, HApiException* out_exception);

/* Process-wide keeping of loaded detector, fitter and recognizer models. A
 * non-zero `flag` keeps models in their caches when no object uses them; 0
 * clears that and at once frees every cached model no object uses. The
 * setting starts cleared. Wrap code 0x5bd201ab. */
LUMIVEX_API void LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(int32_t flag, HApiException* out_exception);

/*
 * Objects made by the service; each belongs to the application and is
 * released with apiObject_destructor (a dynamic template index with its own
 * destructor). Overrides: `overridden_count` numeric values layered over the
 * ini file, keys in `overridden_keys`, values in `overridden_values` (0 and
 * NULL for none). Failures carry the operation's wrap code: quality estimator
 * 0xddf87638, face-quality estimator 0xd4f5c8c1, age-gender estimator
 * 0x8ed54cc7, liveness estimator 0x44112df0, emotions estimator 0x8b488828,
 * capturer 0x7c7b4c95, camera calibrator 0x85a5a97d, recognizer 0x0d33c4f6,
 * dynamic template index 0xdcf87630 (from templates) and 0xdcf87638 (from a
 * configuration), video worker 0xd5802f51, depth liveness 0x44076bb6,
 * infrared liveness 0xc13772f1, 2D liveness 0x4dc56626, face attributes
 * 0x9ffca5fc. Objects whose subsystem is not in this build fail with
 * "… is not available in this build" (0x6b1e0c57). Handles of kinds without a
 * header of their own are returned as void*.
 */
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createQualityEstimator)(HLumivexService service, const char* ini_file,
                                                                     HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createFaceQualityEstimator)(HLumivexService service,
                                                                         const char* ini_file,
                                                                         HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createAgeGenderEstimator)(HLumivexService service,
                                                                       const char* ini_file,
                                                                       HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(HLumivexService service,
                                                                      HApiException* out_exception);
/* One face sample saved with its image (wrap code 0xbaaeef1b). */
LUMIVEX_API HRawSample LUMIVEX_OBJ(LumivexService_loadRawSample)(HLumivexService service, void* stream,
                                                                 lumivex_read_func read_func,
                                                                 HApiException* out_exception);
/* One face sample saved without image, given its image; coordinates become
 * (stored + translation) x scale (wrap codes 0x5c6fb21d and 0xfd154c6d). */
LUMIVEX_API HRawSample LUMIVEX_OBJ(LumivexService_loadRawSampleWithoutImage_raw_image)(
    HLumivexService service, void* stream, lumivex_read_func read_func, const void* data, int32_t image_width,
    int32_t image_height, int32_t format, int32_t with_crop, int32_t offset_x, int32_t offset_y,
    int32_t data_width, int32_t data_height, double space_translation_x, double space_translation_y,
    double space_scale, HApiException* out_exception);
LUMIVEX_API HRawSample LUMIVEX_OBJ(LumivexService_loadRawSampleWithoutImage_encoded_image)(
    HLumivexService service, void* stream, lumivex_read_func read_func, const void* data, int32_t size,
    double space_translation_x, double space_translation_y, double space_scale, HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createEmotionsEstimator)(HLumivexService service, const char* ini_file,
                                                                      HApiException* out_exception);
LUMIVEX_API HCapturer LUMIVEX_OBJ(LumivexService_createCapturerE)(HLumivexService service, const char* ini_file,
                                                                  int32_t overridden_count,
                                                                  const char* const* overridden_keys,
                                                                  const double* overridden_values,
                                                                  HApiException* out_exception);
LUMIVEX_API HCameraCalibrator LUMIVEX_OBJ(LumivexService_createCameraCalibrator)(HLumivexService service,
                                                                                 HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createRecognizer2)(HLumivexService service, const char* ini_file,
                                                                int32_t overridden_count,
                                                                const char* const* overridden_keys,
                                                                const double* overridden_values, int32_t flag0,
                                                                int32_t flag1,
                                                                int32_t processing_less_memory_consumption,
                                                                HApiException* out_exception);
/* An index of `count` templates; `config` may hold "async" and
 * "force_unique_uuids" and is not changed. */
LUMIVEX_API HDynamicTemplateIndex LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(
    HLumivexService service, const HContextTemplate* templates, const char* const* uuids, uint64_t count,
    HContext config, HApiException* out_exception);
/* An empty index; missing "capacity" (100), "modification" ("1000") and
 * "version" (1) are written into `config`. */
LUMIVEX_API HDynamicTemplateIndex LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(
    HLumivexService service, HContext config, HApiException* out_exception);
/* Callbacks are the application's function pointers. streams_count and the
 * four thread counts above LUMIVEX_MAX_THREADS_COUNT fail with 0x4d2b7c19
 * (api_object.h). Wrap code 0xd5802f51. */
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createVideoWorker_sti_age_gender_emotions)(
    HLumivexService service, void* tracking_callback, void* template_created_callback, void* match_found_callback,
    void* tracking_lost_callback, void* sti_person_outdated_callback, const char* video_worker_ini_file,
    int32_t overridden_count, float short_time_identification_distance_threshold,
    float short_time_identification_outdate_time_seconds, const char* const* overridden_keys,
    const double* overridden_values, const char* recognizer_ini_file, int32_t recognizer_overridden_count,
    const char* const* recognizer_overridden_keys, const double* recognizer_overridden_values,
    int32_t streams_count, int32_t processing_threads_count, int32_t matching_threads_count,
    int32_t short_time_identification_enabled, int32_t age_gender_threads_count, int32_t emotions_threads_count,
    HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createVideoWorker)(
    HLumivexService service, void* tracking_callback, void* template_created_callback, void* match_found_callback,
    void* tracking_lost_callback, const char* video_worker_ini_file, int32_t overridden_count,
    const char* const* overridden_keys, const double* overridden_values, const char* recognizer_ini_file,
    int32_t streams_count, int32_t processing_threads_count, int32_t matching_threads_count,
    HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createDepthLivenessEstimator)(HLumivexService service,
                                                                           const char* ini_file,
                                                                           HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createDepthLivenessEstimatorE)(
    HLumivexService service, const char* ini_file, int32_t overridden_count, const char* const* overridden_keys,
    const double* overridden_values, HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createIRLivenessEstimatorE)(
    HLumivexService service, const char* ini_file, int32_t overridden_count, const char* const* overridden_keys,
    const double* overridden_values, HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createLiveness2DEstimatorE)(
    HLumivexService service, const char* ini_file, int32_t overridden_count, const char* const* overridden_keys,
    const double* overridden_values, HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(LumivexService_createFaceAttributesEstimator)(
    HLumivexService service, const char* ini_file, int32_t overridden_count, const char* const* overridden_keys,
    const double* overridden_values, HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_LUMIVEX_SERVICE_H */
