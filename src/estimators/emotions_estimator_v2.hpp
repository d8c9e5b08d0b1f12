#pragma once
// Emotions by the EMOTION estimation block on a 224 x 224 face crop (ini
// keys analysis, use_cuda, use_legacy, onnx_dir); entries in the block's
// class order.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "estimators/emotions_estimator.hpp"
#include "modules/estimation/emotions_estimation_module.hpp"

namespace zorb {
namespace lumivex {

// Label text -> EmotionsEstimator::Emotion.
extern const std::map<std::string, std::int32_t> emotionCodeByName;

class EmotionsEstimatorV2 : public EmotionsEstimator {
 public:
  EmotionsEstimatorV2(const cv::FileStorage& file_storage, const std::string& data_root);
  // Builds the block from a ready configuration, unchanged.
  explicit EmotionsEstimatorV2(const nyx::data::context::v2::Context& config);
  ~EmotionsEstimatorV2() override;
  using EmotionsEstimator::estimateEmotions;
  Emotions estimateEmotions(const RawSample& sample) const override;

  // The record of a block's "emotions" array (at most 7 entries).
  static Emotions emotionsOf(const nyx::data::context::v2::Context& entries);

 private:
  std::unique_ptr<nyx::modules::EmotionsEstimationModule> emotions_estimator_;
};

EmotionsEstimator* makeEmotionsEstimatorV2(const nyx::data::context::v2::Context& config);

}  // namespace lumivex
}  // namespace zorb
