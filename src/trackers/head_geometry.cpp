/*
 * Geometry of a head, a 3x3 transform that maps the unit square (head coordinates) into image
 * pixels. Points pass through only its first two rows, so each mapping is affine. The square's
 * corners give the head's bounding rectangle, rotated rectangle, drawn quad and the warp that cuts
 * a normalized head out of an image. The head ellipse is the circle of radius 0.5 centred in the
 * unit square. Overlap is measured by sampling a grid.
 */
#include "trackers/head_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "trackers/m_estimator.hpp"
#include "utils/error.hpp"

namespace facetrackerscommon {

namespace {

std::vector<cv::Point2f> mapPoints(const std::vector<cv::Point2f>& points, const cv::Mat& mat) {
  cv::Mat m = mat;
  // A matrix of another depth or with channels is converted to single-channel float first; the
  // third row is never read.
  if (m.depth() != CV_32F || m.channels() != 1) mat.reshape(1).convertTo(m, CV_32F);
  const float m00 = m.at<float>(0, 0), m01 = m.at<float>(0, 1), m02 = m.at<float>(0, 2);
  const float m10 = m.at<float>(1, 0), m11 = m.at<float>(1, 1), m12 = m.at<float>(1, 2);
  std::vector<cv::Point2f> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const float x = points[i].x, y = points[i].y;
    out[i] = cv::Point2f(m00 * x + m01 * y + m02, m10 * x + m11 * y + m12);
  }
  return out;
}

const std::vector<cv::Point2f>& unitCorners() {
  // In this order, the edge from corner 0 to corner 3 runs along head x and the edge from corner 0
  // to corner 1 along head y.
  static const std::vector<cv::Point2f> corners = {{0.f, 0.f}, {0.f, 1.f}, {1.f, 1.f}, {1.f, 0.f}};
  return corners;
}

inline bool insideEllipse(const cv::Point2f& p) {
  const float du = p.x - 0.5f, dv = p.y - 0.5f;
  // Points on the boundary count as inside.
  return du * du + dv * dv <= 0.25f;
}

}  // namespace

std::vector<cv::Point2f> transformPoints(const std::vector<cv::Point2f>& points, const cv::Mat& mat) {
  NYX_ASSERT(mat.rows == 3 && mat.cols == 3, 0x00000000);
  return mapPoints(points, mat);
}

