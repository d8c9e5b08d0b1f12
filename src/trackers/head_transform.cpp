/*
 * Builds and combines head transforms, which are 3x3 single-precision matrices. Most operations
 * start from deep float copies made by cloneAsFloat, so their inputs keep their own type.
 * applyMotion, shiftTransform and assignCloneAsFloat write into their first argument.
 * headAdjustment composes a scale, turn and shift about a head's centre, and shrinkToFace and
 * growFromFace apply it with the face factors.
 */
#include "trackers/head_transform.hpp"

#include <opencv2/imgproc.hpp>

#include "trackers/head_geometry.hpp"
#include "trackers/utility.hpp"

namespace facetrackerscommon {

namespace {
cv::Mat translation(float dx, float dy) {
  cv::Mat t = cv::Mat::eye(3, 3, CV_32F);
  t.at<float>(0, 2) = dx;
  t.at<float>(1, 2) = dy;
  return t;
}
}  // namespace

// Deep copy in a single float channel. Float multi-channel data is reshaped, so a 2x3 CV_32FC2
// becomes 2x6, and other depths are converted value for value without scaling.
cv::Mat cloneAsFloat(const cv::Mat& source) {
  cv::Mat copy;
  source.copyTo(copy);
  if (copy.type() == CV_32FC1) return copy;
  if (copy.depth() == CV_32F) return copy.reshape(1);
  cv::Mat converted;
  copy.convertTo(converted, CV_32F, 1, 0);
  return converted;
}

void assignCloneAsFloat(cv::Mat& target, const cv::Mat& source) {
  // Assigning a matrix to itself returns at once and leaves it in its own type.
  if (&target == &source) return;
  cv::Mat result = cloneAsFloat(source);
  target.release();
  target = result;
}

cv::Mat identityTransform() { return cv::Mat::eye(3, 3, CV_32F); }

// Maps the unit square onto rect: for (10, 20, 100, 50), corner (1, 1) goes to (110, 70).
cv::Mat transformFromRect(const cv::Rect& rect) {
  return (cv::Mat_<float>(3, 3) << static_cast<float>(rect.width), 0.f, static_cast<float>(rect.x), 0.f,
          static_cast<float>(rect.height), static_cast<float>(rect.y), 0.f, 0.f, 1.f);
}

void applyMotion(cv::Mat& transform, const cv::Mat& motion) {
  const cv::Mat product = cloneAsFloat(motion) * cloneAsFloat(transform);
  transform = product;
}

// Needs a float matrix. Adding to the last column shifts an affine head by (dx, dy) in the image.
void shiftTransform(cv::Mat& transform, float dx, float dy) {
  transform.at<float>(0, 2) += dx;
  transform.at<float>(1, 2) += dy;
}

cv::Mat blendTransforms(const cv::Mat& first, const cv::Mat& second, float a, float b) {
  // The weights are normalised to sum to one: a = 1, b = 3 gives 0.25 and 0.75.
  const float fa = a / (a + b);
  const float fb = b / (a + b);
  cv::Mat result = cloneAsFloat(first) * fa + cloneAsFloat(second) * fb;
  return result;
}

cv::Mat transferTransform(const cv::Mat& base, const cv::Mat& current, const cv::Mat& detection) {
  cv::Mat inverse;
  cv::invert(cloneAsFloat(base), inverse, cv::DECOMP_LU);
  cv::Mat result = cloneAsFloat(current) * inverse;
  result = result * cloneAsFloat(detection);
  return result;
}

// Read the product right to left. Hinv takes image points into the head's unit square; N, S and P
// scale about its centre (0.5, 0.5); H returns to the image; R turns about the head's image
// centre; T shifts. With angle 0, scales 1 and no shift, the result is the identity.
cv::Mat headAdjustment(const cv::Mat& transform, float angle, float dx, float dy, float sx, float sy) {
  const cv::Mat H = cloneAsFloat(transform);
  const cv::Mat centre = H * (cv::Mat_<float>(3, 1) << 0.5f, 0.5f, 1.f);
  const cv::Point2f c(centre.at<float>(0) / centre.at<float>(2), centre.at<float>(1) / centre.at<float>(2));
  const double degrees = static_cast<double>(angle * 180.f) / 3.141592653589793;
  cv::Mat rotation;
  cv::getRotationMatrix2D(c, -degrees, 1.0).convertTo(rotation, CV_32F);
  const cv::Mat R = affineToHomogeneous(rotation);
  const cv::Mat T = translation(dx, dy);
  const cv::Mat P = translation(0.5f, 0.5f);
  const cv::Mat S = (cv::Mat_<float>(3, 3) << sx, 0.f, 0.f, 0.f, sy, 0.f, 0.f, 0.f, 1.f);
  const cv::Mat N = translation(-0.5f, -0.5f);
  cv::Mat Hinv;
  cv::invert(H, Hinv, cv::DECOMP_LU);
  cv::Mat M = T * R;
  M = M * H;
  M = M * P;
  M = M * S;
  M = M * N;
  M = M * Hinv;
  return M;
}

void shrinkToFace(cv::Mat& transform, float angle) {
  applyMotion(transform, headAdjustment(transform, angle, 0.f, 0.f, kFaceWidthFactor, kFaceHeightFactor));
}

// Uses the inverse factors, so growing a transform that was shrunk with angle 0 gives it back up
// to float rounding, because the N·P between the two scalings cancels.
void growFromFace(cv::Mat& transform) {
  applyMotion(transform, headAdjustment(transform, 0.f, 0.f, 0.f, kFaceWidthInverse, kFaceHeightInverse));
}

void drawTransformQuad(const cv::Mat& transform, cv::Mat& image, const cv::Scalar& colour, int thickness) {
  drawHeadQuad(transform, image, colour, thickness);
}

}  // namespace facetrackerscommon
