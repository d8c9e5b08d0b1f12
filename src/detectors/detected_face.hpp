#pragma once
// One face found by a detector of the lower detector interface, in pixels of
// the image given to detect.
#include <opencv2/core.hpp>

namespace nyx {
namespace detector {

struct DetectedFace {
  DetectedFace() = default;
  explicit DetectedFace(const cv::Rect& box) : rect(box) {}

  cv::Rect rect{0, 0, 0, 0};
  bool rotated_rect_flag = false;
  cv::RotatedRect rotated_rect{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};
  bool eyes_flag = false;
  cv::Point2f eyes[2] = {cv::Point2f(0.f, 0.f), cv::Point2f(0.f, 0.f)};
  bool score_flag = false;
  float score = 1.0f;
  bool top_direction_flag = false;
  cv::Point2f top_direction{0.f, -1.f};
  float roll = 0.f;
};

}  // namespace detector
}  // namespace nyx
