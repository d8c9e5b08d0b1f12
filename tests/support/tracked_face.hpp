#pragma once
// Inputs of the tracked-face liveness tests: textured gray faces with eye
// corner landmarks, face samples over them, and landmark tracks of a point
// cloud seen under slowly turning affine views.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "sample/raw_sample.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace lumivex_test {

// Smooth random texture (8-bit gray).
inline cv::Mat faceTexture(int rows, int cols, unsigned seed) {
  cv::Mat noise(rows, cols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
  cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
  return smooth;
}

// Eye corners 15 px wide around the two eye centres (features 0, 1 and 6, 7),
// the eye centres themselves (10, 11) and `extra` unnamed points.
inline nyx::fitter::NyxKeyPoints eyeKeyPoints(cv::Point2d left, cv::Point2d right,
                                              const std::vector<cv::Point2d>& extra = {}) {
  using P = nyx::fitter::NyxKeyPoints::Point;
  std::vector<P> points;
  const auto add = [&](int feature, double x, double y) {
    P p;
    p.feature = feature;
    p.x = x;
    p.y = y;
    points.push_back(p);
  };
  add(0, left.x - 7.5, left.y);
  add(1, left.x + 7.5, left.y);
  add(6, right.x - 7.5, right.y);
  add(7, right.x + 7.5, right.y);
  add(10, left.x, left.y);
  add(11, right.x, right.y);
  for (const cv::Point2d& e : extra) add(-1, e.x, e.y);
  nyx::fitter::NyxKeyPoints keypoints;
  keypoints.points_source = nyx::fitter::NyxKeyPoints::PS_UNDEFINED;
  keypoints.setPoints(points);
  return keypoints;
}

inline zorb::lumivex::RawSample trackedSample(const cv::Mat& gray, const nyx::fitter::NyxKeyPoints& keypoints,
                                              std::int32_t id, double yaw = 0, double pitch = 0,
                                              std::int32_t type = 0) {
  zorb::lumivex::RawSample s;
  s._image = imaget::makeImageFromMat(gray, false, false);
  s._keypoints = keypoints;
  s._id = id;
  s._type = type;
  s._yaw = yaw;
  s._pitch = pitch;
  return s;
}

struct TrackedView {
  std::vector<cv::Point2d> points;
  float yaw;
  float pitch;
};

// 30 views of a cloud of `count` points (x and y within +-60 px, depth
// within +-40 px, or 0 for a flat cloud) under orthographic views with yaw
// from -15 to 15 degrees and a pitch range of 12 degrees, with Gaussian
// noise of `noise` px.
inline std::vector<TrackedView> cloudViews(bool flat, unsigned seed, int count = 25, double noise = 0.5) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> side(-60, 60), depth(-40, 40);
  std::normal_distribution<double> jitter(0, noise);
  std::vector<cv::Point3d> cloud;
  for (int i = 0; i < count; ++i) cloud.emplace_back(side(rng), side(rng), flat ? 0.0 : depth(rng));
  std::vector<TrackedView> views;
  const double deg = CV_PI / 180;
  for (int f = 0; f < 30; ++f) {
    const double yaw = -15 + 30.0 * f / 29;
    const double pitch = -6 + 12.0 * ((f * 7) % 30) / 29;
    const double cy = std::cos(yaw * deg), sy = std::sin(yaw * deg);
    const double cp = std::cos(pitch * deg), sp = std::sin(pitch * deg);
    TrackedView v{{}, static_cast<float>(yaw), static_cast<float>(pitch)};
    for (const cv::Point3d& p : cloud) {
      // Yaw about the vertical axis, then pitch about the horizontal one.
      const double x1 = cy * p.x + sy * p.z, z1 = -sy * p.x + cy * p.z;
      const double y2 = cp * p.y - sp * z1;
      v.points.emplace_back(320 + x1 + jitter(rng), 240 + y2 + jitter(rng));
    }
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace lumivex_test
