/*
 * Implements a constant-velocity Kalman filter on 1x8 CV_32F row vectors: four measured box values
 * followed by their velocities. initiate seeds the mean and covariance from a measurement; predict
 * advances them one step; project maps them into measurement space; update corrects them with a
 * new measurement. The noise of each step scales with state component 3, so mean and covariance
 * must come from initiate before the other methods are called.
 */
#include "modules/tracking/kalman_filter.hpp"

namespace nyx {
namespace modules {
namespace object_tracking {

namespace {

// Diagonal matrix of the element-wise squares of a noise vector.
cv::Mat squaredDiagonal(const float* s, int n) {
  cv::Mat m = cv::Mat::zeros(n, n, CV_32F);
  for (int i = 0; i < n; ++i) m.at<float>(i, i) = s[i] * s[i];
  return m;
}

}  // namespace

KalmanFilter::KalmanFilter()
    : transition(cv::Mat::eye(8, 8, CV_32F)),
      observation(cv::Mat::eye(4, 8, CV_32F)),
      position_noise_weight(1.0f / 20.0f),
      velocity_noise_weight(1.0f / 160.0f) {
  // Each step adds velocity i + 4 to component i, with a time step of 1.
  for (int i = 0; i < 4; ++i) transition.at<float>(i, 4 + i) = 1.0f;
}

void KalmanFilter::initiate(const cv::Mat& measurement, cv::Mat& mean, cv::Mat& covariance) const {
  mean = cv::Mat::zeros(1, 8, CV_32F);
  for (int i = 0; i < 4; ++i) mean.at<float>(0, i) = measurement.at<float>(0, i);
  const float h = measurement.at<float>(0, 3);
  // For h = 100: p = 2 * 0.05 * 100 = 10 and v = 0.0625 * 100 = 6.25, giving variances of 100 and
  // about 39.06. Components 2 and 6 get fixed noise that does not depend on h.
  const float p = (position_noise_weight + position_noise_weight) * h;
  const float v = (velocity_noise_weight * 10.0f) * h;
  const float s[8] = {p, p, 0.01f, p, v, v, 0.00001f, v};
  covariance = squaredDiagonal(s, 8);
}

void KalmanFilter::predict(cv::Mat& mean, cv::Mat& covariance) const {
  const float h = mean.at<float>(0, 3);
  const float p = position_noise_weight * h;
  const float v = velocity_noise_weight * h;
  const float s[8] = {p, p, 0.01f, p, v, v, 0.00001f, v};
  const cv::Mat q = squaredDiagonal(s, 8);
  mean = cv::Mat(transition * mean.t()).t();
  // This is F P F^T plus process noise Q.
  covariance = cv::Mat(transition * covariance) * transition.t();
  covariance = covariance + q;
}

void KalmanFilter::project(const cv::Mat& mean, const cv::Mat& covariance, cv::Mat& projected_mean,
                           cv::Mat& projected_covariance) const {
  const float h = mean.at<float>(0, 3);
  const float p = position_noise_weight * h;
  const float s[4] = {p, p, 0.1f, p};
  const cv::Mat r = squaredDiagonal(s, 4);
  projected_mean = cv::Mat(observation * mean.t()).t();
  projected_covariance = cv::Mat(observation * covariance) * observation.t();
  projected_covariance = projected_covariance + r;
}

bool KalmanFilter::update(const cv::Mat& mean, const cv::Mat& covariance, const cv::Mat& measurement,
                          cv::Mat& new_mean, cv::Mat& new_covariance) const {
  cv::Mat m;
  cv::Mat s;
  project(mean, covariance, m, s);
  // Because P is symmetric, b equals H P, and solving S x = b gives x = S^-1 H P, the transposed
  // gain.
  const cv::Mat b = cv::Mat(covariance * observation.t()).t();
  cv::Mat x;
  // Cholesky fails when S is not positive definite, and checkRange rejects NaN or infinite gains.
  // In either case the state is returned unchanged as copies, with false.
  if (!cv::solve(s, b, x, cv::DECOMP_CHOLESKY) || !cv::checkRange(x)) {
    new_mean = mean.clone();
    new_covariance = covariance.clone();
    return false;
  }
  const cv::Mat innovation = measurement - m;
  // The 1x4 innovation times the 4x8 gain is the 1x8 correction.
  new_mean = mean + cv::Mat(innovation * x);
  new_covariance = covariance - cv::Mat(x.t() * s) * x;
  return true;
}

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
