/*
 * Implements the service factory: the constructor checks the processor, builds the data root and
 * may set the ONNX library directory, and each create or load operation wraps a lambda that
 * allocates the new object and returns it as a handle. Failures are turned into an exception
 * object stored under the operation's wrap code. Most operations go through serviceCall, which
 * declines to run the work when out_exception is null. The quality, face quality, depth, IR, 2D
 * liveness and face attributes creators call wrapApiCall directly instead. createProcessingBlock
 * has no wrapping, and createLumivexService is the noexcept entry that builds the service itself.
 */
#include "service/lumivex_service.hpp"

#include <stdexcept>
#include <utility>

#include "capturers/capturer.hpp"
#include "estimators/age_gender_estimator.hpp"
#include "estimators/depth_liveness_estimator.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_attributes_estimator.hpp"
#include "estimators/face_quality_estimator.hpp"
#include "estimators/ir_liveness_estimator.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "estimators/liveness_estimator.hpp"
#include "estimators/quality_estimator.hpp"
#include "inference/adapter_onnx.hpp"
#include "modules/recognition/resizable_template_index_wrapper.hpp"
#include "modules/xev_processing_block.hpp"
#include "recognition/cnn_recognizer.hpp"
#include "sample/raw_sample.hpp"
#include "service/camera_calibrator.hpp"
#include "utils/cpu_features.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "videoworker/video_worker.hpp"

namespace zorb {
namespace lumivex {

namespace {

// Wrap codes of the operations, in slot order.
using namespace service_wrap;

// The wrapping procedure of an operation; a null out_exception creates
// nothing and returns null (no exception leaves an operation).
template <class R, class Work>
R serviceCall(apiException** out_exception, std::uint32_t wrap_code, Work&& work) {
  // For the apiObject* and void* results used here R() is a null pointer, and the work lambda is
  // never invoked, so nothing is allocated that the caller could not receive.
  if (out_exception == nullptr) return R();
  return wrapApiCall<R>(out_exception, wrap_code, std::forward<Work>(work));
}

std::string dataRootOf(const char* conf_dir) {
  // Thrown before any string is built, so a null directory fails the service constructor after the
  // CPU check but before the ONNX directory setting is touched.
  if (conf_dir == nullptr) throw std::logic_error("basic_string::_M_construct null not valid");
  // Plain concatenation with nothing resolved: "/data/conf" becomes "/data/conf/../../", and an
  // input with a trailing slash gives a double slash.
  return std::string(conf_dir) + "/../../";
}

}  // namespace

CpuFeatureBlock presentCpuFeatures() {
  // Value-initialised to all zeros, so an early return or a non-x86 build leaves byte 0 at 0 and
  // checkCpuFeatures skips the whole check.
  CpuFeatureBlock block{};
#if defined(__x86_64__) || defined(__i386__)
  nyx::utils::CpuFeatures required;
  nyx::utils::requiredCpuFeatures(required);
  // When the build's x86 requirements are unknown, the block stays zero and the check is skipped
  // rather than failing.
  if (!required.x86_flags_known) return block;
  // __builtin_cpu_init has to run before __builtin_cpu_supports is queried.
  __builtin_cpu_init();
  // A feature counts as present when the build does not need it. needed=false gives 1 whatever the
  // processor has, and needed=true with has=false gives 0, the only case reported as missing.
  const auto present = [](bool needed, bool has) -> std::uint8_t { return !needed || has ? 1 : 0; };
  // Bytes 1 and 7 are never set here and stay 0; the check does not read them.
  block[0] = 1;
  block[2] = present(required.mmx, __builtin_cpu_supports("mmx"));
  block[3] = present(required.sse, __builtin_cpu_supports("sse"));
  block[4] = present(required.sse2, __builtin_cpu_supports("sse2"));
  block[5] = present(required.sse3, __builtin_cpu_supports("sse3"));
  block[6] = present(required.ssse3, __builtin_cpu_supports("ssse3"));
  block[8] = present(required.sse41, __builtin_cpu_supports("sse4.1"));
  block[9] = present(required.sse42, __builtin_cpu_supports("sse4.2"));
#endif
  return block;
}

void checkCpuFeatures(const CpuFeatureBlock& block) {
  if (block[0] == 0) return;
  static const struct {
    int byte;
    const char* name;
  } features[] = {{2, " mmx"}, {3, " sse"}, {4, " sse2"}, {5, " sse3"}, {6, " ssse3"}, {8, " sse4_1"}, {9, " sse4_2"}};
  std::string missing;
  for (const auto& f : features)
    if (block[f.byte] == 0) missing += f.name;
  NYX_ASSERT_ANON_D(missing.empty(), 0x0c90c870,
                    "there are some flags that osprane require but CPU does not support:" << missing);
}

// The processor check runs first, so an unsupported CPU fails before anything else. The
// process-wide ONNX directory is changed only after both earlier steps succeed.
LumivexService::LumivexService(const char* conf_dir, const char* library_path) {
  checkCpuFeatures(presentCpuFeatures());
  data_root = dataRootOf(conf_dir);
  // Last step: a failed construction leaves the setting as it was.
  if (library_path != nullptr && library_path[0] != '\0') nyx::cnn::setOnnxLibraryDirectory(library_path);
}

LumivexService::~LumivexService() = default;

apiObject* LumivexService::createQualityEstimator(const char* ini_file, apiException** out_exception) {
  return wrapApiCall<apiObject*>(out_exception, kCreateQualityEstimator,
                                 [&]() -> apiObject* { return QualityEstimator::create(ini_file); });
}

apiObject* LumivexService::createFaceQualityEstimator(const char* ini_file, apiException** out_exception) {
  return wrapApiCall<apiObject*>(out_exception, kCreateFaceQualityEstimator,
                                 [&]() -> apiObject* { return FaceQualityEstimator::create(ini_file); });
}

apiObject* LumivexService::createAgeGenderEstimator(const char* ini_file, apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kCreateAgeGenderEstimator,
                                 [&]() -> apiObject* { return AgeGenderEstimator::create(ini_file); });
}

apiObject* LumivexService::createLivenessEstimator(apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kCreateLivenessEstimator,
                                 []() -> apiObject* { return new LivenessEstimator(); });
}

