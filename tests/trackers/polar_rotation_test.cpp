#include "trackers/polar_rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

const char* const kPairMessage =
    "Assertion 'cn > 0 && n > 1 && to.rows == m && to.cols == n && to.channels() == cn && "
    "from.depth() == 5 && to.depth() == 5' failed, error code: 0x00000000.";

// Two rows, n bins, three channels of distinct values.
cv::Mat makePattern(int n) {
  cv::Mat p(2, n, CV_32FC3);
  for (int r = 0; r < p.rows; ++r)
    for (int k = 0; k < n; ++k)
      p.at<cv::Vec3f>(r, k) = cv::Vec3f(static_cast<float>(10 * k + r), static_cast<float>((7 * k) % 5),
                                        static_cast<float>(100 - 3 * k * k % 17));
  return p;
}

// to[k + shift] = from[k], cyclically.
cv::Mat turned(const cv::Mat& from, int shift) {
  cv::Mat to(from.size(), from.type());
  const int n = from.cols;
  for (int r = 0; r < from.rows; ++r)
    for (int k = 0; k < n; ++k) to.at<cv::Vec3f>(r, ((k + shift) % n + n) % n) = from.at<cv::Vec3f>(r, k);
  return to;
}

}  // namespace

TEST(PolarRotationTest, CoarseMatchFindsWholeBinTurns) {
  const int n = 16;
  const cv::Mat from = makePattern(n);
  const cv::Vec2f same = matchRotationCoarse(from, from);
  EXPECT_EQ(same[0], 0.0f);
  EXPECT_EQ(same[1], 0.0f);
  struct Case {
    int shift;
    double angle;
  };
  for (const Case c : {Case{1, 2 * CV_PI / n}, Case{2, 4 * CV_PI / n}, Case{-1, 2 * CV_PI * (n - 1) / n},
                       Case{-2, 2 * CV_PI * (n - 2) / n}}) {
    const cv::Vec2f r = matchRotationCoarse(from, turned(from, c.shift));
    EXPECT_NEAR(r[0], c.angle, 1e-5) << c.shift;
    EXPECT_EQ(r[1], 0.0f) << c.shift;
  }
}

TEST(PolarRotationTest, CoarseCostSumsTheSmallestThreeQuartersPerRow) {
  // Per row floor(3 * n / 4) + 1 differences count: with 8
  // bins 7 of them, so a single outlier bin is ignored. Every shift costs the
  // same here, so the first one tried (-2 bins) wins.
  cv::Mat from(1, 8, CV_32FC1, cv::Scalar(0)), to(1, 8, CV_32FC1, cv::Scalar(0));
  to.at<float>(0, 3) = 50.0f;
  to.at<float>(0, 5) = 2.0f;
  const cv::Vec2f r = matchRotationCoarse(from, to);
  EXPECT_NEAR(r[0], 2 * CV_PI * 6 / 8, 1e-6);
  EXPECT_EQ(r[1], 2.0f);
}

TEST(PolarRotationTest, PatternPairChecks) {
  const cv::Mat from = makePattern(8);
  const cv::Mat otherRows = makePattern(8).rowRange(0, 1).clone();
  cv::Mat asDouble;
  from.convertTo(asDouble, CV_64F);
  cv::Mat oneBin(2, 1, CV_32FC3, cv::Scalar::all(0));
  for (const cv::Mat* to : {&otherRows, static_cast<const cv::Mat*>(&asDouble)}) {
    EXPECT_EQ(messageOf([&] { matchRotationCoarse(from, *to); }), kPairMessage);
    EXPECT_EQ(messageOf([&] { refineRotation(from, *to, 0.0f); }), kPairMessage);
  }
  EXPECT_EQ(messageOf([&] { matchRotationCoarse(oneBin, oneBin); }), kPairMessage);
  EXPECT_EQ(codeOf([&] { refineRotation(oneBin, oneBin, 0.0f); }), 0u);
}

