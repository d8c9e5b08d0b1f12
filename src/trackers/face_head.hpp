#pragma once
// One head followed by the head tracker: its head transform (unit square to
// image), the feature points it carries in head coordinates, the motion of its
// last point step, its landmarks and the state of the tracker's lost-face
// checks.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "trackers/face_comparator.hpp"
#include "trackers/kalman_pattern.hpp"
#include "utils/nyx_key_points.hpp"

namespace facetrackerscommon {

class FaceHead {
 public:
  // The smallest number of point pairs a head may be tracked with.
  static constexpr int minTrackPoints = 5;

  // An empty lastMotion stands for the identity. Copies share lastMotion and
  // kalman; transform is copied deeply.
  FaceHead(int id, const cv::Mat& transform, const cv::Mat& lastMotion, const std::vector<cv::Point2f>& points);
  FaceHead(const FaceHead& other);
  FaceHead& operator=(const FaceHead& other);
  FaceHead(FaceHead&&) = default;
  FaceHead& operator=(FaceHead&&) = default;

  int getId() const { return id; }
  cv::Mat getTransform() const;
  // Starts over at newTransform: no points, no Kalman pattern, same id.
  void reset(const cv::Mat& newTransform);
  void draw(cv::Mat& image, const cv::Scalar& colour, int thickness) const;

  // Moves the head by the similarity fitted to the pairs when at least
  // trunc(0.3 n) and at least five of them agree; goodMask and debugImage are
  // written either way. Throws std::runtime_error for unequal lists or fewer
  // than five pairs.
  bool trackWithPoints(const std::vector<cv::Point2f>& pointsOnFirst, const std::vector<cv::Point2f>& pointsOnSecond,
                       cv::Mat* debugImage, std::vector<bool>* goodMask);

  cv::Mat transform;
  cv::Mat lastMotion;
  std::vector<cv::Point2f> points;
  std::int32_t id = 0;
  nyx::fitter::NyxKeyPoints keyPoints;
  std::int32_t untrackedFrames = 0;
  double untrackedSince = 0.0;
  cv::Ptr<KalmanPattern> kalman;
  std::int64_t histogramCheckTime = 0;
  std::int32_t histogramMisses = 0;
  bool histogramUnlearned = true;
  // Per cell of the 3 x 3 grid: six saturation bins, then the count (64-bit:
  // matches add a weighted record on every frame of a long track).
  std::array<std::array<std::int64_t, 7>, 9> histogramCells{};
  std::int32_t comparatorMisses = 0;
  FaceComparator comparator;
};

}  // namespace facetrackerscommon