// Static helper shared by the sample-loading operations; it only forwards to readRawSample.
RawSample LumivexService::loadRawSample(stl_wraps::WrapIStream& input, const imaget::ImagePtr& image_in,
                                        double space_translation_x, double space_translation_y,
                                        double space_scale) {
  return readRawSample(input, image_in, space_translation_x, space_translation_y, space_scale);
}

apiObject* LumivexService::loadRawSample(stl_wraps::WrapIStream& stream, apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kLoadRawSample, [&]() -> apiObject* {
    // No image and the identity transform: zero translation on both axes and scale 1.
    return new RawSample(loadRawSample(stream, imaget::ImagePtr(), 0.0, 0.0, 1.0));
  });
}

apiObject* LumivexService::loadRawSampleWithoutImage(stl_wraps::WrapIStream& stream, const RawImageArgs& image,
                                                     double space_translation_x, double space_translation_y,
                                                     double space_scale, apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kLoadRawSampleWithoutImageRaw, [&]() -> apiObject* {
    // The pixel buffer becomes an image before the stream is read, so a failure here leaves the
    // stream unread.
    const imaget::ImagePtr image_in = imaget::makeImageFromRawData(
        image.data, image.image_width, image.image_height, image.format, image.with_crop, image.offset_x,
        image.offset_y, image.data_width, image.data_height, true, "LumivexService::loadRawSampleWithoutImage");
    return new RawSample(loadRawSample(stream, image_in, space_translation_x, space_translation_y, space_scale));
  });
}

apiObject* LumivexService::loadRawSampleWithoutImage(stl_wraps::WrapIStream& stream, const void* encoded_data,
                                                     std::int32_t encoded_size, double space_translation_x,
                                                     double space_translation_y, double space_scale,
                                                     apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kLoadRawSampleWithoutImageEncoded, [&]() -> apiObject* {
    // As in the raw overload, decoding happens before any stream data is read.
    const imaget::ImagePtr image_in =
        imaget::decodeImage(static_cast<const unsigned char*>(encoded_data), encoded_size, true,
                            "LumivexService::loadRawSampleWithoutImage");
    return new RawSample(loadRawSample(stream, image_in, space_translation_x, space_translation_y, space_scale));
  });
}

apiObject* LumivexService::createEmotionsEstimator(const char* ini_file, apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kCreateEmotionsEstimator,
                                 [&]() -> apiObject* { return EmotionsEstimator::create(ini_file); });
}

apiObject* LumivexService::createCapturer(const char* ini_file, const ConfigOverrides& overrides,
                                          apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kCreateCapturer, [&]() -> apiObject* {
    return Capturer::create(ini_file, overrides.count, overrides.keys, overrides.values);
  });
}

apiObject* LumivexService::createCameraCalibrator(apiException** out_exception) {
  // The new calibrator has an empty engine pointer and default-constructed parameters until
  // initCalibration or loadCameraParameters is called.
  return serviceCall<apiObject*>(out_exception, kCreateCameraCalibrator,
                                 []() -> apiObject* { return new CameraCalibrator(); });
}

