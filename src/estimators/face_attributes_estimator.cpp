/*
 * Builds the face attribute estimator from an ini configuration and sends each sample to the one
 * attribute implementation that configuration chose. Both constructors go through configure, which
 * reads the model path, attribute name, implementation name, threshold and inference settings and
 * builds the matching FaceAttribute. process is the one working path: it finds the sample in a
 * Context, calls the estimate method for the task and writes verdicts and scores back. The
 * per-attribute API methods build that Context, run process and read the keys back.
 */
#include "estimators/face_attributes_estimator.hpp"

#include <cstdlib>
#include <functional>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "estimators/background_uniform.hpp"
#include "estimators/config_data_root.hpp"
#include "estimators/eye_openness.hpp"
#include "estimators/eye_openness_cnn.hpp"
#include "estimators/face_mask.hpp"
#include "estimators/face_mask_mobilenet_v2.hpp"
#include "utils/coded_assertion.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

using nyx::data::context::v2::Context;

namespace {

constexpr std::uint32_t kRecordCode = 0xc6733cfc;

// Runs work, turning its failure into the exception object that becomes the
// block's last error (null on success).
template <class Work>
std::unique_ptr<apiException> recorded(Work&& work) {
  // wrapApiCall stores a caught failure through slot. The unique_ptr takes ownership of it and
  // stays null when the work succeeded.
  apiException* slot = nullptr;
  wrapApiCall<void>(&slot, kRecordCode, std::forward<Work>(work));
  return std::unique_ptr<apiException>(slot);
}

// The sample behind a handle that arrives as a number: only a live object of
// this process is looked at.
const RawSample& sampleAt(std::int64_t value) {
  const void* address = reinterpret_cast<const void*>(static_cast<std::intptr_t>(value));
  // A zero handle is rejected without any lookup. Otherwise the dynamic_cast below still rejects a
  // live object that is not a sample, with the same code 0x6001ae69.
  if (value == 0 || !apiObject::isLive(address))
    throw nyx::utils::assertionError("ptr2", 0x6001ae69, "wrong sample ");
  const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(static_cast<const apiObject*>(address));
  NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
  return toRawSample(*impl);
}

// A verdict reaches the API as the integer 1 or 0.
std::int32_t verdictOf(const Context& ctx, const char* key) { return ctx.at(key).get<bool>() ? 1 : 0; }
float scoreOf(const Context& ctx, const char* key) { return ctx.at(key).get<float>(); }

}  // namespace

FaceAttributesEstimator* FaceAttributesEstimator::create(const char* ini_file, std::int32_t overridden_count,
                                                         const char* const* overridden_keys,
                                                         const double* overridden_values) {
  // Unlike the Context constructor, create throws directly. A FileStorage open that throws is
  // treated like one that fails quietly, and both end in the 0x78256dde assertion that names the
  // path.
  NYX_ASSERT_TD(ini_file != nullptr, "ini_file != __null", 0x7431d6f6,
                "error creating FaceAttributesEstimator: got NULL instead of file path" << " ");
  const std::string path = ini_file;
  const std::string data_root = configDataRoot(path);
  cv::FileStorage storage;
  try {
    storage.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
  }
  NYX_ASSERT_TD(storage.isOpened(), "file_storage.isOpened()", 0x78256dde,
                "error creating FaceAttributesEstimator: ini file '" << path << "' not opened" << " ");
  // The overrides replace numeric values from the file. The caller owns the object returned by
  // new.
  const nyx::utils::OverridableConfig config(&storage, overridden_count, overridden_keys, overridden_values);
  return new FaceAttributesEstimator(config, data_root);
}

FaceAttributesEstimator::FaceAttributesEstimator(const nyx::utils::OverridableConfig& config,
                                                 const std::string& data_root) {
  configure(config, data_root);
}

// On any failure the estimator still gets constructed, with an empty _attribute and the error
// stored. Later process calls then fail, at the latest at the 0x3721460c check.
FaceAttributesEstimator::FaceAttributesEstimator(const Context& config) {
  setLastError(recorded([&] {
    const std::string path = config.at("config").get<std::string>();
    const std::string data_root = configDataRoot(path);
    cv::FileStorage storage;
    // openConfigFile returns the reason text that the message uses when the file does not open.
    const std::string why_not = nyx::utils::openConfigFile(storage, path);
    if (!storage.isOpened())
      throw nyx::utils::assertionError("file_storage.isOpened()", 0x0ac1ae8b,
                                       "error creating FaceAttributesEstimator: ini file '" + path +
                                           "' not opened. System error description: " + why_not + " ");
    const nyx::utils::OverridableConfig file_config(&storage);
    configure(file_config, data_root);
  }));
}

