#include "estimators/liveness_algorithm.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/error_capture.hpp"
#include "support/tracked_face.hpp"

using lumivex_test::codeOf;
using lumivex_test::eyeKeyPoints;
using lumivex_test::faceTexture;
using lumivex_test::messageOf;
using zorb::lumivex::LivenessAlgorithm;
using zorb::lumivex::LivenessFrame;

namespace {

// A 160 x 120 face whose eye centres are 45 px apart at (57.5, 60) and
// (102.5, 60): the alignment is a shift by (-30, -30).
const cv::Point2d kLeft(57.5, 60), kRight(102.5, 60);

imaget::ImagePtr imageOf(const cv::Mat& gray) { return imaget::makeImageFromMat(gray, false, false); }

// The texture with both eye regions (29 x 21 around the eye centres) moved
// down by `shift` pixels.
cv::Mat blinked(const cv::Mat& base, int shift) {
  cv::Mat out = base.clone();
  for (const cv::Point2d& e : {kLeft, kRight}) {
    const cv::Rect area(int(e.x) - 14, int(e.y) - 10, 29, 21);
    base(area - cv::Point(0, shift)).copyTo(out(area));
  }
  return out;
}

}  // namespace

TEST(LivenessAlgorithmTest, AlignmentPutsTheEyesOnTheirTargets) {
  const cv::Mat base = faceTexture(120, 160, 7);
  const LivenessFrame f = zorb::lumivex::alignFace(imageOf(base), eyeKeyPoints(kLeft, kRight, {{80, 90}}));
  ASSERT_EQ(f.image.size(), cv::Size(100, 60));
  ASSERT_EQ(f.image.type(), CV_8UC1);
  // A pure shift by whole pixels: the aligned image is the crop.
  EXPECT_EQ(cv::norm(f.image, base(cv::Rect(30, 30, 100, 60)), cv::NORM_INF), 0.0);
  EXPECT_NEAR(f.keypoints.getPoint(0).x, 20.0, 1e-3);
  EXPECT_NEAR(f.keypoints.getPoint(7).x, 80.0, 1e-3);
  EXPECT_NEAR(f.keypoints.getPoint(11).y, 30.0, 1e-3);
  EXPECT_NEAR(f.keypoints.points.back().x, 50.0, 1e-3);
  EXPECT_NEAR(f.keypoints.points.back().y, 60.0, 1e-3);
  EXPECT_EQ(f.keypoints.points.back().feature, -1);

  EXPECT_EQ(messageOf([&] { zorb::lumivex::alignFace(nullptr, eyeKeyPoints(kLeft, kRight)); }),
            "Assertion 'image' failed, error code: 0xffe2a9f8.");
  // A set without the eye corners fails in the key point lookup.
  nyx::fitter::NyxKeyPoints no_corners;
  no_corners.setPoints({{10, 50, 60}, {11, 95, 60}});
  EXPECT_EQ(codeOf([&] { zorb::lumivex::alignFace(imageOf(base), no_corners); }), 0xf8e44365u);
}

TEST(LivenessAlgorithmTest, EyesCloserThan45PixelsResetThePair) {
  const cv::Mat base = faceTexture(120, 160, 8);
  LivenessAlgorithm a;
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  EXPECT_TRUE(a.hasPrevious());
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(0, 0));
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(1, 0));
  // 44 px apart: no aligned face, the pair starts over.
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight - cv::Point2d(1, 0)));
  EXPECT_FALSE(a.hasPrevious());
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(1, 0));
  // Landmarks that are not numbers give no aligned face either.
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, cv::Point2d(NAN, 60)));
  EXPECT_FALSE(a.hasPrevious());
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  EXPECT_TRUE(a.hasPrevious());
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(1, 0));
  EXPECT_EQ(messageOf([&] { a.computeFrameFeatures(nullptr, eyeKeyPoints(kLeft, kRight)); }),
            "Assertion 'image' failed, error code: 0xcb5d4102.");
}

TEST(LivenessAlgorithmTest, AStaticFaceCountsPairsAndNoEvents) {
  const cv::Mat base = faceTexture(120, 160, 9);
  LivenessAlgorithm a;
  for (int i = 0; i < 8; ++i) a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(7, 0));
  // Seven pairs, no event: the window keeps the last six values, all zero.
  ASSERT_EQ(a.motionWindow().size(), 6u);
  for (float v : a.motionWindow()) EXPECT_NEAR(v, 0.0f, 1e-3f);
}

TEST(LivenessAlgorithmTest, WholeFaceMotionIsRemovedAndEyeMotionCounts) {
  const cv::Mat base = faceTexture(120, 160, 10);
  LivenessAlgorithm a;
  // The whole face moves by 1.5 px with its landmarks: aligned frames stay
  // alike and nothing counts.
  cv::Mat moved;
  cv::warpAffine(base, moved, cv::Matx23d(1, 0, 1.5, 0, 1, 0), base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  a.computeFrameFeatures(imageOf(moved), eyeKeyPoints(kLeft + cv::Point2d(1.5, 0), kRight + cv::Point2d(1.5, 0)));
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(1, 0));
  // The eyes move down by 2 px against a still face: one event, window
  // emptied.
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  a.computeFrameFeatures(imageOf(blinked(base, 2)), eyeKeyPoints(kLeft, kRight));
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(3, 1));
  EXPECT_TRUE(a.motionWindow().empty());
  EXPECT_TRUE(a.hasPrevious());
}

TEST(LivenessAlgorithmTest, TooMuchResidualMotionResetsThePair) {
  const cv::Mat base = faceTexture(120, 160, 11);
  LivenessAlgorithm a;
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  // The lower part of the face slides sideways by 6 px, more than 45 / 12.
  cv::Mat slid = base.clone();
  base(cv::Rect(0, 66, 150, 54)).copyTo(slid(cv::Rect(6, 66, 150, 54)));
  a.computeFrameFeatures(imageOf(slid), eyeKeyPoints(kLeft, kRight));
  EXPECT_FALSE(a.hasPrevious());
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(0, 0));
  // The next frame only becomes the new previous frame.
  a.computeFrameFeatures(imageOf(base), eyeKeyPoints(kLeft, kRight));
  EXPECT_TRUE(a.hasPrevious());
  EXPECT_EQ(a.getFrameCounts(), std::make_pair(0, 0));
}

TEST(LivenessAlgorithmTest, PairChecksAndGlobalMotion) {
  LivenessFrame empty, small{cv::Mat(60, 100, CV_8UC1, cv::Scalar(0)), {}}, other{cv::Mat(50, 100, CV_8UC1), {}};
  EXPECT_EQ(messageOf([&] { zorb::lumivex::computeFramePairFlow(empty, small); }),
            "Assertion '!data1.image.empty()' failed, error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] { zorb::lumivex::computeFramePairFlow(small, empty); }),
            "Assertion '!data2.image.empty()' failed, error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] { zorb::lumivex::computeFramePairFlow(small, other); }),
            "Assertion 'data1.image.size() == data2.image.size()' failed, error code: 0x00000000.");
  // A flow that is one homography leaves no residual.
  cv::Mat flow(60, 100, CV_32FC2);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x) flow.at<cv::Vec2f>(y, x) = cv::Vec2f(0.02f * x + 1.0f, -0.01f * y + 0.5f);
  const cv::Mat residual = zorb::lumivex::removeGlobalMotion(flow);
  ASSERT_EQ(residual.type(), CV_32FC2);
  ASSERT_EQ(residual.size(), flow.size());
  EXPECT_LT(cv::norm(residual, cv::NORM_INF), 1e-3);
}
