/*
 * Builds the V2 2D liveness estimator from config keys. It scores a sample by cutting a square
 * face box from the sample's landmarks, scoring it with the model and comparing the score with a
 * threshold.
 */
#include "estimators/liveness_2d_estimator_v2.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "utils/error.hpp"
#include "utils/inference_settings.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

namespace {

const char kCreationError[] = "error creating Liveness2DEstimator: wrong value for `%s`. It must be ";

// Replaces the %s of the template with the key and appends the tail. Key liveness_2d_data with
// tail "non-empty. Check config" gives "...wrong value for `liveness_2d_data`. It must be
// non-empty. Check config ".
std::string creationText(const char* key, const char* tail) {
  std::string text = kCreationError;
  text.replace(text.find("%s"), 2, key);
  return text + tail + " ";
}

#define LIVENESS_2D_CHECK(expr, key, tail, code) \
  NYX_ASSERT_D(expr, code, creationText(key, tail))

// A truncation of a finite value inside the int range; other values give 0.
int truncated(float v) {
  // 2147483520 is the largest float below 2^31, and the negated test also sends NaN and infinities
  // to 0.
  if (!(std::fabs(v) < 2147483520.0f)) return 0;
  return static_cast<int>(v);
}

}  // namespace

Liveness2DEstimatorV2::Liveness2DEstimatorV2(const nyx::utils::OverridableConfig& config,
                                             const std::string& data_root) {
  const std::string filepath = data_root + config.getString("liveness_2d_data");
  const std::string liveness_2d_impl = config.getString("liveness_2d_impl");
  _score_threshold = static_cast<float>(config.getDouble("liveness_2d_score_threshold"));
  LIVENESS_2D_CHECK(!filepath.empty(), "liveness_2d_data", "non-empty. Check config", 0xac3e46c1);
  LIVENESS_2D_CHECK(!liveness_2d_impl.empty(), "liveness_2d_impl", "non-empty. Check config", 0x1b14c57c);
  // The threshold must lie strictly between 0 and 1, so 0 and 1 themselves fail.
  LIVENESS_2D_CHECK(_score_threshold > 0, "liveness_2d_score_threshold", "greater than 0. Check config", 0xdebc0dcb);
  LIVENESS_2D_CHECK(_score_threshold < 1, "liveness_2d_score_threshold", "less than 1. Check config", 0xc4953597);
  const int deprecated_threads = config.getInt("liveness_2d_num_threads");
  nyx::utils::OverridableConfig settings_config = config;
  // A nonzero deprecated count becomes a num_threads override on a copy, so the caller's config is
  // unchanged.
  if (deprecated_threads != 0) {
    std::cout << "WARNING: 'liveness_2d_num_threads' field is deprecated, use 'num_threads' instead" << std::endl;
    settings_config.addOverride("num_threads", deprecated_threads);
  }
  // The estimator needs a thread count from the file or the deprecated key.
  NYX_ASSERT_TD(!settings_config.isEmpty("num_threads"), "num_threads > 0", 0x4e38771c,
                "num_threads must be a greater than 0" << " ");
  const nyx::utils::InferenceSettings settings = nyx::utils::readInferenceSettings(settings_config);
  _model = std::make_shared<nyx::Liveness2DModelV2>(filepath, liveness_2d_impl, settings);
}

Liveness2DEstimatorV2::~Liveness2DEstimatorV2() = default;

cv::Rect Liveness2DEstimatorV2::faceSquare(const std::vector<cv::Point2d>& points, const cv::Size& image_size) {
  // Minima start high and maxima at 0 so the first point sets them. With no points the side goes
  // negative, and the result is a zero-size rect at (1000000, 1000000).
  float min_x = 1000000.0f, min_y = 1000000.0f, max_x = 0.0f, max_y = 0.0f;
  const float last_col = static_cast<float>(image_size.width - 1);
  const float last_row = static_cast<float>(image_size.height - 1);
  for (const cv::Point2d& p : points) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    min_x = std::max(std::min(min_x, x), 0.0f);
    max_x = std::min(std::max(max_x, x), last_col);
    min_y = std::max(std::min(min_y, y), 0.0f);
    max_y = std::min(std::max(max_y, y), last_row);
  }
  // Points (10,20) and (50,90) in a 100 x 100 image give x 10..50 and y 20..90, so the side is
  // min(40, 70) = 40 and the rect is (10,20,40,40).
  const float side = std::min(max_x - min_x, max_y - min_y);
  const int s = std::max(truncated(side), 0);
  return cv::Rect(truncated(min_x), truncated(min_y), s, s);
}

std::pair<std::int32_t, float> Liveness2DEstimatorV2::estimateLivenessImpl(const apiObject* sample) {
  const RawSample& raw = livenessSample(sample);
  const cv::Mat image = raw.image()->getBgr();
  const cv::Rect square = faceSquare(raw.keypoints().getPoints2D(), image.size());
  const float score = _model->estimate(image, square);
  // A score equal to the threshold counts as FAKE.
  return {score > _score_threshold ? REAL : FAKE, score};
}

}  // namespace lumivex
}  // namespace zorb
