#ifndef LUMIVEX_RAW_SAMPLE_H
#define LUMIVEX_RAW_SAMPLE_H
/*
 * Face samples: one face found in one frame, made by a capturer or loaded by
 * the service. Positions are in frame pixels. Release a sample with
 * apiObject_destructor; its copies share its images.
 * Conventions (prefix, out_exception, streams): see api_object.h.
 */
#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/nyx_context.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LUMIVEX_HRAWSAMPLE_DEFINED
#define LUMIVEX_HRAWSAMPLE_DEFINED
typedef struct LumivexRawSampleObject* HRawSample; /* face sample */
#endif

/* Receives `count` floats, x, y, z per point, valid during the call only. */
typedef void (*lumivex_assign_floats_vector_func)(void* points_vector, const float* data, uint64_t count);

/* Sample types: 0 frontal, 1 left profile, 2 right profile. Cut types:
 * 0 base, 1 full frontal, 2 token frontal. Encoded image formats: 0 JPEG,
 * 1 PNG, 2 TIFF, 3 BMP. Colour models of a cut: -1 encoded in image_format,
 * 0 grey, 1 RGB, 2 BGR. */

LUMIVEX_API void LUMIVEX_OBJ(RawSample_getRectangle)(HRawSample sample, int32_t* x, int32_t* y, int32_t* width,
                                                     int32_t* height, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(RawSample_getLandmarks)(HRawSample sample, void* points_vector,
                                                     lumivex_assign_floats_vector_func assign_floats_vector_func,
                                                     HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(RawSample_getIrisLandmarks)(HRawSample sample, void* points_vector,
                                                         lumivex_assign_floats_vector_func assign_floats_vector_func,
                                                         HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(RawSample_getLeftEye)(HRawSample sample, float* x, float* y,
                                                   HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(RawSample_getRightEye)(HRawSample sample, float* x, float* y,
                                                    HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(RawSample_getAngles)(HRawSample sample, float* yaw, float* pitch, float* roll,
                                                  HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(RawSample_getID)(HRawSample sample, HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(RawSample_getType)(HRawSample sample, HApiException* out_exception);
LUMIVEX_API float LUMIVEX_OBJ(RawSample_getScore)(HRawSample sample, HApiException* out_exception);
/* Cannot fail on a live face sample, and then neither reads nor writes
 * `out_exception`; a handle that names no live face sample gives 0 and the
 * handle error (wrap code 0x3f6d1a52). */
LUMIVEX_API float LUMIVEX_OBJ(RawSample_getFaceVisibilityScore)(HRawSample sample, HApiException* out_exception);
/* Four corners (eight floats) of the cut of `cut_type` in the frame. */
LUMIVEX_API void LUMIVEX_OBJ(RawSample_getFaceCutRectangle)(HRawSample sample, int32_t cut_type, float* corners,
                                                            HApiException* out_exception);
/* The sample record with its image encoded in `image_format`. */
LUMIVEX_API void LUMIVEX_OBJ(RawSample_save)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                             int32_t image_format, HApiException* out_exception);
/* The sample record without image, coordinates (stored + translation) x
 * scale. */
LUMIVEX_API void LUMIVEX_OBJ(RawSample_save_without_image)(HRawSample sample, void* stream,
                                                           lumivex_write_func write_func,
                                                           HApiException* out_exception, double space_translation_x,
                                                           double space_translation_y, double space_scale);
LUMIVEX_API int32_t LUMIVEX_OBJ(RawSample_getFrameID)(HRawSample sample, HApiException* out_exception);
LUMIVEX_API int32_t LUMIVEX_OBJ(RawSample_hasOriginalImage)(HRawSample sample, HApiException* out_exception);
/* The original frame: `data` points into the sample, valid while it lives. */
LUMIVEX_API void LUMIVEX_OBJ(RawSample_getOriginalImage)(HRawSample sample, int32_t* rows, int32_t* cols,
                                                         int32_t* type, const void** data,
                                                         HApiException* out_exception);
/* The face cut of `cut_type`: its width and height, then its bytes in one
 * write_func call (encoded for colour model -1, raw pixels otherwise). */
LUMIVEX_API void LUMIVEX_OBJ(RawSample_cutFaceImage)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                                     int32_t* width, int32_t* height, int32_t image_format,
                                                     int32_t color_model, int32_t cut_type,
                                                     HApiException* out_exception);
/* The face cut from the frame the sample came from, encoded. */
LUMIVEX_API void LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image)(
    HRawSample sample, const void* data, int32_t image_width, int32_t image_height, int32_t format, void* stream,
    lumivex_write_func write_func, int32_t image_format, int32_t cut_type, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image_with_crop)(
    HRawSample sample, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, void* stream,
    lumivex_write_func write_func, int32_t image_format, int32_t cut_type, HApiException* out_exception);
/* A new sample reduced to its preferred size. */
LUMIVEX_API HRawSample LUMIVEX_OBJ(RawSample_downscaleToPreferredSize)(HRawSample sample,
                                                                       HApiException* out_exception);
/* A new Context describing the sample; release it with NYXContext_destroy. */
LUMIVEX_API HContext LUMIVEX_OBJ(RawSample_toContext)(HRawSample sample, HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_RAW_SAMPLE_H */
