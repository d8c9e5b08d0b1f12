/*
 * Tests the head transform helpers. A 3x3 float matrix maps head coordinates in the unit square
 * onto the image, so (0.5, 0.5) lands on the head's centre and the unit corners land on its
 * corners. The tests cover building from a rect, shrinking to the face and growing back, a quarter
 * turn about the centre with a shift, blending, transfer, and deep float copies.
 */
#include "trackers/head_transform.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "trackers/head_geometry.hpp"

using namespace facetrackerscommon;

namespace {
// headCorners gives the corners of an axis-aligned rect in the order top-left, bottom-left,
// bottom-right, top-right; they are compared one by one within tol.
void expectCorners(const cv::Mat& h, const std::vector<cv::Point2f>& expected, float tol) {
  const std::vector<cv::Point2f> c = headCorners(h);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(c[i].x, expected[i].x, tol) << i;
    EXPECT_NEAR(c[i].y, expected[i].y, tol) << i;
  }
}
}  // namespace

TEST(HeadTransformTest, RectShrinkAndGrow) {
  cv::Mat h = transformFromRect(cv::Rect(10, 20, 100, 50));
  EXPECT_EQ(headToImage(h, {{0.5f, 0.5f}})[0], cv::Point2f(60, 45));
  expectCorners(h, {{10, 20}, {10, 70}, {110, 70}, {110, 20}}, 0.f);
  // The centre (60, 45) stays. The width is scaled by 0.76 (100 to 76, x 22 to 98) and the height
  // by 0.95 (50 to 47.5, y 21.25 to 68.75); growFromFace then restores the rect within 1e-3.
  shrinkToFace(h, 0.f);
  EXPECT_EQ(h.type(), CV_32FC1);
  expectCorners(h, {{22, 21.25f}, {22, 68.75f}, {98, 68.75f}, {98, 21.25f}}, 1e-3f);
  growFromFace(h);
  expectCorners(h, {{10, 20}, {10, 70}, {110, 70}, {110, 20}}, 1e-3f);
}

TEST(HeadTransformTest, AdjustmentTurnsAboutTheCentreAndShifts) {
  cv::Mat h = transformFromRect(cv::Rect(0, 0, 40, 20));
  cv::Mat turned = h.clone();
  applyMotion(turned, headAdjustment(h, static_cast<float>(CV_PI / 2), 5, -3, 1, 1));
  const std::vector<cv::Point2f> c = headCorners(turned);
  // Centre (20, 10) kept up to the shift; the u axis now points along +y.
  const cv::Point2f centre = headToImage(turned, {{0.5f, 0.5f}})[0];
  EXPECT_NEAR(centre.x, 25.f, 1e-3);
  EXPECT_NEAR(centre.y, 7.f, 1e-3);
  // c[3] - c[0] is the head's u edge, 40 long: along x before the turn, along +y after it.
  const cv::Point2f u = c[3] - c[0];
  EXPECT_NEAR(u.x, 0.f, 1e-3);
  EXPECT_NEAR(u.y, 40.f, 1e-3);
}

TEST(HeadTransformTest, BlendTransferShiftAndCopies) {
  const cv::Mat a = identityTransform();
  cv::Mat b = identityTransform();
  shiftTransform(b, 8, 4);
  // With weights 3 and 1 the blend is (3a + b) / 4 element by element. The shift (8, 4) becomes
  // (2, 1), and the (2, 2) entry stays 1.
  const cv::Mat blend = blendTransforms(a, b, 3, 1);
  EXPECT_FLOAT_EQ(blend.at<float>(0, 2), 2.f);
  EXPECT_FLOAT_EQ(blend.at<float>(1, 2), 1.f);
  EXPECT_FLOAT_EQ(blend.at<float>(2, 2), 1.f);
  const cv::Mat B = transformFromRect(cv::Rect(3, 4, 50, 60));
  const cv::Mat C = transformFromRect(cv::Rect(-7, 9, 20, 30));
  const cv::Mat D = transformFromRect(cv::Rect(1, 2, 3, 4));
  // Transferring with equal first and second transforms returns the third unchanged, and
  // transferring the first transform itself returns the second.
  EXPECT_LT(cv::norm(transferTransform(B, B, D), D, cv::NORM_INF), 1e-4);
  EXPECT_LT(cv::norm(transferTransform(B, C, B), C, cv::NORM_INF), 1e-4);
  // Deep float copies.
  const cv::Mat bytes = (cv::Mat_<uchar>(1, 3) << 0, 128, 255);
  const cv::Mat f = cloneAsFloat(bytes);
  EXPECT_EQ(f.type(), CV_32FC1);
  EXPECT_EQ(f.at<float>(0, 2), 255.f);
  cv::Mat two(2, 2, CV_32FC2, cv::Scalar(1, 2));
  // cv::Size is width by height: the 2 by 2 two-channel input becomes 2 rows of 4 single-channel
  // floats.
  EXPECT_EQ(cloneAsFloat(two).size(), cv::Size(4, 2));
  cv::Mat copy = cloneAsFloat(B);
  copy.at<float>(0, 0) = 99;
  EXPECT_EQ(B.at<float>(0, 0), 50.f);
  // target shares D's data; assignCloneAsFloat gives target new storage instead of writing through
  // it, so D keeps 3. Assigning target to itself keeps its values.
  cv::Mat target = D;
  assignCloneAsFloat(target, B);
  EXPECT_EQ(D.at<float>(0, 0), 3.f);  // the old data is not written
  EXPECT_NE(target.data, B.data);
  assignCloneAsFloat(target, target);
  EXPECT_EQ(target.at<float>(0, 0), 50.f);
}
