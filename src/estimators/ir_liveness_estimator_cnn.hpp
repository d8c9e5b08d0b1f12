#pragma once
// The infrared liveness estimator of ir_liveness_impl_name "cnn": fits the
// 21 landmarks of the colour sample again on the infrared frame; when the two
// landmark clouds (each centred) differ too much in shape the verdict is
// NOT_ENOUGH_DATA, otherwise the IR liveness model decides.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "estimators/ir_liveness_estimator.hpp"
#include "estimators/ir_liveness_model.hpp"
#include "fitters/i_fitter.hpp"

namespace nyx {
namespace utils {
class OverridableConfig;
}  // namespace utils
}  // namespace nyx

namespace zorb {
namespace lumivex {

class IRLivenessEstimatorCNN : public IRLivenessEstimator {
 public:
  // Keys: model_path and fda_file (under the data root, not empty),
  // ir_liveness_impl (the model's key name), avg_kps_dist_threshold,
  // max_kps_dist_threshold and class_threshold (> 0), the inference keys.
  IRLivenessEstimatorCNN(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                         bool video_worker_owned);
  // With a landmark fitter of the caller's instead of the FDA fitter of
  // fda_file.
  IRLivenessEstimatorCNN(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                         bool video_worker_owned, cv::Ptr<nyx::fitter::IFitter> fitter);
  ~IRLivenessEstimatorCNN() override;

  std::int32_t estimateLivenessImpl(const apiObject* sample, const cv::Mat& ir_image) override;

  static cv::Point2d keypointCentroid(const std::vector<cv::Point2d>& points);
  static std::vector<cv::Point2d> centerKeypoints(const std::vector<cv::Point2d>& points, const cv::Point2d& centre);

 private:
  void readKeys(const nyx::utils::OverridableConfig& config, const std::string& data_root);

  std::string _fda_path;
  std::shared_ptr<nyx::IRLivenessModel> _model;
  cv::Ptr<nyx::fitter::IFitter> _fitter;
  float _avg_kps_dist_threshold = 0;
  float _max_kps_dist_threshold = 0;
};

}  // namespace lumivex
}  // namespace zorb