TEST(PolarRotationTest, RefineKeepsAnExactMatchAndReportsNoImprovement) {
  const cv::Mat from = makePattern(12);
  const cv::Vec2f same = refineRotation(from, from, 0.0f);
  EXPECT_EQ(same[0], 0.0f);
  EXPECT_EQ(same[1], 0.0f);
  const cv::Mat to = turned(from, 1);
  const cv::Vec2f one = refineRotation(from, to, static_cast<float>(2 * CV_PI / 12));
  EXPECT_NEAR(one[0], 2 * CV_PI / 12, 1e-5);
  EXPECT_EQ(one[1], 0.0f);
  // A start that is not a number never improves on the initial cost.
  const cv::Vec2f none = refineRotation(from, to, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(none[0], 0.0f);
  EXPECT_EQ(none[1], 1e9f);
}

TEST(PolarRotationTest, PolarPatternBinsAndRings) {
  // A single bright pixel straight left of the centre (angle pi) lands in bin 0.
  cv::Mat image(21, 21, CV_8UC1, cv::Scalar(0));
  image.at<uchar>(10, 7) = 200;
  const cv::Mat p = polarPattern(image, cv::Point2f(10, 10), 8, 2, 1, 0.0f, 4.0f);
  ASSERT_EQ(p.size(), cv::Size(8, 2));
  ASSERT_EQ(p.type(), CV_32FC1);
  for (int ring = 0; ring < 2; ++ring)
    for (int bin = 0; bin < 8; ++bin)
      EXPECT_EQ(p.at<float>(ring, bin) > 0, ring == 1 && bin == 0) << ring << " " << bin;
  // Smoothing over the whole circle gives every bin of a ring the ring's mean.
  cv::Mat flat(21, 21, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat q = polarPattern(flat, cv::Point2f(10, 10), 6, 1, 6, 1.0f, 5.0f);
  ASSERT_EQ(q.type(), CV_32FC3);
  for (int bin = 0; bin < 6; ++bin) EXPECT_EQ(q.at<cv::Vec3f>(0, bin), cv::Vec3f(10, 20, 30));
}

TEST(PolarRotationTest, PolarPatternUsesParentPixelsAndLeavesEmptyCellsZero) {
  cv::Mat parent(30, 30, CV_8UC1, cv::Scalar(0));
  parent.at<uchar>(15, 7) = 90;  // left of the region, inside the parent
  const cv::Mat region = parent(cv::Rect(10, 10, 10, 10));
  const cv::Mat p = polarPattern(region, cv::Point2f(0, 5), 4, 1, 1, 0.0f, 4.0f);
  EXPECT_GT(p.at<float>(0, 0), 0.0f);
  // A centre at the corner of a plain image: the cells outside hold 0.
  cv::Mat image(10, 10, CV_8UC1, cv::Scalar(50));
  const cv::Mat c = polarPattern(image, cv::Point2f(0, 0), 4, 1, 1, 1.0f, 4.0f);
  EXPECT_EQ(c.at<float>(0, 0), 0.0f);
  EXPECT_EQ(c.at<float>(0, 2), 50.0f);
  EXPECT_EQ(codeOf([&] { polarPattern(image, cv::Point2f(5, 5), 4, 1, 5, 1.0f, 4.0f); }), 0u);
}

TEST(PolarRotationTest, IntensityCentroidPointsToTheBrightSide) {
  cv::Mat image(41, 41, CV_8UC3, cv::Scalar::all(10));
  image.colRange(21, 41).setTo(cv::Scalar::all(200));
  const cv::Vec2f right = intensityCentroidDirection(image, 15, cv::Point2f(20.4f, 20.0f));
  EXPECT_GT(right[0], 0.9f);
  cv::Mat below(41, 41, CV_8UC1, cv::Scalar(10));
  below.rowRange(21, 41).setTo(cv::Scalar(200));
  const cv::Vec2f down = intensityCentroidDirection(below, 15, cv::Point2f(20, 20));
  EXPECT_GT(down[1], 0.5f);
  cv::Mat floats(41, 41, CV_32FC1, cv::Scalar(0));
  EXPECT_EQ(messageOf([&] { intensityCentroidDirection(floats, 5, cv::Point2f(20, 20)); }),
            "Assertion 'image.depth() == 0' failed, error code: 0x00000000.");
  // A disc reaching past the image, or a point that is not a number, is refused.
  EXPECT_EQ(codeOf([&] { intensityCentroidDirection(image, 15, cv::Point2f(3, 20)); }), 0u);
  EXPECT_EQ(codeOf([&] {
              intensityCentroidDirection(image, 5, cv::Point2f(std::numeric_limits<float>::quiet_NaN(), 20));
            }),
            0u);
}
