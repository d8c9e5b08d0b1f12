/*
 * Gives emotions from a CNN analyser loaded from the ini's analysis file. The analyser's
 * (probability, code) pairs are sorted, mapped to Emotion values and returned highest probability
 * first.
 */
#include "estimators/emotions_estimator_v1.hpp"

#include <algorithm>
#include <fstream>

#include "estimators/estimator_ini.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

EmotionsEstimatorV1::EmotionsEstimatorV1(const cv::FileStorage& file_storage, const std::string& data_root) {
  const std::string analysis = readIniString(file_storage, "analysis");
  NYX_ASSERT_D(!analysis.empty(), 0x4e4ce806, "error creating EmotionsEstimator: analysis not specified" << " ");
  // The path is taken relative to the data root, which already ends in '/'.
  std::ifstream analysis_file(data_root + analysis, std::ios::in | std::ios::binary);
  NYX_ASSERT_D(analysis_file.is_open() && analysis_file.good(), 0x8c654468,
               "error creating EmotionsEstimator: analysis file not opened" << " ");
  _analyser.load(analysis_file);
  analysis_file.close();
}

// Any code other than these four throws, which fails the whole estimate.
std::int32_t EmotionsEstimatorV1::emotionOfCode(std::int32_t code) {
  switch (code) {
    case 0: return HAPPY;
    case 1: return NEUTRAL;
    case 3: return ANGRY;
    case 5: return SURPRISED;
    default: throw NYX_ERROR("unknown emotion code " << code, 0x3d0e6f59);
  }
}

EmotionsEstimator::Emotions EmotionsEstimatorV1::estimateEmotions(const RawSample& sample) const {
  const imaget::ImagePtr image = sample.image();
  const nyx::fitter::NyxKeyPoints& key_points = sample.keypoints();
  std::vector<std::pair<float, std::int32_t>> v = _analyser.probabilities(image, key_points);
  // The sort is ascending by probability, then by code on ties, and walking it in reverse gives
  // descending order. For example, (0.1, 0), (0.7, 1), (0.2, 3) yields NEUTRAL 0.7, ANGRY 0.2,
  // HAPPY 0.1.
  std::sort(v.begin(), v.end());
  Emotions result{};
  result.count = 0;
  for (auto it = v.rbegin(); it != v.rend() && result.count < Emotions::max_count; ++it) {
    result.emotion[result.count] = emotionOfCode(it->second);
    result.confidence[result.count] = it->first;
    ++result.count;
  }
  return result;
}

}  // namespace lumivex
}  // namespace zorb
