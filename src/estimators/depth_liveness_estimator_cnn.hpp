#pragma once
// The depth liveness estimator of depth_liveness_impl_name "cnn": a depth
// crop aligned on the two eye points, refused when its face region has too
// few usable depths or a median outside the allowed band, shifted so that the
// face median lands on the model's target median and judged by a network
// (REAL when the real-class probability reaches liveness_threshold).
//
// Model file (plain, host order): 0x520a6ac4, target width and height,
// target left and right eye (x, y floats), target median (mm), depth range
// (mm), 0x3093d33f, the network, 0x9582d4b2.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/module.hpp"
#include "estimators/depth_liveness_estimator.hpp"

namespace nyx {
namespace utils {
class OverridableConfig;
}  // namespace utils
}  // namespace nyx

namespace zorb {
namespace lumivex {

class DepthLivenessEstimatorCNN : public DepthLivenessEstimator {
 public:
  // Keys: depth_liveness_cnn (the model file under the data root),
  // liveness_threshold (0 to 1), min_valid_depth_proportion (> 0.4),
  // min_median_mm and max_median_mm (> 0, min < max).
  DepthLivenessEstimatorCNN(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                            bool video_worker_owned);
  ~DepthLivenessEstimatorCNN() override;

  std::int32_t estimateLivenessImpl(const apiObject* sample, const DepthFrame& frame) override;

  // The network input of the crop aligned on the eyes (depth-map
  // coordinates), or an empty image when the crop is refused.
  cv::Mat prepareDepthCrop(const cv::Mat& depth, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                           float depth_unit_in_millimeters) const;
  cv::Mat normalizeDepthCrop(const cv::Mat& crop, float median_mm, float depth_unit_in_millimeters) const;

  // The element at index n / 2 of the values in ascending order (the upper
  // middle for an even count); the values are reordered. Not empty.
  static std::uint16_t upperMedian(std::vector<std::uint16_t>& values);

 private:
  cv::Size _target_size;
  cv::Point2f _target_left_eye;
  cv::Point2f _target_right_eye;
  float _target_median_mm = 0;
  float _max_face_depth_range_mm = 0;
  cv::Ptr<nyx::cnn::Module> _liveness_cnn;
  float _liveness_threshold = 0;
  float _min_valid_depth_proportion = 0;
  float _min_median_mm = 0;
  float _max_median_mm = 0;
};

}  // namespace lumivex
}  // namespace zorb
