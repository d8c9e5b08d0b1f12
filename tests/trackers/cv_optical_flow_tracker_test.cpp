/*
 * Tests cvOpticalFlowTracker. trackShift measures how a face moved between two frames and sets a
 * flag saying whether it measured anything. Without eye key points, or with a face box that is too
 * small or too large, it returns a zero shift and clears the flag without raising.
 * detectFeaturesAround picks at most five corners in a window sized from the face and clamped into
 * the image. toHomogeneous turns a 2 x 3 affine matrix into a 3 x 3 one, and transformPoint maps a
 * point forward or back through it. Frames are blurred noise, so corners and gradients exist
 * everywhere.
 */
#include "trackers/cv_optical_flow_tracker.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"

using facetrackerscommon::cvOpticalFlowTracker;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::fitter::NyxKeyPoints;

namespace {

// Smooth random texture: corners everywhere, gradients the flow can follow.
cv::Mat texture(int rows, int cols, int seed) {
  cv::Mat noise(rows, cols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat smooth;
  // A sigma-2 blur gives the flow smooth gradients to follow, and normalising restores the full
  // 0..255 range that blurring narrows.
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
  cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
  return smooth;
}

cv::Mat shifted(const cv::Mat& m, float dx, float dy) {
  cv::Mat out;
  const cv::Matx23f t(1, 0, dx, 0, 1, dy);
  // Translating by (dx, dy) moves the content by that amount, so the expected tracked shift equals
  // (dx, dy). Reflected borders avoid a constant band at the edges.
  cv::warpAffine(m, out, t, m.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

imaget::ImagePtr image(const cv::Mat& m) { return imaget::makeImageFromMat(m, false, false); }

NyxKeyPoints eyes(cv::Point2f left, cv::Point2f right) { return nyx::fitter::keyPointsFromTwoPoints(left, right); }

const cv::RotatedRect kFace(cv::Point2f(200, 200), cv::Size2f(101, 60), 0);

}  // namespace

TEST(CvOpticalFlowTrackerTest, NoEyePointsMeansNoShiftAndNoWarp) {
  cvOpticalFlowTracker tracker;
  NyxKeyPoints nose;
  // Only a nose point is given, with no eyes.
  nose.points.push_back({NyxKeyPoints::FF_NOSE, 200, 200, 0, -1});
  bool measured = true;
  // The second frame is never touched: a missing one does no harm.
  const cv::Point2f shift = tracker.trackShift(image(texture(400, 400, 1)), kFace, nose, nullptr, &measured);
  EXPECT_EQ(shift, cv::Point2f(0, 0));
  EXPECT_FALSE(measured);
}

TEST(CvOpticalFlowTrackerTest, FollowsTheFaceBetweenFrames) {
  cvOpticalFlowTracker tracker;
  const cv::Mat first = texture(400, 400, 2);
  const NyxKeyPoints points = eyes({175, 185}, {225, 185});
  struct Case {
    float dx, dy, tolerance;
  };
  // The zero-shift case uses a far tighter tolerance than the subpixel shifts.
  for (const Case c : {Case{0, 0, 0.01f}, Case{4, 0, 0.25f}, Case{-3, 2, 0.25f}}) {
    bool measured = false;
    const cv::Point2f shift =
        tracker.trackShift(image(first), kFace, points, image(shifted(first, c.dx, c.dy)), &measured);
    EXPECT_TRUE(measured);
    EXPECT_NEAR(shift.x, c.dx, c.tolerance) << c.dx << "," << c.dy;
    EXPECT_NEAR(shift.y, c.dy, c.tolerance) << c.dx << "," << c.dy;
  }
}

TEST(CvOpticalFlowTrackerTest, TinyOrOversizedFacesGiveNoCornersInsteadOfAnError) {
  cvOpticalFlowTracker tracker;
  const cv::Mat frame = texture(120, 160, 3);
  // Boxes of 4 and 6 pixels, and one far larger than the 160 x 120 frame, all yield a zero shift
  // without an exception.
  for (const cv::Size2f box : {cv::Size2f(4, 4), cv::Size2f(6, 6), cv::Size2f(1500, 1500)}) {
    bool measured = true;
    cv::Point2f shift;
    EXPECT_NO_THROW(shift = tracker.trackShift(image(frame), cv::RotatedRect({80, 60}, box, 0),
                                               eyes({70, 55}, {90, 55}), image(frame), &measured))
        << box;
    EXPECT_EQ(shift, cv::Point2f(0, 0)) << box;
    EXPECT_FALSE(measured) << box;
  }
}

TEST(CvOpticalFlowTrackerTest, EyeWindowStaysInsideTheImageAndKeepsFiveCorners) {
  cvOpticalFlowTracker tracker;
  const cv::Mat gray = texture(300, 300, 4);
  // faceSize 101: a 15-pixel window; near the right border it starts at
  // 300 - 1 - 15 = 284 and ends one pixel before the border.
  const std::vector<cv::Point2f> corners = tracker.detectFeaturesAround(gray, {299, 150}, 101);
  ASSERT_FALSE(corners.empty());
  EXPECT_LE(corners.size(), 5u);
  for (const cv::Point2f& p : corners) {
    EXPECT_GE(p.x, 284.0f);
    EXPECT_LT(p.x, 299.0f);
    // Vertically the 15-pixel window is centred on y = 150, with one pixel of slack below its
    // start.
    EXPECT_GE(p.y, 150 - 7.5f - 1);
    EXPECT_LT(p.y, 150 + 7.5f);
  }
  // A point beyond the top-left corner still gets a window clamped to start at column 0.
  const std::vector<cv::Point2f> top_left = tracker.detectFeaturesAround(gray, {-20, -20}, 101);
  for (const cv::Point2f& p : top_left) {
    EXPECT_GE(p.x, 0.0f);
    EXPECT_LT(p.x, 15.0f);
  }
}

TEST(CvOpticalFlowTrackerTest, MatrixShapeChecks) {
  EXPECT_EQ(messageOf([] { cvOpticalFlowTracker::toHomogeneous(cv::Mat::eye(3, 3, CV_32F)); }),
            "Assertion 't_mat.rows == 2' failed, error code: 0x7ce8cc6e.");
  // A 2 x 2 matrix passes the row check and fails the column check, whose code is read here on its
  // own.
  EXPECT_EQ(codeOf([] { cvOpticalFlowTracker::toHomogeneous(cv::Mat::eye(2, 2, CV_32F)); }), 0xce166bf8u);
  EXPECT_EQ(messageOf([] { cvOpticalFlowTracker::toHomogeneous(cv::Mat::eye(2, 2, CV_32F)); }),
            "Assertion 't_mat.cols == 3' failed, error code: 0xce166bf8.");
  EXPECT_EQ(messageOf([] { cvOpticalFlowTracker::transformPoint(1, 2, cv::Mat::eye(2, 3, CV_32F), false); }),
            "Assertion 'matrix_transform.rows == 3' failed, error code: 0xdd30a60f.");

  // Forward mapping of (1, 2): x = 2 * 1 + 5 = 7 and y = 3 * 2 - 4 = 2. Passing true maps the
  // result back, up to float rounding.
  const cv::Mat h = cvOpticalFlowTracker::toHomogeneous((cv::Mat_<float>(2, 3) << 2, 0, 5, 0, 3, -4));
  // Float input comes out as CV_64FC1 with a last row of 0, 0, 1.
  ASSERT_EQ(h.type(), CV_64FC1);
  EXPECT_EQ(h.at<double>(2, 0), 0.0);
  EXPECT_EQ(h.at<double>(2, 2), 1.0);
  const cv::Point2f forward = cvOpticalFlowTracker::transformPoint(1, 2, h, false);
  EXPECT_EQ(forward, cv::Point2f(7, 2));
  const cv::Point2f back = cvOpticalFlowTracker::transformPoint(forward.x, forward.y, h, true);
  EXPECT_NEAR(back.x, 1.0f, 1e-5f);
  EXPECT_NEAR(back.y, 2.0f, 1e-5f);
  // No division by the third element.
  const cv::Mat projective = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 2);
  EXPECT_EQ(cvOpticalFlowTracker::transformPoint(3, 4, projective, false), cv::Point2f(3, 4));
}
