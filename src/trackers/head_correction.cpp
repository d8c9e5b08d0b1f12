/*
 * Compares a tracked head with the head fitted to face landmarks and nudges the tracked head only
 * when the two agree. The fit maps the reference points onto the observed landmark positions, and
 * shrinkToFace turns it into a head-sized transform. Rotated rectangles of both heads are compared
 * by centre distance, size and angle. Any failed check or non-finite size leaves the head
 * unchanged. An optional debug image shows the current quad, the landmarks, the fitted points and
 * the accepted centre.
 */
#include "trackers/head_correction.hpp"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"
#include "trackers/m_estimator.hpp"

namespace facetrackerscommon {

namespace {

cv::Point rounded(const cv::Point2f& p) { return {cvRound(p.x), cvRound(p.y)}; }

}  // namespace

void correctByLandmarks(FaceHead& head, const std::vector<cv::Point3f>& landmarks,
                        const std::vector<cv::Point2f>& referencePoints, bool undoLastMotion, cv::Mat* debugImage) {
  cv::Mat current = cloneAsFloat(head.transform);
  cv::Mat motion;
  if (undoLastMotion) {
    motion = cloneAsFloat(head.lastMotion);
    // Applying the inverse of the last motion moves the comparison back to where the head was
    // before its latest point step.
    applyMotion(current, motion.inv(cv::DECOMP_LU));
  }
  std::vector<cv::Point2f> observed;
  observed.reserve(landmarks.size());
  for (const cv::Point3f& p : landmarks) observed.emplace_back(p.x, p.y);
  cv::Mat fitted(calculateRigidTransformation_M_estimator(referencePoints, observed, 10, nullptr, nullptr));
  if (debugImage) {
    drawHeadQuad(current, *debugImage, cv::Scalar(128, 0, 0), 1);
    for (const cv::Point2f& p : observed) cv::circle(*debugImage, rounded(p), 1, cv::Scalar(0, 0, 255), -1, cv::LINE_8);
    for (const cv::Point2f& p : headToImage(fitted, referencePoints))
      cv::circle(*debugImage, rounded(p), 1, cv::Scalar(0, 255, 0), -1, cv::LINE_8);
  }
  shrinkToFace(fitted, 0);
  const cv::RotatedRect A = headRotatedRect(fitted);
  if (debugImage) {
    drawHeadQuad(fitted, *debugImage, cv::Scalar(0, 128, 0), 1);
    cv::circle(*debugImage, rounded(A.center), 4, cv::Scalar(0, 0, 255), -1, cv::LINE_8);
  }
  const cv::RotatedRect B = headRotatedRect(current);
  const double sumWidth = (static_cast<double>(A.size.width) + B.size.width) * 0.5;
  const double sumHeight = (static_cast<double>(A.size.height) + B.size.height) * 0.5;
  // Non-finite sizes (a singular motion undone) fail the comparison below.
  if (!std::isfinite(sumWidth) || !std::isfinite(sumHeight) || std::fabs(sumWidth) > 2e9 ||
      std::fabs(sumHeight) > 2e9)
    return;
  const int meanWidth = static_cast<int>(sumWidth);
  const int meanHeight = static_cast<int>(sumHeight);
  const int meanSize = (meanWidth + meanHeight) / 2;
  float angleDifference = std::fabs(A.angle - B.angle);
  // Angles are compared modulo 360: A = 170 and B = -170 give a raw difference of 340, but adding
  // -360 gives 20.
  for (const float k : {-720.0f, -360.0f, 360.0f, 720.0f})
    angleDifference = std::min(angleDifference, std::fabs(A.angle - B.angle + k));
  const double dx = static_cast<double>(A.center.x) - B.center.x;
  const double dy = static_cast<double>(A.center.y) - B.center.y;
  const double distance = std::sqrt(dx * dx + dy * dy);
  // Written as negated comparisons so that NaNs fail too. With a mean size of 200, the centres
  // must lie within 20 pixels. With a mean width of 200, the widths must differ by at most 10.2.
  if (!(distance <= 0.1 * meanSize) ||
      !(std::fabs(static_cast<double>(A.size.width) - B.size.width) <= 0.051 * meanWidth) ||
      !(std::fabs(static_cast<double>(A.size.height) - B.size.height) <= 0.051 * meanHeight) ||
      !(angleDifference <= 50.0f))
    return;
  cv::Mat corrected = blendTransforms(current, fitted, 3, 1);
  // The last motion is re-applied to the blended head, so the correction lands at the head's
  // current position.
  if (undoLastMotion) applyMotion(corrected, motion);
  assignCloneAsFloat(head.transform, corrected);
  if (debugImage) cv::circle(*debugImage, rounded(A.center), 4, cv::Scalar(0, 255, 0), -1, cv::LINE_8);
}

}  // namespace facetrackerscommon