FaceAttributesEstimator::~FaceAttributesEstimator() { _attribute.release(); }

// Members are assigned only after the attribute is built, so a throw from any branch or
// constructor leaves the previous task, threshold and attribute unchanged.
void FaceAttributesEstimator::configure(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const std::string model_path = data_root + config.getString("face_attribute_data");
  const std::string task_name = config.getString("face_attribute_name");
  const float score_threshold = static_cast<float>(config.getDouble("score_threshold"));
  const nyx::utils::InferenceSettings settings = nyx::utils::readInferenceSettings(config);
  const std::string impl = config.getString("face_attribute_impl");
  cv::Ptr<nyx::faceattributes::FaceAttribute> attribute;
  // masked_face accepts the impl values "the_one" and "version_2.0", and eyes_openness_v2 accepts
  // only "the_one". background_uniformity and eyes_openness do not look at impl. An unknown name
  // fails with 0x5904b9f2.
  if (task_name == "masked_face") {
    if (impl == "the_one") {
      attribute = cv::makePtr<nyx::faceattributes::FaceMask>(model_path, task_name, settings);
    } else if (impl == "version_2.0") {
      // use_cuda and onnx_dir are read only for the version_2.0 mask implementation.
      const bool use_cuda = config.getInt("use_cuda") != 0;
      const std::string onnx_dir = config.getString("onnx_dir");
      attribute = cv::makePtr<nyx::faceattributes::FaceMaskMobileNetV2>(model_path, onnx_dir, use_cuda,
                                                                        score_threshold);
    } else {
      throw NYX_ERROR("error creating FaceAttributesEstimator: wrong face_attribute_impl", 0x9918273e);
    }
  } else if (task_name == "background_uniformity") {
    attribute = cv::makePtr<nyx::faceattributes::BackgroundUniform>(2, 1, 1.8f, 205.0f, 0.35f, 37, 50, 5, 0.06f);
  } else if (task_name == "eyes_openness") {
    attribute = cv::makePtr<nyx::faceattributes::EyeOpenness>(model_path, settings);
  } else if (task_name == "eyes_openness_v2") {
    if (impl != "the_one")
      throw NYX_ERROR("error creating FaceAttributesEstimator: wrong face_attribute_impl", 0x9918273e);
    attribute = cv::makePtr<nyx::faceattributes::EyeOpennessCNN>(model_path, task_name, settings);
  } else {
    throw NYX_ERROR("You are asking for an unknown face_attribute", 0x5904b9f2);
  }
  _task_name = task_name;
  _score_threshold = score_threshold;
  _attribute = attribute;
}

