// The service's exports: its four constructors, the factories of every
// object of the object interface, the sample loaders and processing-block
// creation.
#include "capi/api_export.hpp"
#include "capi/nyx_handles.hpp"
#include "capi/raw_image_args.hpp"
#include "lumivex/lumivex_service.h"
#include "modules/xev_processing_block.hpp"
#include "service/lumivex_service.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/handle_registry.hpp"
#include "utils/thread_count_limit.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::apiForward;
using zorb::lumivex::apiForwardChecked;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamIn;
using zorb::lumivex::ConfigOverrides;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::LumivexService;
using zorb::lumivex::LumivexServiceImpl;

namespace {

// One wrap code per constructor export. construct passes it to createLumivexService, so each of
// the four entry points carries its own code.
constexpr std::uint32_t kConstructor2 = 0x3a41b0f0;
constexpr std::uint32_t kConstructor3 = 0x2c55e162;
constexpr std::uint32_t kConstructor4 = 0xc9529453;
constexpr std::uint32_t kConstructor5 = 0x0f307b2a;
// Wrap code under which the processing-block export runs its apiWrap body.
constexpr std::uint32_t kCreateProcessingBlock = 0x836504a0;
// Wrap code for the cache toggle, which runs under apiWrap without any service handle.
constexpr std::uint32_t kToggleAlgorithmsCache = 0x5bd201ab;

// Shared body of the four constructor exports. The service is upcast to apiObject before the
// reinterpret_cast because the handle stands for an apiObject pointer. If apiObject sat at a
// nonzero offset inside LumivexService, casting straight from LumivexService* would give the wrong
// address.
HLumivexService construct(const char* conf_dir, const char* library_path, std::uint32_t wrap_code,
                          HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // No apiForward wrapper here: the exception slot and the wrap code are both handed to
  // createLumivexService itself.
  LumivexService* service = zorb::lumivex::createLumivexService(conf_dir, library_path, wrap_code, exception.get());
  return reinterpret_cast<HLumivexService>(static_cast<apiObject*>(service));
}

using namespace zorb::lumivex::service_wrap;

// Resolves a service handle to its implementation through apiHandleObject, passing the argument
// name and type name used in its checks. Every service export below goes through this or an
// equivalent direct call.
LumivexServiceImpl& checkedService(HLumivexService handle) {
  return apiHandleObject<LumivexServiceImpl>(handle, "service", "LumivexService");
}

// A forwarding body returning the new object as the export's handle type:
// the service handle is resolved (and `checks` run) under the wrap code W of
// the service operation before op reaches the service.
template <class H, class Checks, class Op>
H createdChecked(HLumivexService handle, apiException** out_exception, std::uint32_t wrap_code, Checks&& checks,
                 Op&& op) {
  // Stays null until the check lambda runs. The op lambda dereferences it, so this relies on
  // apiForwardChecked running the checks before the op, as described above.
  LumivexServiceImpl* service = nullptr;
  return apiForwardChecked<H>(
      out_exception, wrap_code,
      [&] {
        // The handle is resolved before the extra checks. For example, the video worker's thread
        // counts are examined only once the service handle has been accepted.
        service = &checkedService(handle);
        checks();
      },
      [&] { return reinterpret_cast<H>(op(*service)); });
}

// The check used by factories that need nothing beyond a valid service handle.
void noChecks() {}

// A forwarding body returning the new object as the export's handle type.
template <class H, class Op>
H created(Op&& op) {
  // Casts whatever op returns to the export's handle type H inside apiForward. Unlike
  // createdChecked, it takes no service handle and no wrap code.
  return apiForward<H>([&] { return reinterpret_cast<H>(op()); });
}

// Packs a count and the key and value arrays, in that order, into one ConfigOverrides. The
// depth-liveness export without overrides passes (0, nullptr, nullptr).
ConfigOverrides overrides(int32_t count, const char* const* keys, const double* values) {
  return {count, keys, values};
}

}  // namespace

extern "C" {

// The unnamed uint64_t is accepted and dropped. Only conf_dir, library_path and this export's wrap
// code reach construct.
HLumivexService LUMIVEX_OBJ(LumivexService_constructor2)(const char* conf_dir, uint64_t, const char* library_path,
                                                         HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor2, out_exception);
}

// Both the leading void* and the uint64_t are dropped. Apart from its wrap code, this behaves like
// constructor2.
HLumivexService LUMIVEX_OBJ(LumivexService_constructor3)(void*, const char* conf_dir, uint64_t,
                                                         const char* library_path, HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor3, out_exception);
}