apiObject* LumivexService::createRecognizer(const char* ini_file, const ConfigOverrides& overrides,
                                            std::uint32_t flags, apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kCreateRecognizer, [&]() -> apiObject* {
    // Only byte 3 of flags is read here. For example, 0x01000000 gives true and 0x00000101 gives
    // false; bytes 0 and 1 play no part in this call.
    const bool processing_less_memory_consumption = ((flags >> 24) & 0xffu) != 0;
    return zorb::lumivex::createRecognizer(ini_file, overrides.count, overrides.keys, overrides.values,
                                           processing_less_memory_consumption, 0);
  });
}

void* LumivexService::createDynamicTemplateIndex(const nyx::data::Template* const* templates,
                                                 const char* const* uuids, std::uint64_t count,
                                                 nyx::data::context::v2::Context& config,
                                                 apiException** out_exception) {
  return serviceCall<void*>(out_exception, kCreateDynamicTemplateIndexFromTemplates, [&]() -> void* {
    // The handle is the index's interface pointer.
    return static_cast<nyx::modules::ResizableTemplateIndex*>(
        zorb::lumivex::createDynamicTemplateIndex(templates, uuids, count, config).release());
  });
}

void* LumivexService::createDynamicTemplateIndex(nyx::data::context::v2::Context& config,
                                                 apiException** out_exception) {
  return serviceCall<void*>(out_exception, kCreateDynamicTemplateIndexFromConfig, [&]() -> void* {
    // Same ownership hand-over as the template overload, but the index is built from the
    // configuration alone.
    return static_cast<nyx::modules::ResizableTemplateIndex*>(
        zorb::lumivex::createDynamicTemplateIndex(config).release());
  });
}

apiObject* LumivexService::createVideoWorker(const VideoWorkerArgs& args, apiException** out_exception) {
  return serviceCall<apiObject*>(out_exception, kCreateVideoWorker,
                                 [&]() -> apiObject* { return VideoWorker::create(args); });
}

apiObject* LumivexService::createDepthLivenessEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                                        apiException** out_exception) {
  return wrapApiCall<apiObject*>(out_exception, kCreateDepthLivenessEstimator, [&]() -> apiObject* {
    return DepthLivenessEstimator::create(ini_file, overrides.count, overrides.keys, overrides.values, false);
  });
}

apiObject* LumivexService::createIRLivenessEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                                     apiException** out_exception) {
  return wrapApiCall<apiObject*>(out_exception, kCreateIRLivenessEstimator, [&]() -> apiObject* {
    return IRLivenessEstimator::create(ini_file, overrides.count, overrides.keys, overrides.values, false);
  });
}

apiObject* LumivexService::createLiveness2DEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                                     apiException** out_exception) {
  return wrapApiCall<apiObject*>(out_exception, kCreateLiveness2DEstimator, [&]() -> apiObject* {
    return Liveness2DEstimator::create(ini_file, overrides.count, overrides.keys, overrides.values);
  });
}

apiObject* LumivexService::createFaceAttributesEstimator(const char* ini_file, const ConfigOverrides& overrides,
                                                         apiException** out_exception) {
  return wrapApiCall<apiObject*>(out_exception, kCreateFaceAttributesEstimator, [&]() -> apiObject* {
    return FaceAttributesEstimator::create(ini_file, overrides.count, overrides.keys, overrides.values);
  });
}

xev::ProcessingBlock* LumivexService::createProcessingBlock(const nyx::data::context::v2::Context& config) {
  // The block gets its own copy of the data root. With no wrapping, an exception from the block's
  // constructor reaches the caller, and new frees the allocation itself in that case.
  const std::string root = data_root;
  return new xev::ProcessingBlock(config, root);
}

LumivexService* createLumivexService(const char* conf_dir, const char* library_path, std::uint32_t wrap_code,
                                     apiException** out_exception) noexcept {
  // Checked before the try, so a null out_exception constructs no service and runs no CPU check.
  if (out_exception == nullptr) return nullptr;
  try {
    // A constructor failure is stored as an exception object under the caller-chosen wrap_code, so
    // several constructor exports can share this one path with their own codes.
    return wrapApiCall<LumivexService*>(out_exception, wrap_code,
                                        [&] { return new LumivexService(conf_dir, library_path); });
  } catch (...) {
    // Only the exception object itself could not be made.
    return nullptr;
  }
}

}  // namespace lumivex
}  // namespace zorb
