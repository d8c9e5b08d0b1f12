#pragma once
// Eye motion of the tracked-face liveness estimator: each face is aligned by
// its eyes into a small gray image, the dense motion between consecutive
// aligned frames is measured, the part one homography explains is removed,
// and the vertical remainder around the two eyes is watched. A short burst of
// such motion counts as an event.
#include <cstdint>
#include <deque>
#include <utility>

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace zorb {
namespace lumivex {

// An aligned face: a 100 x 60 CV_8UC1 image (or empty) and the key points in
// its coordinates.
struct LivenessFrame {
  cv::Mat image;
  nyx::fitter::NyxKeyPoints keypoints;
};

// The comparison of two aligned frames: both key point sets and the dense
// flow (CV_32FC2, dx and dy) from the first image to the second.
struct FramePairFlow {
  nyx::fitter::NyxKeyPoints first_keypoints;
  nyx::fitter::NyxKeyPoints second_keypoints;
  cv::Mat flow;
};

class LivenessAlgorithm {
 public:
  static constexpr int kAlignedWidth = 100;
  static constexpr int kAlignedHeight = 60;
  static constexpr double kMinEyeDistance = 45.0;
  static constexpr std::size_t kWindowSize = 6;
  // 1/45 as a single-precision number, compared in double precision.
  static constexpr double kEventFactor = 0.02222222276031971;

  LivenessAlgorithm() = default;

  // One sample: its internal image and its key points in image coordinates.
  // A failure leaves the state unchanged.
  void computeFrameFeatures(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints);

  // (compared count, event count).
  std::pair<std::int32_t, std::int32_t> getFrameCounts() const { return {_compared_count, _event_count}; }

  // Drops the held previous frame from use and empties the motion window;
  // the counts and the stored frame stay.
  void reset();

  bool hasPrevious() const { return _has_previous; }
  const std::deque<float>& motionWindow() const { return _window; }

 private:
  bool _has_previous = false;
  LivenessFrame _previous;
  std::int32_t _compared_count = 0;
  std::int32_t _event_count = 0;
  std::deque<float> _window;
};

// The face warped so that the left eye centre lands on (27.5, 30) and the
// right one on (72.5, 30); an empty frame when the eye centres are less than
// 45 pixels apart (or their distance is not a finite number).
LivenessFrame alignFace(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints);

// Farnebäck flow from the first frame's image to the second's.
FramePairFlow computeFramePairFlow(const LivenessFrame& first, const LivenessFrame& second);

// The flow left after taking out the homography (least median of squares)
// that best carries every displaced pixel back to its grid position.
cv::Mat removeGlobalMotion(const cv::Mat& flow);

}  // namespace lumivex
}  // namespace zorb