// Same argument shape as constructor2, with a different wrap code.
HLumivexService LUMIVEX_OBJ(LumivexService_constructor4)(const char* conf_dir, uint64_t, const char* library_path,
                                                         HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor4, out_exception);
}

// Same argument shape as constructor3, with a different wrap code.
HLumivexService LUMIVEX_OBJ(LumivexService_constructor5)(void*, const char* conf_dir, uint64_t,
                                                         const char* library_path, HApiException* out_exception) {
  return construct(conf_dir, library_path, kConstructor5, out_exception);
}

// Uses apiWrap directly rather than createdChecked, so the service handle and the config context
// are resolved inside the same body that makes the block.
HPBlock LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(HLumivexService service, HContext config,
                                                                          HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return zorb::lumivex::apiWrap<HPBlock>(exception.get(), kCreateProcessingBlock, [&] {
    LumivexServiceImpl& s = checkedService(service);
    // contextOf turns the HContext into a Context pointer that is dereferenced here, so the
    // configuration must resolve before the block is created.
    zorb::lumivex::xev::ProcessingBlock* block = s.createProcessingBlock(*nyx::capi::contextOf(config));
    // The block is upcast to nyx::modules::ProcessingBlock before the reinterpret_cast, so the
    // HPBlock carries the address of that base subobject rather than the derived one.
    return reinterpret_cast<HPBlock>(static_cast<nyx::modules::ProcessingBlock*>(block));
  });
}

// Any nonzero flag keeps the algorithms cache (so 5 behaves like 1), and 0 releases it. No service
// handle is involved.
void LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(int32_t flag, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  zorb::lumivex::apiWrap<void>(exception.get(), kToggleAlgorithmsCache, [&] {
    if (flag != 0)
      nyx::utils::keepAlgorithmsCache();
    else
      nyx::utils::releaseAlgorithmsCache();
  });
}

// exception.get() goes both to createdChecked and into the factory call, so the factory reports
// through the same out-pointer.
void* LUMIVEX_OBJ(LumivexService_createQualityEstimator)(HLumivexService service, const char* ini_file,
                                                         HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(service, exception.get(), kCreateQualityEstimator, noChecks, [&](LumivexServiceImpl& s) {
    return s.createQualityEstimator(ini_file, exception.get());
  });
}

// Same pattern as the quality estimator: handle check only, then the factory with the ini file.
void* LUMIVEX_OBJ(LumivexService_createFaceQualityEstimator)(HLumivexService service, const char* ini_file,
                                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateFaceQualityEstimator, noChecks,
      [&](LumivexServiceImpl& s) { return s.createFaceQualityEstimator(ini_file, exception.get()); });
}

// Only the ini file and the exception slot reach the factory. No overrides are taken.
void* LUMIVEX_OBJ(LumivexService_createAgeGenderEstimator)(HLumivexService service, const char* ini_file,
                                                           HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateAgeGenderEstimator, noChecks,
      [&](LumivexServiceImpl& s) { return s.createAgeGenderEstimator(ini_file, exception.get()); });
}

// Takes no ini file, so the factory gets only the exception slot.
void* LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(HLumivexService service, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(service, exception.get(), kCreateLivenessEstimator, noChecks,
                               [&](LumivexServiceImpl& s) { return s.createLivenessEstimator(exception.get()); });
}

// apiStreamIn wraps stream and read_func into a WrapIStream for the lambda. The service handle is
// checked inside that lambda, not beforehand as in createdChecked.
HRawSample LUMIVEX_OBJ(LumivexService_loadRawSample)(HLumivexService service, void* stream,
                                                     lumivex_read_func read_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiStreamIn<HRawSample>(
      stream, read_func, exception.get(), kLoadRawSample, [&](zorb::stl_wraps::WrapIStream& in) {
        return reinterpret_cast<HRawSample>(checkedService(service).loadRawSample(in, exception.get()));
      });
}

