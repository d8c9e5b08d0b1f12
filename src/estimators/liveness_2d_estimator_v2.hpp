#pragma once
// The 2D liveness estimator of liveness_2d_impl_name "the_two": a square face
// box from the sample's landmarks, scored by nyx::Liveness2DModelV2; REAL when
// the score is above liveness_2d_score_threshold, else FAKE.
#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "estimators/liveness_2d_estimator.hpp"
#include "estimators/liveness_2d_model_v2.hpp"

namespace nyx {
namespace utils {
class OverridableConfig;
}  // namespace utils
}  // namespace nyx

namespace zorb {
namespace lumivex {

class Liveness2DEstimatorV2 : public Liveness2DEstimator {
 public:
  // Keys: liveness_2d_data (a path under the data root), liveness_2d_impl
  // (the model name), liveness_2d_score_threshold (strictly between 0 and 1),
  // num_threads or the deprecated liveness_2d_num_threads.
  Liveness2DEstimatorV2(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  ~Liveness2DEstimatorV2() override;

  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject* sample) override;

  // The square at the top-left corner of the box of the points (each clamped
  // into the image first), its side the box's shorter side.
  static cv::Rect faceSquare(const std::vector<cv::Point2d>& points, const cv::Size& image_size);

 private:
  float _score_threshold = 0;
  std::shared_ptr<nyx::Liveness2DModelV2> _model;
};

}  // namespace lumivex
}  // namespace zorb