void FaceAttributesEstimator::process(Context& ctx) {
  setLastError(recorded([&] {
    RawSample sample;
    // The keys are tried in a fixed order, so a Context that holds both a sample value and a
    // handle uses the value.
    if (ctx.isMap() && ctx.contains("raw_sample")) {
      sample = ctx.at("raw_sample").get<RawSample>();
    } else if (ctx.isMap() && ctx.contains("raw_sample_ptr_str")) {
      const std::string text = ctx.at("raw_sample_ptr_str").get<std::string>();
      // strtoll yields 0 for text that does not start with a number, and sampleAt then rejects
      // that as a wrong sample.
      sample = sampleAt(static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
    } else {
      sample = sampleAt(static_cast<std::int64_t>(ctx.at("raw_sample_ptr").get<long>()));
    }
    NYX_ASSERT_ANON(_attribute, 0x3721460c);
    // task_name is written before any estimate, so it is present even when the estimate then
    // fails.
    ctx["task_name"] = _task_name;
    if (_task_name == "masked_face" || _task_name == "background_uniformity") {
      const imaget::ImagePtr image = sample.image();
      const nyx::fitter::NyxKeyPoints keypoints = sample.keypoints();
      cv::Mat bgr;
      // The single-image attributes always get a 3-channel BGR image. A grey sample is expanded by
      // copying its plane into all three channels.
      if (image->colored)
        bgr = image->getBgr();
      else
        cv::cvtColor(image->getGray(), bgr, cv::COLOR_GRAY2BGR);
      bool verdict = false;
      float score = 0;
      _attribute->estimate(bgr, keypoints, verdict, score, _score_threshold);
      const bool mask = _task_name == "masked_face";
      ctx[mask ? "mask_verdict" : "background_uniform_verdict"] = verdict;
      ctx[mask ? "mask_score" : "background_uniform_score"] = score;
      return;
    }
    bool left_verdict = false, right_verdict = false;
    float left_score = 0, right_score = 0;
    // The eye tasks write the same four keys, but each one needs different sample parts: iris
    // points and face rectangle for eyes_openness, only image and key points for the v2 task.
    if (_task_name == "eyes_openness") {
      const nyx::fitter::NyxKeyPoints iris = sample.irisKeypoints();
      const imaget::ImagePtr image = sample.image();
      const cv::RotatedRect rect = sample.rotatedRect();
      const nyx::fitter::NyxKeyPoints keypoints = sample.keypoints();
      _attribute->estimateEyesByIris(iris, image, rect, keypoints, left_verdict, right_verdict, left_score,
                                     right_score, 0.0f, _score_threshold);
    } else if (_task_name == "eyes_openness_v2") {
      const imaget::ImagePtr image = sample.image();
      const nyx::fitter::NyxKeyPoints keypoints = sample.keypoints();
      _attribute->estimateEyes(image, keypoints, left_verdict, right_verdict, left_score, right_score,
                               _score_threshold);
    } else {
      throw NYX_ERROR("You are asking for an unknown face_attribute", 0xd80ba840);
    }
    ctx["eye_openness_left_verdict"] = left_verdict;
    ctx["eye_openness_right_verdict"] = right_verdict;
    ctx["eye_openness_left_score"] = left_score;
    ctx["eye_openness_right_score"] = right_score;
  }));
}

void FaceAttributesEstimator::estimateWith(const apiObject* sample, std::uint32_t wrap_code,
                                           apiException** out_exception,
                                           const std::function<void(const Context&)>& read) {
  // process never throws, so its failure is fetched with peekLastError and rethrown as a copy.
  // wrapApiCall then reports it through out_exception under the caller's code. read runs only
  // after process succeeds.
  wrapApiCall<void>(out_exception, wrap_code, [&] {
    const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
    NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
    Context ctx;
    // An API sample object goes into the Context as a value under raw_sample, the first key
    // process looks for.
    ctx["raw_sample"] = toRawSample(*impl);
    process(ctx);
    if (const apiException* error = peekLastError()) throw apiException(*error);
    read(ctx);
  });
}

void FaceAttributesEstimator::getTaskName(stl_wraps::WrapOStream& stream, apiException** out_exception) {
  // The name is written without a terminator. An estimator whose configuration failed has an empty
  // name and writes nothing.
  wrapApiCall<void>(out_exception, 0xd6767a8a, [&] { stream.write(_task_name.data(), _task_name.size()); });
}

void FaceAttributesEstimator::estimateMaskedFace(const apiObject* sample, std::int32_t* verdict, float* score,
                                                 apiException** out_exception) {
  estimateWith(sample, kEstimateMaskedFaceWrapCode, out_exception, [&](const Context& ctx) {
    // The output pointers are checked inside read, after process has run. On an estimator
    // configured for another task, the mask keys are missing from the Context, because process
    // writes only its own task's keys.
    NYX_ASSERT(verdict && score, 0x51d7a3c2);
    *verdict = verdictOf(ctx, "mask_verdict");
    *score = scoreOf(ctx, "mask_score");
  });
}

void FaceAttributesEstimator::estimateEyesOpenness(const apiObject* sample, std::int32_t* left_verdict,
                                                   std::int32_t* right_verdict, float* left_score,
                                                   float* right_score, apiException** out_exception) {
  estimateWith(sample, kEstimateEyesOpennessWrapCode, out_exception, [&](const Context& ctx) {
    // These keys are written by both eye tasks, so this works for eyes_openness and for
    // eyes_openness_v2 alike.
    NYX_ASSERT(left_verdict && right_verdict && left_score && right_score, 0x51d7a3c2);
    *left_verdict = verdictOf(ctx, "eye_openness_left_verdict");
    *right_verdict = verdictOf(ctx, "eye_openness_right_verdict");
    *left_score = scoreOf(ctx, "eye_openness_left_score");
    *right_score = scoreOf(ctx, "eye_openness_right_score");
  });
}

void FaceAttributesEstimator::estimateBackgroundUniformity(const apiObject* sample, std::int32_t* verdict,
                                                           float* score, apiException** out_exception) {
  estimateWith(sample, 0x8273a1f1, out_exception, [&](const Context& ctx) {
    // This works only on an estimator configured for background_uniformity, because only that task
    // writes these keys.
    NYX_ASSERT(verdict && score, 0x51d7a3c2);
    *verdict = verdictOf(ctx, "background_uniform_verdict");
    *score = scoreOf(ctx, "background_uniform_score");
  });
}

}  // namespace lumivex
}  // namespace zorb