// The nine image arguments are packed once with rawImage before apiStreamIn runs, and the lambda
// captures the packed value by reference.
HRawSample LUMIVEX_OBJ(LumivexService_loadRawSampleWithoutImage_raw_image)(
    HLumivexService service, void* stream, lumivex_read_func read_func, const void* data, int32_t image_width,
    int32_t image_height, int32_t format, int32_t with_crop, int32_t offset_x, int32_t offset_y,
    int32_t data_width, int32_t data_height, double space_translation_x, double space_translation_y,
    double space_scale, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  const zorb::lumivex::RawImageArgs image = zorb::lumivex::rawImage(data, image_width, image_height, format, with_crop,
                                                                    offset_x, offset_y, data_width, data_height);
  return apiStreamIn<HRawSample>(
      stream, read_func, exception.get(), kLoadRawSampleWithoutImageRaw, [&](zorb::stl_wraps::WrapIStream& in) {
        return reinterpret_cast<HRawSample>(checkedService(service).loadRawSampleWithoutImage(
            in, image, space_translation_x, space_translation_y, space_scale, exception.get()));
      });
}

// Encoded variant: the data pointer and size go to a different loadRawSampleWithoutImage overload,
// together with the same translation and scale values.
HRawSample LUMIVEX_OBJ(LumivexService_loadRawSampleWithoutImage_encoded_image)(
    HLumivexService service, void* stream, lumivex_read_func read_func, const void* data, int32_t size,
    double space_translation_x, double space_translation_y, double space_scale, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiStreamIn<HRawSample>(
      stream, read_func, exception.get(), kLoadRawSampleWithoutImageEncoded, [&](zorb::stl_wraps::WrapIStream& in) {
        return reinterpret_cast<HRawSample>(checkedService(service).loadRawSampleWithoutImage(
            in, data, size, space_translation_x, space_translation_y, space_scale, exception.get()));
      });
}

// Same ini-file-only factory pattern as the other estimators.
void* LUMIVEX_OBJ(LumivexService_createEmotionsEstimator)(HLumivexService service, const char* ini_file,
                                                          HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateEmotionsEstimator, noChecks,
      [&](LumivexServiceImpl& s) { return s.createEmotionsEstimator(ini_file, exception.get()); });
}

// Returns a typed HCapturer instead of void*, and passes the caller's override arrays through
// overrides().
HCapturer LUMIVEX_OBJ(LumivexService_createCapturerE)(HLumivexService service, const char* ini_file,
                                                      int32_t overridden_count, const char* const* overridden_keys,
                                                      const double* overridden_values,
                                                      HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<HCapturer>(service, exception.get(), kCreateCapturer, noChecks, [&](LumivexServiceImpl& s) {
    return s.createCapturer(ini_file, overrides(overridden_count, overridden_keys, overridden_values), exception.get());
  });
}

// No ini file and no overrides: only the exception slot reaches createCameraCalibrator.
HCameraCalibrator LUMIVEX_OBJ(LumivexService_createCameraCalibrator)(HLumivexService service,
                                                                     HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<HCameraCalibrator>(
      service, exception.get(), kCreateCameraCalibrator, noChecks,
      [&](LumivexServiceImpl& s) { return s.createCameraCalibrator(exception.get()); });
}

// Each of the three int32_t options counts as set when nonzero and becomes one bit of a single
// flags word for createRecognizer.
void* LUMIVEX_OBJ(LumivexService_createRecognizer2)(HLumivexService service, const char* ini_file,
                                                    int32_t overridden_count, const char* const* overridden_keys,
                                                    const double* overridden_values, int32_t flag0, int32_t flag1,
                                                    int32_t processing_less_memory_consumption,
                                                    HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // Byte 0 and 1 the two leading flags, byte 2 zero, byte 3 the memory option.
  const std::uint32_t flags = (flag0 != 0 ? 1u : 0u) | (flag1 != 0 ? 1u << 8 : 0u) |
                              (processing_less_memory_consumption != 0 ? 1u << 24 : 0u);
  // With flag0 = 3, flag1 = 0 and the memory option 1, flags is 1 | 0 | 0x1000000 = 0x01000001.
  // With only flag1 set, flags is 0x100 = 256.
  return createdChecked<void*>(service, exception.get(), kCreateRecognizer, noChecks, [&](LumivexServiceImpl& s) {
    return s.createRecognizer(ini_file, overrides(overridden_count, overridden_keys, overridden_values), flags,
                              exception.get());
  });
}

