#pragma once
// Emotions by one eye-aligned CNN emotion analyser (ini key analysis): four
// emotions, from the highest confidence to the lowest.
#include <string>

#include <opencv2/core.hpp>

#include "estimators/emotions_estimator.hpp"
#include "estimators/face_analyser.hpp"

namespace zorb {
namespace lumivex {

class EmotionsEstimatorV1 : public EmotionsEstimator {
 public:
  EmotionsEstimatorV1(const cv::FileStorage& file_storage, const std::string& data_root);
  using EmotionsEstimator::estimateEmotions;
  Emotions estimateEmotions(const RawSample& sample) const override;

  // The Emotion of an analyser code (0, 1, 3 or 5).
  static std::int32_t emotionOfCode(std::int32_t code);

 private:
  nyx::analysis::FaceEmotionAnalyser_CNN _analyser;
};

}  // namespace lumivex
}  // namespace zorb
