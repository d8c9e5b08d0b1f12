/*
 * Tests the helpers for a head transform, a 3 × 3 float matrix [a b tx; c d ty; 0 0 1] that takes
 * unit-square head coordinates to image pixels. The tests cover the corners, rectangles, mappings,
 * overlaps, ellipse tests, normalised crops and drawing built on that matrix.
 */
#include "trackers/head_geometry.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::messageOf;

namespace {
cv::Mat headOf(float a, float b, float tx, float c, float d, float ty) {
  return (cv::Mat_<float>(3, 3) << a, b, tx, c, d, ty, 0, 0, 1);
}
}  // namespace

TEST(HeadGeometryTest, IdentityAndScaledHeads) {
  const cv::Mat id = cv::Mat::eye(3, 3, CV_32F);
  // Corners come in the order (0,0), (0,1), (1,1), (1,0); the bounding rect adds 1 to the 0..1
  // span, which gives 2 × 2.
  EXPECT_EQ(headCorners(id), std::vector<cv::Point2f>({{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
  EXPECT_EQ(headBoundingRect(id), cv::Rect(0, 0, 2, 2));
  const cv::RotatedRect rr = headRotatedRect(id);
  EXPECT_EQ(rr.center, cv::Point2f(0.5f, 0.5f));
  EXPECT_EQ(rr.size, cv::Size2f(1, 1));
  EXPECT_EQ(rr.angle, 0.f);
  // Scale 100 at (10, 20) spans 10..110, hence 101 wide and high.
  EXPECT_EQ(headBoundingRect(headOf(100, 0, 10, 0, 100, 20)), cv::Rect(10, 20, 101, 101));
  // Width from the float difference: 10.6 .. 20.4 gives 10 + 1.
  EXPECT_EQ(headBoundingRect(headOf(9.8f, 0, 10.6f, 0, 9.8f, 10.6f)), cv::Rect(10, 10, 10, 10));
  // u axis along +y: angle 90.
  EXPECT_NEAR(headRotatedRect(headOf(0, -10, 50, 10, 0, 50)).angle, 90.f, 1e-4);
}

TEST(HeadGeometryTest, MappingBothWaysAndChecks) {
  const cv::Mat h = headOf(40, 10, 5, -10, 40, 7);
  const std::vector<cv::Point2f> pts = {{0.2f, 0.7f}, {1, 0}, {0.5f, 0.5f}};
  const std::vector<cv::Point2f> img = headToImage(h, pts);
  // (1, 0) maps to (40 + 5, −10 + 7).
  EXPECT_EQ(img[1], cv::Point2f(45, -3));
  const std::vector<cv::Point2f> back = imageToHead(h, img);
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(back[i].x, pts[i].x, 1e-5);
    EXPECT_NEAR(back[i].y, pts[i].y, 1e-5);
  }
  EXPECT_TRUE(headToImage(h, {}).empty());
  const cv::Mat notSquare(2, 3, CV_32F, cv::Scalar(1));
  EXPECT_TRUE(imageToHead(notSquare, {}).empty());  // not inverted
  // transformPoints requires a 3 × 3 matrix; the checked variant also requires CV_32F, and its
  // message shows that macro expanded.
  EXPECT_EQ(messageOf([&] { transformPoints(pts, notSquare); }),
            "Assertion 'mat.rows == 3 && mat.cols == 3' failed, error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] { transformPointsChecked(pts, cv::Mat::eye(3, 3, CV_64F)); }),
            "Assertion 'mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000.");
  // A singular head maps every image point to (0, 0).
  const std::vector<cv::Point2f> zero = imageToHead(cv::Mat::zeros(3, 3, CV_32F), pts);
  for (const auto& p : zero) EXPECT_EQ(p, cv::Point2f(0, 0));
}

TEST(HeadGeometryTest, Overlap) {
  const cv::Mat p = headOf(100, 0, 0, 0, 100, 0);
  EXPECT_EQ(headOverlap(p, p), 1.f);
  // The result is the fraction of Q's area inside P: shifted by half a width, half of Q is
  // covered.
  EXPECT_EQ(headOverlap(p, headOf(100, 0, 50, 0, 100, 0)), 0.5f);
  EXPECT_EQ(headOverlap(p, headOf(100, 0, 500, 0, 100, 0)), 0.f);
  // Q inside a larger P: all of Q; P in the smaller Q: a quarter.
  EXPECT_EQ(headOverlap(headOf(200, 0, 0, 0, 200, 0), p), 1.f);
  EXPECT_EQ(headOverlap(p, headOf(200, 0, 0, 0, 200, 0)), 0.25f);
  // A zero matrix counts as no overlap.
  EXPECT_EQ(headOverlap(cv::Mat::zeros(3, 3, CV_32F), p), 0.f);
}

TEST(HeadGeometryTest, Ellipse) {
  const std::vector<cv::Point2f> pts = {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {1, 1}, {0.9f, 0.5f}};
  // In head units the corners (0,0) and (1,1) lie outside; (0.5, 0), the centre and (0.9, 0.5) lie
  // inside.
  EXPECT_EQ(insideHeadEllipse(pts), std::vector<bool>({false, true, true, false, true}));
  std::vector<int> flags = {7, 7, 7, 7, 7, 7, 7};
  // The flags are resized to the point count, from 7 entries to 5, and written as 0 or 1.
  HeadEllipse().containsInHeadEllipse(pts, flags);
  EXPECT_EQ(flags, std::vector<int>({0, 1, 1, 0, 1}));
  void (HeadEllipse::*member)(const std::vector<cv::Point2f>&, std::vector<int>&) const =
      &HeadEllipse::containsInHeadEllipse;
  (HeadEllipse().*member)({{0, 0}}, flags);
  EXPECT_EQ(flags, std::vector<int>({0}));
  const cv::Mat h = headOf(100, 0, 10, 0, 100, 10);
  // With scale 100 and offset 10, (60, 60) is the head centre (0.5, 0.5) and (11, 11) is (0.01,
  // 0.01), near a corner.
  EXPECT_EQ(imageInsideHeadEllipse(h, {{60, 60}, {11, 11}}), std::vector<bool>({true, false}));
}

TEST(HeadGeometryTest, NormalizedHeadAndDrawing) {
  const cv::Mat h = headOf(64, 0, 20, 0, 64, 10);
  // Mapping 64 px onto 32 gives scale 0.5; with border 4 the offsets are 4 − 20 · 0.5 and 4 − 10 ·
  // 0.5.
  const cv::Matx33f m = headNormalizingTransform(h, cv::Size2f(32, 32), 4);
  EXPECT_NEAR(m(0, 0), 0.5f, 1e-5);
  EXPECT_NEAR(m(0, 2), 4 - 10.f, 1e-3);
  EXPECT_NEAR(m(1, 2), 4 - 5.f, 1e-3);
  cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::rectangle(image, cv::Rect(20, 10, 64, 64), cv::Scalar(0, 255, 0), cv::FILLED);
  const cv::Mat cut = cutNormalizedHead(h, image, cv::Size2f(32, 32), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                        cv::Scalar(), cv::Size(), 4);
  // 32 plus a border of 4 on each side is 40; the centre pixel falls on the green square.
  EXPECT_EQ(cut.size(), cv::Size(40, 40));
  EXPECT_EQ(cut.at<cv::Vec3b>(20, 20), cv::Vec3b(0, 255, 0));
  // An explicit output size replaces that default size.
  EXPECT_EQ(cutNormalizedHead(h, image, cv::Size2f(32, 32), 1, 0, cv::Scalar(), cv::Size(16, 8), 4).size(),
            cv::Size(16, 8));
  cv::Mat canvas(100, 100, CV_8UC1, cv::Scalar(0));
  drawHeadQuad(headOf(40, 0, 10.5f, 0, 40, 20), canvas, cv::Scalar(255), 1);
  EXPECT_EQ(canvas.at<uchar>(20, 10), 255);  // lrintf(10.5) = 10
  // The right edge at x 50.5 rounds to 50; the quad is not filled, so the inside point (40, 30)
  // stays black.
  EXPECT_EQ(canvas.at<uchar>(40, 50), 255);
  EXPECT_EQ(canvas.at<uchar>(40, 30), 0);
  canvas.setTo(0);
  // Thickness −1 fills the ellipse; pixel (21, 11), just inside the quad's corner, lies outside
  // the ellipse.
  drawHeadEllipse(headOf(40, 0, 10, 0, 40, 20), canvas, cv::Scalar(255), -1);
  EXPECT_EQ(canvas.at<uchar>(40, 30), 255);
  EXPECT_EQ(canvas.at<uchar>(21, 11), 0);
}