// The two dynamic-index creations check the service, the templates (through
// the handle registry) and the configuration Context under the operation's
// wrap code before anything is made.
HDynamicTemplateIndex LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_1)(
    HLumivexService service, const HContextTemplate* templates, const char* const* uuids, uint64_t count,
    HContext config, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // Both pointers are filled by the check lambda and read by the op lambda, so they stay null
  // until the checks have run.
  LumivexServiceImpl* object = nullptr;
  nyx::capi::Context* configuration = nullptr;
  return zorb::lumivex::apiForwardChecked<HDynamicTemplateIndex>(
      exception.get(), kCreateDynamicTemplateIndexFromTemplates,
      [&] {
        object = &zorb::lumivex::apiHandleObject<LumivexServiceImpl>(service, "service", "LumivexService");
        // The two arrays are required only when count is positive, so count 0 is accepted with
        // null templates and uuids.
        if (count > 0) {
          zorb::lumivex::apiRequire(templates, "templates");
          zorb::lumivex::apiRequire(uuids, "uuids");
        }
        // Each template handle is looked up in the handle registry as a ContextTemplate. For count
        // 3, that is three lookups of templates[0] to templates[2].
        for (uint64_t i = 0; i < count; ++i)
          zorb::lumivex::registeredHandle(templates[i], zorb::lumivex::HandleKind::ContextTemplate, "templates[i]");
        // The config is resolved during the checks, so a bad HContext stops the call before any
        // index is created.
        configuration = nyx::capi::contextOf(config);
      },
      [&] {
        // The handle array is reinterpreted as an array of Template pointers and passed with uuids
        // and count unchanged.
        return reinterpret_cast<HDynamicTemplateIndex>(
            object->createDynamicTemplateIndex(reinterpret_cast<const nyx::data::Template* const*>(templates), uuids,
                                               count, *configuration, exception.get()));
      });
}

// Configuration-only variant: the checks cover just the service handle and the config context.
HDynamicTemplateIndex LUMIVEX_OBJ(LumivexService_createDynamicTemplateIndex_2)(HLumivexService service,
                                                                               HContext config,
                                                                               HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  LumivexServiceImpl* object = nullptr;
  nyx::capi::Context* configuration = nullptr;
  return zorb::lumivex::apiForwardChecked<HDynamicTemplateIndex>(
      exception.get(), kCreateDynamicTemplateIndexFromConfig,
      [&] {
        object = &zorb::lumivex::apiHandleObject<LumivexServiceImpl>(service, "service", "LumivexService");
        configuration = nyx::capi::contextOf(config);
      },
      [&] {
        return reinterpret_cast<HDynamicTemplateIndex>(
            object->createDynamicTemplateIndex(*configuration, exception.get()));
      });
}

void* LUMIVEX_OBJ(LumivexService_createVideoWorker_sti_age_gender_emotions)(
    HLumivexService service, void* tracking_callback, void* template_created_callback, void* match_found_callback,
    void* tracking_lost_callback, void* sti_person_outdated_callback, const char* video_worker_ini_file,
    int32_t overridden_count, float short_time_identification_distance_threshold,
    float short_time_identification_outdate_time_seconds, const char* const* overridden_keys,
    const double* overridden_values, const char* recognizer_ini_file, int32_t recognizer_overridden_count,
    const char* const* recognizer_overridden_keys, const double* recognizer_overridden_values,
    int32_t streams_count, int32_t processing_threads_count, int32_t matching_threads_count,
    int32_t short_time_identification_enabled, int32_t age_gender_threads_count, int32_t emotions_threads_count,
    HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // All arguments are gathered into one VideoWorkerArgs before any check runs. The two override
  // sets are packed separately, and the short-time-identification flag becomes a bool, so any
  // nonzero value enables it.
  const zorb::lumivex::VideoWorkerArgs args{
      tracking_callback,
      template_created_callback,
      match_found_callback,
      tracking_lost_callback,
      sti_person_outdated_callback,
      video_worker_ini_file,
      overrides(overridden_count, overridden_keys, overridden_values),
      short_time_identification_distance_threshold,
      short_time_identification_outdate_time_seconds,
      recognizer_ini_file,
      overrides(recognizer_overridden_count, recognizer_overridden_keys, recognizer_overridden_values),
      streams_count,
      processing_threads_count,
      matching_threads_count,
      short_time_identification_enabled != 0,
      age_gender_threads_count,
      emotions_threads_count};
  // Run as the checks of createdChecked, after the service handle is resolved. Each of the five
  // thread counts is tested by apiRequireThreadsCountLimit under its own name, in this order.
  const auto counts = [&] {
    using zorb::lumivex::apiRequireThreadsCountLimit;
    apiRequireThreadsCountLimit(streams_count, "streams_count");
    apiRequireThreadsCountLimit(processing_threads_count, "processing_threads_count");
    apiRequireThreadsCountLimit(matching_threads_count, "matching_threads_count");
    apiRequireThreadsCountLimit(age_gender_threads_count, "age_gender_threads_count");
    apiRequireThreadsCountLimit(emotions_threads_count, "emotions_threads_count");
  };
  // The worker is created only after the handle and all five counts have passed. The args built
  // above are handed over as a whole.
  return createdChecked<void*>(service, exception.get(), kCreateVideoWorker, counts,
                               [&](LumivexServiceImpl& s) { return s.createVideoWorker(args, exception.get()); });
}

