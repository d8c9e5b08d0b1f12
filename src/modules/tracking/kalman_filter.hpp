#pragma once
// Constant-velocity Kalman filter of the multi-object tracker over a box state
// [cx, cy, a, h, vcx, vcy, va, vh] (centre, aspect ratio width / height,
// height and their change per frame). Single precision throughout; matrices
// are 1 x 8 row vectors for means and 8 x 8 for covariances.
#include <opencv2/core.hpp>

namespace nyx {
namespace modules {
namespace object_tracking {

class KalmanFilter {
 public:
  KalmanFilter();

  // Start state for a measurement [cx, cy, a, h] (1 x 4): zero velocities
  // and a diagonal covariance scaled by h.
  void initiate(const cv::Mat& measurement, cv::Mat& mean, cv::Mat& covariance) const;

  // Advances mean and covariance by one frame, in place.
  void predict(cv::Mat& mean, cv::Mat& covariance) const;

  // The state in measurement space (1 x 4 mean, 4 x 4 covariance) with the
  // measurement noise added.
  void project(const cv::Mat& mean, const cv::Mat& covariance, cv::Mat& projected_mean,
               cv::Mat& projected_covariance) const;

  // Correction by a measurement (1 x 4). When the projected covariance cannot
  // be solved (not positive definite, or a non-finite gain) the results are
  // the given state and false is returned.
  bool update(const cv::Mat& mean, const cv::Mat& covariance, const cv::Mat& measurement, cv::Mat& new_mean,
              cv::Mat& new_covariance) const;

  cv::Mat transition;
  cv::Mat observation;
  float position_noise_weight;
  float velocity_noise_weight;
};

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
