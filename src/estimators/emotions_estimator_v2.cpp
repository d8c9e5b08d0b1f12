/*
 * Gives emotions from the emotion estimation block. The ini constructor checks that the model file
 * opens and builds the block's configuration. The typed estimate crops the face to 224 x 224 from
 * its key points and passes the crop as the request's "image". It then turns the "emotions"
 * entries of the block's first object into an Emotions record through emotionCodeByName.
 */
#include "estimators/emotions_estimator_v2.hpp"

#include <fstream>

#include "data/image_blob.hpp"
#include "estimators/block_estimator_config.hpp"
#include "estimators/estimator_ini.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

using nyx::data::context::v2::Context;

// Lookups use at(), so a label outside these seven throws std::out_of_range.
const std::map<std::string, std::int32_t> emotionCodeByName = {
    {"NEUTRAL", EmotionsEstimator::NEUTRAL},     {"HAPPY", EmotionsEstimator::HAPPY},
    {"ANGRY", EmotionsEstimator::ANGRY},         {"SURPRISED", EmotionsEstimator::SURPRISED},
    {"DISGUSTED", EmotionsEstimator::DISGUSTED}, {"SCARED", EmotionsEstimator::SCARED},
    {"SAD", EmotionsEstimator::SAD},
};

EmotionsEstimatorV2::EmotionsEstimatorV2(const cv::FileStorage& file_storage, const std::string& data_root) {
  const std::string analysis = readIniString(file_storage, "analysis");
  // These three keys are read without a check, and absent ones pass on as "".
  const std::string use_cuda = readIniString(file_storage, "use_cuda");
  const std::string use_legacy = readIniString(file_storage, "use_legacy");
  const std::string onnx_dir = readIniString(file_storage, "onnx_dir");
  NYX_ASSERT_D(!analysis.empty(), 0x4e4ce806, "error creating EmotionsEstimator: analysis not specified" << " ");
  const std::string model_path = data_root + analysis;
  {
    // The file is opened in its own scope only to prove it readable. It is closed again before the
    // block loads the model from the same path.
    std::ifstream analysis_file(model_path, std::ios::in | std::ios::binary);
    NYX_ASSERT_D(analysis_file.is_open() && analysis_file.good(), 0x8c654468,
                 "error creating EmotionsEstimator: analysis file not opened" << " ");
  }
  Context config;
  putBlockModel(config, model_path, use_cuda, use_legacy);
  putOnnxRuntimeDirectory(config, onnx_dir);
  emotions_estimator_.reset(new nyx::modules::EmotionsEstimationModule(config));
}

EmotionsEstimatorV2::EmotionsEstimatorV2(const Context& config)
    : emotions_estimator_(new nyx::modules::EmotionsEstimationModule(config)) {}

EmotionsEstimatorV2::~EmotionsEstimatorV2() = default;

EmotionsEstimator* makeEmotionsEstimatorV2(const Context& config) { return new EmotionsEstimatorV2(config); }

// Entries keep the block's order and are neither sorted nor filtered.
EmotionsEstimator::Emotions EmotionsEstimatorV2::emotionsOf(const Context& entries) {
  Emotions to_return{};
  to_return.count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Context& entry = entries[static_cast<std::int64_t>(i)];
    // The check runs before writing, so an eighth entry fails here rather than writing past the
    // arrays.
    NYX_ASSERT_T(to_return.count < Emotions::max_count, "to_return.count < to_return.max_count", 0x757e4367);
    // The block's double confidence is narrowed to float.
    to_return.confidence[to_return.count] = static_cast<float>(entry.at("confidence").get<double>());
    to_return.emotion[to_return.count] = emotionCodeByName.at(entry.at("emotion").get<std::string>());
    ++to_return.count;
  }
  return to_return;
}

EmotionsEstimator::Emotions EmotionsEstimatorV2::estimateEmotions(const RawSample& sample) const {
  const imaget::ImagePtr image = sample.image();
  const nyx::fitter::NyxKeyPoints key_points = sample.keypoints();
  const cv::Mat bgr = image->getBgrFromAny();
  cv::Mat transform;
  // The crop is 224 pixels square in the insightface face layout, cut from the BGR image by the
  // sample's key points.
  const cv::Mat crop = nyx::crop_by_fda::cropFromKeyPoints(bgr, key_points, 224,
                                                           nyx::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, 1);
  Context request;
  nyx::data::cvMatToBsm(request["image"], crop, false);
  emotions_estimator_->process(request);
  const Context& objects = static_cast<const Context&>(request).at("objects");
  // Only objects[0] is read, so each request is treated as one face.
  return emotionsOf(objects[0].at("emotions"));
}

}  // namespace lumivex
}  // namespace zorb
