/*
 * Checks FAST corner scoring and suppression, and the gathering of feature points for a FaceHead,
 * where the head's own points come first, mapped into the image, followed by new corners spread
 * inside the head ellipse. textured makes reproducible blurred noise stretched to the full 0..255
 * range. head wraps a fixed 120 × 140 rectangle around the given head-space points.
 */
#include "trackers/feature_points.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"

using namespace facetrackerscommon;

namespace {

cv::Mat textured(int rows, int cols) {
  cv::Mat noise(rows, cols, CV_8UC1);
  cv::RNG rng(11);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.2);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  return noise;
}

FaceHead head(const std::vector<cv::Point2f>& points) {
  return FaceHead(1, transformFromRect(cv::Rect(60, 50, 120, 140)), cv::Mat(), points);
}

}  // namespace

TEST(FastCornersTest, ScoreIsCappedAndEqualCapsSuppressEachOther) {
  struct Case {
    int centre, background, corners;
    float score;
  };
  // One bright pixel on a flat background is a corner of the contrast minus 1,
  // capped at 126.
  for (const Case c : {Case{250, 50, 1, 126}, Case{177, 50, 1, 126}, Case{150, 50, 1, 99}, Case{52, 50, 0, 0}}) {
    cv::Mat img(9, 9, CV_8UC1, cv::Scalar(c.background));
    img.at<uchar>(4, 4) = static_cast<uchar>(c.centre);
    const std::vector<cv::KeyPoint> keys = detectFastCorners(img, 5);
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(c.corners)) << c.centre;
    if (c.corners) {
      EXPECT_EQ(keys[0].pt, cv::Point2f(4, 4));
      EXPECT_EQ(keys[0].response, c.score) << c.centre;
    }
  }
  // Two equal 250 pixels side by side cancel each other, so neither is reported.
  cv::Mat pair(9, 10, CV_8UC1, cv::Scalar(50));
  pair.at<uchar>(4, 4) = pair.at<uchar>(4, 5) = 250;
  EXPECT_TRUE(detectFastCorners(pair, 5).empty());
  // Unequal neighbours: the stronger one stays.
  pair.at<uchar>(4, 5) = 120;
  const std::vector<cv::KeyPoint> keys = detectFastCorners(pair, 5);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].pt, cv::Point2f(4, 4));
}

TEST(FeaturePointsTest, UniformFrameGivesNothingAndOwnPointsComeFirst) {
  std::vector<cv::Point2f> points;
  getFeatures(head({}), cv::Mat(240, 240, CV_8UC1, cv::Scalar(90)), points);
  EXPECT_TRUE(points.empty());

  // 25 points 0.11 apart inside the ellipse: exactly these come back.
  std::vector<cv::Point2f> own;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) own.emplace_back(0.28f + 0.11f * i, 0.28f + 0.11f * j);
  const FaceHead full = head(own);
  getFeatures(full, textured(240, 240), points);
  ASSERT_EQ(points.size(), 25u);
  std::vector<cv::Point2f> expected = headToImage(full.transform, own);
  // Order is not checked; each expected point needs a match within 1e-3 px.
  for (const cv::Point2f& e : expected) {
    bool found = false;
    for (const cv::Point2f& p : points) found = found || cv::norm(p - e) < 1e-3;
    EXPECT_TRUE(found) << e;
  }
}

TEST(FeaturePointsTest, NewCornersAreSpreadInsideTheHeadEllipse) {
  const FaceHead h = head({{0.5f, 0.5f}});
  std::vector<cv::Point2f> points;
  getFeatures(h, textured(240, 240), points);
  // With one own point at the centre, between 6 and 25 points come back, and the first is that
  // point.
  ASSERT_GT(points.size(), 5u);
  ASSERT_LE(points.size(), 25u);
  EXPECT_LT(cv::norm(points[0] - headToImage(h.transform, {{0.5f, 0.5f}})[0]), 1e-3);
  const std::vector<cv::Point2f> in_head = imageToHead(h.transform, points);
  const std::vector<bool> inside = insideHeadEllipse(in_head);
  for (std::size_t i = 0; i < in_head.size(); ++i) {
    EXPECT_TRUE(inside[i]) << in_head[i];
    // No two points lie closer than 0.105 head units.
    for (std::size_t j = i + 1; j < in_head.size(); ++j) EXPECT_GE(cv::norm(in_head[i] - in_head[j]), 0.105 - 1e-6);
  }
  // A head entirely right of the frame is searched in its last column only.
  const cv::Mat off = transformFromRect(cv::Rect(400, 50, 120, 140));
  EXPECT_TRUE(detectFeatures(textured(240, 240), off, 5).empty());
}
