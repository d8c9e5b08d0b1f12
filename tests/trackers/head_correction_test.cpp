/*
 * Tests correctByLandmarks, which moves a head transform a quarter of the way toward the placement
 * its landmarks imply, but only when they agree with the head in size and position. landmarksOf
 * maps five reference points through a rectangle's transform and shifts them in pixels. headOf
 * builds the head for the same rectangle after shrinkToFace, so unshifted landmarks agree with it.
 */
#include "trackers/head_correction.hpp"

#include <gtest/gtest.h>

#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"

using namespace facetrackerscommon;

namespace {

const std::vector<cv::Point2f> kReference = {{0.3f, 0.4f}, {0.7f, 0.4f}, {0.5f, 0.6f}, {0.35f, 0.8f}, {0.65f, 0.8f}};

std::vector<cv::Point3f> landmarksOf(const cv::Rect& detector_rect, cv::Point2f shift = {0, 0}) {
  std::vector<cv::Point3f> out;
  for (const cv::Point2f& p : headToImage(transformFromRect(detector_rect), kReference))
    out.emplace_back(p.x + shift.x, p.y + shift.y, 0.0f);
  return out;
}

FaceHead headOf(const cv::Rect& detector_rect) {
  cv::Mat t = transformFromRect(detector_rect);
  shrinkToFace(t, 0);
  return FaceHead(3, t, cv::Mat(), {});
}

double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

}  // namespace

TEST(HeadCorrectionTest, BlendsAQuarterTowardAgreeingLandmarks) {
  const cv::Rect rect(100, 100, 100, 100);
  FaceHead head = headOf(rect);
  const cv::Mat start = head.transform.clone();
  correctByLandmarks(head, landmarksOf(rect), kReference, false, nullptr);
  // Agreeing landmarks leave the transform within 1e-3 of where it was.
  EXPECT_LT(maxDifference(head.transform, start), 1e-3);

  // A (2, 1) px shift moves the head by a quarter of that: (0.5, 0.25).
  correctByLandmarks(head, landmarksOf(rect, {2, 1}), kReference, false, nullptr);
  cv::Mat expected = start.clone();
  shiftTransform(expected, 0.5f, 0.25f);
  EXPECT_LT(maxDifference(head.transform, expected), 1e-3);
}

TEST(HeadCorrectionTest, DisagreeingLandmarksAreIgnored) {
  FaceHead head = headOf(cv::Rect(100, 100, 100, 100));
  const cv::Mat start = head.transform.clone();
  // 6 % larger about the same centre: the width test (5.1 %) refuses it.
  correctByLandmarks(head, landmarksOf(cv::Rect(97, 97, 106, 106)), kReference, false, nullptr);
  EXPECT_EQ(maxDifference(head.transform, start), 0.0);
  // Too far: more than a tenth of the mean size.
  correctByLandmarks(head, landmarksOf(cv::Rect(100, 100, 100, 100), {12, 0}), kReference, false, nullptr);
  EXPECT_EQ(maxDifference(head.transform, start), 0.0);
  // Unequal lists: the fit's own error, head unchanged.
  try {
    // Five landmarks against one reference point: the estimator throws before the head is touched.
    correctByLandmarks(head, landmarksOf(cv::Rect(100, 100, 100, 100)), {{0.5f, 0.5f}}, false, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "M_estimator got wrong points set");
  }
  EXPECT_EQ(maxDifference(head.transform, start), 0.0);
}

TEST(HeadCorrectionTest, UndoLastMotionComparesAtThePreviousPosition) {
  const cv::Rect rect(100, 100, 100, 100);
  const cv::Mat shift = (cv::Mat_<float>(3, 3) << 1, 0, 4, 0, 1, 0, 0, 0, 1);
  for (const bool undo : {true, false}) {
    FaceHead head = headOf(rect);
    // The head is moved 4 px right and that move is stored as lastMotion; the landmarks still sit
    // at the old place.
    applyMotion(head.transform, shift);
    head.lastMotion = shift.clone();
    const cv::Mat moved = head.transform.clone();
    cv::Mat debug = cv::Mat::zeros(300, 300, CV_8UC3);
    correctByLandmarks(head, landmarksOf(rect), kReference, undo, &debug);
    cv::Mat expected = moved.clone();
    // Undone: the landmarks agree with the previous position, nothing to
    // correct. Otherwise the head is pulled a quarter of the 4 pixels back.
    if (!undo) shiftTransform(expected, -1.0f, 0.0f);
    EXPECT_LT(maxDifference(head.transform, expected), 1e-3) << undo;
    // The debug canvas is drawn on in both modes.
    EXPECT_GT(cv::countNonZero(debug.reshape(1)), 0);
  }
}