void* LUMIVEX_OBJ(LumivexService_createVideoWorker)(HLumivexService service, void* tracking_callback,
                                                    void* template_created_callback, void* match_found_callback,
                                                    void* tracking_lost_callback, const char* video_worker_ini_file,
                                                    int32_t overridden_count, const char* const* overridden_keys,
                                                    const double* overridden_values, const char* recognizer_ini_file,
                                                    int32_t streams_count, int32_t processing_threads_count,
                                                    int32_t matching_threads_count, HApiException* out_exception) {
  // Forwards to the extended export with these defaults: no outdated-person callback, both
  // short-time-identification values 0.0f, recognizer overrides (0, nullptr, nullptr), short-time
  // identification off, and 0 age-gender and emotions threads. Note that overridden_count moves
  // ahead of the two floats to fit that signature.
  return LUMIVEX_OBJ(LumivexService_createVideoWorker_sti_age_gender_emotions)(
      service, tracking_callback, template_created_callback, match_found_callback, tracking_lost_callback, nullptr,
      video_worker_ini_file, overridden_count, 0.0f, 0.0f, overridden_keys, overridden_values, recognizer_ini_file,
      0, nullptr, nullptr, streams_count, processing_threads_count, matching_threads_count, 0, 0, 0, out_exception);
}

// Shares its wrap code with the E variant but passes empty overrides, so both reach the same
// factory.
void* LUMIVEX_OBJ(LumivexService_createDepthLivenessEstimator)(HLumivexService service, const char* ini_file,
                                                               HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateDepthLivenessEstimator, noChecks, [&](LumivexServiceImpl& s) {
        return s.createDepthLivenessEstimator(ini_file, overrides(0, nullptr, nullptr), exception.get());
      });
}

// Same as the export above, except that the caller's override arrays are packed with overrides().
void* LUMIVEX_OBJ(LumivexService_createDepthLivenessEstimatorE)(HLumivexService service, const char* ini_file,
                                                                int32_t overridden_count,
                                                                const char* const* overridden_keys,
                                                                const double* overridden_values,
                                                                HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateDepthLivenessEstimator, noChecks, [&](LumivexServiceImpl& s) {
        return s.createDepthLivenessEstimator(ini_file, overrides(overridden_count, overridden_keys, overridden_values),
                                              exception.get());
      });
}

// IR variant: same override packing and handle check, with its own wrap code and factory.
void* LUMIVEX_OBJ(LumivexService_createIRLivenessEstimatorE)(HLumivexService service, const char* ini_file,
                                                             int32_t overridden_count,
                                                             const char* const* overridden_keys,
                                                             const double* overridden_values,
                                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateIRLivenessEstimator, noChecks, [&](LumivexServiceImpl& s) {
        return s.createIRLivenessEstimator(ini_file, overrides(overridden_count, overridden_keys, overridden_values),
                                           exception.get());
      });
}

// 2D variant: same override packing and handle check, with its own wrap code and factory.
void* LUMIVEX_OBJ(LumivexService_createLiveness2DEstimatorE)(HLumivexService service, const char* ini_file,
                                                             int32_t overridden_count,
                                                             const char* const* overridden_keys,
                                                             const double* overridden_values,
                                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateLiveness2DEstimator, noChecks, [&](LumivexServiceImpl& s) {
        return s.createLiveness2DEstimator(ini_file, overrides(overridden_count, overridden_keys, overridden_values),
                                           exception.get());
      });
}

// Same override-taking factory pattern as the liveness estimators, under the face-attributes wrap
// code.
void* LUMIVEX_OBJ(LumivexService_createFaceAttributesEstimator)(HLumivexService service, const char* ini_file,
                                                                int32_t overridden_count,
                                                                const char* const* overridden_keys,
                                                                const double* overridden_values,
                                                                HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return createdChecked<void*>(
      service, exception.get(), kCreateFaceAttributesEstimator, noChecks, [&](LumivexServiceImpl& s) {
        return s.createFaceAttributesEstimator(
            ini_file, overrides(overridden_count, overridden_keys, overridden_values), exception.get());
      });
}

}  // extern "C"