std::vector<cv::Point2f> transformPointsChecked(const std::vector<cv::Point2f>& points, const cv::Mat& mat) {
  // Only a single-channel float 3x3 matrix passes.
  NYX_ASSERT_T(mat.type() == CV_32FC1, "mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);
  NYX_ASSERT(mat.rows == 3 && mat.cols == 3, 0x00000000);
  return mapPoints(points, mat);
}

std::vector<cv::Point2f> headToImage(const cv::Mat& head, const std::vector<cv::Point2f>& points) {
  if (points.empty()) return {};
  return transformPoints(points, head);
}

std::vector<cv::Point2f> imageToHead(const cv::Mat& head, const std::vector<cv::Point2f>& points) {
  if (points.empty()) return {};
  cv::Mat inverse;
  cv::invert(head, inverse, cv::DECOMP_LU);
  // The inverse has the head's own type, so a double-precision head fails this check; callers pass
  // float transforms.
  return transformPointsChecked(points, inverse);
}

std::vector<cv::Point2f> headCorners(const cv::Mat& head) { return transformPoints(unitCorners(), head); }

cv::Rect headBoundingRect(const cv::Mat& head) {
  const std::vector<cv::Point2f> c = headCorners(head);
  float xmin = c[0].x, xmax = c[0].x, ymin = c[0].y, ymax = c[0].y;
  for (const cv::Point2f& p : c) {
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  // Coordinates are truncated toward zero, and one is added so that the far pixel is included.
  // Corners spanning x from 10.7 to 50.2 give x = 10 and width 40.
  return cv::Rect(static_cast<int>(xmin), static_cast<int>(ymin), static_cast<int>(xmax - xmin) + 1,
                  static_cast<int>(ymax - ymin) + 1);
}

cv::RotatedRect headRotatedRect(const cv::Mat& head) {
  const std::vector<cv::Point2f> c = headCorners(head);
  const cv::Point2f centre = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
  const float width = static_cast<float>(cv::norm(c[0] - c[3]));
  const float height = static_cast<float>(cv::norm(c[0] - c[1]));
  const cv::Point2f mid = (c[2] + c[3]) * 0.5f;
  // The angle is that of head x, measured from the centre to the middle of the x = 1 edge. An
  // unrotated head gives 0.
  const float angle = std::atan2(mid.y - centre.y, mid.x - centre.x) * 180.f / static_cast<float>(CV_PI);
  return cv::RotatedRect(centre, cv::Size2f(width, height), angle);
}

void drawHeadEllipse(const cv::Mat& head, cv::Mat& image, const cv::Scalar& color, int thickness) {
  cv::ellipse(image, headRotatedRect(head), color, thickness, cv::LINE_8);
}

void drawHeadQuad(const cv::Mat& head, cv::Mat& image, const cv::Scalar& color, int thickness) {
  const std::vector<cv::Point2f> c = headCorners(head);
  for (int i = 0; i < 4; ++i) {
    const cv::Point2f& a = c[i];
    const cv::Point2f& b = c[(i + 1) % 4];
    // lrintf rounds each corner to the nearest pixel under the current rounding mode.
    cv::line(image, cv::Point(static_cast<int>(std::lrintf(a.x)), static_cast<int>(std::lrintf(a.y))),
             cv::Point(static_cast<int>(std::lrintf(b.x)), static_cast<int>(std::lrintf(b.y))), color, thickness,
             cv::LINE_8, 0);
  }
}

cv::Matx33f headNormalizingTransform(const cv::Mat& head, cv::Size2f size, float margin) {
  const float m = margin, w = size.width, h = size.height;
  const std::vector<cv::Point2f> target = {{m, m}, {m, m + h}, {m + w, m + h}, {m + w, m}};
  // The warp sends the head's corners to a width x height rectangle inset by the margin, in the
  // same corner order.
  return calculateRigidTransformation_M_estimator(headCorners(head), target, 10, nullptr, nullptr);
}

cv::Mat cutNormalizedHead(const cv::Mat& head, const cv::Mat& image, cv::Size2f size, int interpolation,
                          int borderMode, const cv::Scalar& borderValue, cv::Size outputSize, float margin) {
  cv::Size out = outputSize;
  // With no usable output size, the canvas fits the rectangle plus both margins, rounded. For
  // example, 100x120 with margin 10 gives 120x140.
  if (!(outputSize.width > 0 && outputSize.height > 0))
    out = cv::Size(static_cast<int>(std::floor(size.width + 2 * margin + 0.5f)),
                   static_cast<int>(std::floor(size.height + 2 * margin + 0.5f)));
  const cv::Mat M(headNormalizingTransform(head, size, margin));
  cv::Mat result;
  cv::warpPerspective(image, result, M, out, interpolation, borderMode, borderValue);
  return result;
}

float headOverlap(const cv::Mat& first, const cv::Mat& second) {
  cv::Mat inverse;
  // A singular first head covers no area: nothing of the second lies in it.
  if (cv::invert(first, inverse, cv::DECOMP_LU) == 0) return 0.f;
  cv::Mat q;
  second.convertTo(q, inverse.type());
  // S maps the second head's unit square into the first head's coordinates.
  const cv::Mat S = inverse * q;
  std::vector<cv::Point2f> samples;
  samples.reserve(400);
  // The samples are the centres of a 20x20 grid (1/40, 3/40, …, 39/40). The result is the share of
  // the second head inside the first, so two equal heads give 1.0, and swapping the arguments can
  // change the result.
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) samples.emplace_back((2 * i + 1) / 40.f, (2 * j + 1) / 40.f);
  int count = 0;
  for (const cv::Point2f& p : transformPoints(samples, S))
    if (p.x >= 0.f && p.x <= 1.f && p.y >= 0.f && p.y <= 1.f) ++count;
  return static_cast<float>(count) / 400.f;
}

// Points are expected in head coordinates; imageInsideHeadEllipse maps image points there first.
std::vector<bool> insideHeadEllipse(const std::vector<cv::Point2f>& points) {
  std::vector<bool> flags(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) flags[i] = insideEllipse(points[i]);
  return flags;
}

std::vector<bool> imageInsideHeadEllipse(const cv::Mat& head, const std::vector<cv::Point2f>& points) {
  return insideHeadEllipse(imageToHead(head, points));
}

void HeadEllipse::containsInHeadEllipse(const std::vector<cv::Point2f>& points, std::vector<int>& flags) const {
  // The flags are resized to match the points, 1 inside and 0 outside, by the same inclusive test.
  flags.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) flags[i] = insideEllipse(points[i]) ? 1 : 0;
}

}  // namespace facetrackerscommon
