/*
 * Tests FaceHead, which holds an id, a 3 x 3 float transform, tracked points in head coordinates,
 * the last frame-to-frame motion and an optional Kalman pattern. trackWithPoints estimates motion
 * from matched point lists of two frames and flags the points that fit. On success it applies the
 * motion to the transform and stores it in lastMotion; a rejected step changes neither. Copies
 * share lastMotion and kalman but own their transform. reset replaces the transform and drops
 * points and kalman while keeping the id.
 */
#include "trackers/face_head.hpp"

#include <gtest/gtest.h>

#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"

using namespace facetrackerscommon;

namespace {

// Five image points inside the 100 x 100 head rectangle at (100, 100).
const std::vector<cv::Point2f> kFirst = {{150, 150}, {130, 140}, {170, 140}, {140, 170}, {160, 165}};

std::vector<cv::Point2f> shifted(const std::vector<cv::Point2f>& points, float dx, float dy) {
  std::vector<cv::Point2f> out;
  for (const cv::Point2f& p : points) out.emplace_back(p.x + dx, p.y + dy);
  return out;
}

FaceHead headOver(const std::vector<cv::Point2f>& image_points) {
  // The rectangle's top-left corner becomes the transform's translation, 100 on both axes.
  const cv::Mat transform = transformFromRect(cv::Rect(100, 100, 100, 100));
  // Points are stored in head coordinates, so moving the transform along with the motion keeps
  // them fixed.
  return FaceHead(7, transform, cv::Mat(), imageToHead(transform, image_points));
}

}  // namespace

TEST(FaceHeadTest, ConstructionCopyAndReset) {
  FaceHead head = headOver(kFirst);
  EXPECT_EQ(cv::norm(head.lastMotion, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 0.0);
  EXPECT_EQ(head.untrackedFrames, 0);
  EXPECT_TRUE(head.histogramUnlearned);
  head.kalman = cv::makePtr<KalmanPattern>(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), cv::Mat(4, 4, CV_8UC1,
                                                                                           cv::Scalar(1)),
                                           11, 3, 30, 100, 10, 2, 0.9545f, 0.5f);
  const FaceHead copy(head);
  // Copying shares the lastMotion buffer and the kalman pointer, but the differing transform data
  // pointers show the transform is copied deeply.
  EXPECT_EQ(copy.lastMotion.data, head.lastMotion.data);
  EXPECT_EQ(copy.kalman.get(), head.kalman.get());
  EXPECT_NE(copy.transform.data, head.transform.data);
  // getTransform hands out a copy, so writing into it leaves the head's translation at 100.
  cv::Mat got = head.getTransform();
  got.at<float>(0, 2) = -1;
  EXPECT_EQ(head.transform.at<float>(0, 2), 100.0f);

  head.reset(transformFromRect(cv::Rect(10, 20, 30, 40)));
  EXPECT_EQ(head.getId(), 7);
  EXPECT_TRUE(head.points.empty());
  EXPECT_TRUE(head.kalman.empty());
  EXPECT_EQ(head.getTransform().at<float>(1, 2), 20.0f);
  // The copy keeps its own points after the original is reset.
  EXPECT_EQ(copy.points.size(), kFirst.size());
}

TEST(FaceHeadTest, PointStepMovesTheHeadAndKeepsPointsAttached) {
  FaceHead head = headOver(kFirst);
  const std::vector<cv::Point2f> before = head.points;
  std::vector<bool> good;
  cv::Mat debug = cv::Mat::zeros(300, 300, CV_8UC3);
  // A pure translation of (3, -2): all five points agree, so the step is accepted.
  ASSERT_TRUE(head.trackWithPoints(kFirst, shifted(kFirst, 3, -2), &debug, &good));
  EXPECT_EQ(good, std::vector<bool>(5, true));
  // The translation adds to the transform: 100 + 3 = 103 and 100 - 2 = 98.
  EXPECT_NEAR(head.transform.at<float>(0, 2), 103.0f, 1e-3);
  EXPECT_NEAR(head.transform.at<float>(1, 2), 98.0f, 1e-3);
  EXPECT_NEAR(head.lastMotion.at<float>(0, 2), 3.0f, 1e-3);
  EXPECT_NEAR(head.lastMotion.at<float>(1, 2), -2.0f, 1e-3);
  EXPECT_NEAR(head.lastMotion.at<float>(0, 0), 1.0f, 1e-5);
  ASSERT_EQ(head.points.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_LT(cv::norm(head.points[i] - before[i]), 1e-4) << i;
  // The step draws into the debug image.
  EXPECT_GT(cv::countNonZero(debug.reshape(1)), 0);
}

TEST(FaceHeadTest, RejectedStepLeavesTheHeadButReportsTheFlags) {
  FaceHead head = headOver(kFirst);
  const cv::Mat transform = head.transform.clone();
  std::vector<cv::Point2f> second = shifted(kFirst, 3, -2);
  // Moving one point 50 pixels further makes it an outlier, and the whole step is refused. good
  // still reports which points fitted.
  second[2].x += 50;
  std::vector<bool> good;
  EXPECT_FALSE(head.trackWithPoints(kFirst, second, nullptr, &good));
  ASSERT_EQ(good.size(), 5u);
  EXPECT_FALSE(good[2]);
  EXPECT_EQ(cv::norm(head.transform, transform, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(head.lastMotion, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 0.0);

  // In both pairs at least one vector differs in size from the head's five points, and both raise
  // the same runtime_error.
  for (const auto& lists : {std::make_pair(std::vector<cv::Point2f>(4), std::vector<cv::Point2f>(4)),
                            std::make_pair(std::vector<cv::Point2f>(6), std::vector<cv::Point2f>(5))}) {
    try {
      head.trackWithPoints(lists.first, lists.second, nullptr, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "FaceHead::trackWithPoints got wrong sizes of points vectors");
    }
  }
}
