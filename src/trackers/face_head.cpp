/*
 * Keeps one tracked head up to date. The constructors and copies decide which matrices are cloned
 * and which are shared. reset starts the head over at a new position while keeping its id.
 * trackWithPoints fits a similarity between point pairs taken from two frames. When enough pairs
 * agree, it moves the head, records that motion, and keeps the agreeing points that fall inside
 * the head ellipse, stored in head coordinates.
 */
#include "trackers/face_head.hpp"

#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"
#include "trackers/m_estimator.hpp"
#include "utils/error.hpp"

namespace facetrackerscommon {

// transform is always held as a float clone, so later matrix products with it work in float.
FaceHead::FaceHead(int id_, const cv::Mat& transform_, const cv::Mat& lastMotion_,
                   const std::vector<cv::Point2f>& points_)
    : transform(cloneAsFloat(transform_)),
      lastMotion(lastMotion_.empty() ? identityTransform() : lastMotion_),
      points(points_),
      id(id_) {}

// Only transform is cloned. lastMotion and the other cv::Mat or cv::Ptr members share their data
// with other.
FaceHead::FaceHead(const FaceHead& other)
    : transform(other.transform.clone()),
      lastMotion(other.lastMotion),
      points(other.points),
      id(other.id),
      keyPoints(other.keyPoints),
      untrackedFrames(other.untrackedFrames),
      untrackedSince(other.untrackedSince),
      kalman(other.kalman),
      histogramCheckTime(other.histogramCheckTime),
      histogramMisses(other.histogramMisses),
      histogramUnlearned(other.histogramUnlearned),
      histogramCells(other.histogramCells),
      comparatorMisses(other.comparatorMisses),
      comparator(other.comparator) {}

// Assignment builds a full copy first and then move-assigns it, so it follows the copy
// constructor's cloning and sharing rules.
FaceHead& FaceHead::operator=(const FaceHead& other) {
  if (this != &other) {
    FaceHead copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Callers get a float clone, so changing the result leaves the head untouched.
cv::Mat FaceHead::getTransform() const { return cloneAsFloat(transform); }

// Only the position state is cleared. id, lastMotion, keyPoints and the lost-face check state are
// kept.
void FaceHead::reset(const cv::Mat& newTransform) {
  assignCloneAsFloat(transform, newTransform);
  points.clear();
  kalman.release();
}

void FaceHead::draw(cv::Mat& image, const cv::Scalar& colour, int thickness) const {
  drawHeadEllipse(transform, image, colour, thickness);
}

bool FaceHead::trackWithPoints(const std::vector<cv::Point2f>& pointsOnFirst,
                               const std::vector<cv::Point2f>& pointsOnSecond, cv::Mat* debugImage,
                               std::vector<bool>* goodMask) {
  const std::size_t n = pointsOnFirst.size();
  if (pointsOnSecond.size() != n || n < static_cast<std::size_t>(minTrackPoints))
    throw std::runtime_error("FaceHead::trackWithPoints got wrong sizes of points vectors");
  std::vector<bool> goodPoints;
  std::vector<cv::Point2f> moved;
  // goodPoints flags the pairs the fit accepted, and moved holds the positions produced by the
  // fit.
  const cv::Mat T(calculateRigidTransformation_M_estimator(pointsOnFirst, pointsOnSecond, 10, &goodPoints, &moved));
  NYX_ASSERT(goodPoints.size() == pointsOnFirst.size(), 0x00000000);
  std::vector<cv::Point2f> kept;
  for (std::size_t i = 0; i < n && i < moved.size(); ++i)
    if (goodPoints[i]) kept.push_back(moved[i]);
  if (goodMask) *goodMask = goodPoints;
  if (debugImage) {
    const cv::Scalar green(0, 255, 0), red(0, 0, 255);
    auto at = [](const cv::Point2f& p) { return cv::Point(cvRound(p.x), cvRound(p.y)); };
    // Green shows every input pair. Red then shows, for each accepted pair, where the fit moved
    // its first point.
    for (std::size_t i = 0; i < n; ++i) {
      cv::line(*debugImage, at(pointsOnFirst[i]), at(pointsOnSecond[i]), green, 1, cv::LINE_8, 0);
      cv::circle(*debugImage, at(pointsOnFirst[i]), 1, green, 1, cv::LINE_8, 0);
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!goodPoints[i]) continue;
      cv::line(*debugImage, at(pointsOnFirst[i]), at(kept[k]), red, 1, cv::LINE_8, 0);
      cv::circle(*debugImage, at(pointsOnFirst[i]), 1, red, 1, cv::LINE_8, 0);
      ++k;
    }
  }
  const std::size_t g = kept.size();
  // needed is 0.3 n truncated: 17 pairs need 5, and 20 pairs need 6. Together with the
  // minTrackPoints floor, a head with few pairs still needs five that agree.
  const auto needed = static_cast<std::size_t>(static_cast<int>(0.3f * static_cast<float>(n)));
  // On failure the head keeps its transform, lastMotion and points.
  if (g < needed || g < static_cast<std::size_t>(minTrackPoints)) return false;

  // T maps points from the first frame to the second, so it is applied after the current
  // head-to-image transform.
  transform = T * transform;
  lastMotion = T.clone();
  // The surviving points are stored in head coordinates, and only those inside the head ellipse
  // are kept.
  std::vector<cv::Point2f> head_points = imageToHead(transform, kept);
  const std::vector<bool> inside = insideHeadEllipse(head_points);
  points.clear();
  for (std::size_t i = 0; i < head_points.size(); ++i)
    if (inside[i]) points.push_back(head_points[i]);
  return true;
}

}  // namespace facetrackerscommon
