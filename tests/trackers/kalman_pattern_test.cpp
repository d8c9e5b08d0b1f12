/*
 * Tests KalmanPattern, a per-pixel filter over a grey template with a head mask. Each update
 * compares a frame with the pattern and marks pixels beyond the threshold as occluded, for at most
 * maxOccluded frames. It blends the other pixels in with a gain and updates the variance, process
 * noise and error history, unless too few pixels agree, in which case nothing but the occlusion
 * counters changes. The tests trace the first update's numbers, the counter cycle, the refusal,
 * and the assertion messages as the error capture helpers report them.
 */
#include "trackers/kalman_pattern.hpp"

#include <gtest/gtest.h>

#include "support/error_capture.hpp"

using facetrackerscommon::KalmanPattern;
using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

// 4 by 4 single-channel 8-bit frames; fullMask puts every pixel in the head.
cv::Mat filled(int value) { return cv::Mat(4, 4, CV_8UC1, cv::Scalar(value)); }
cv::Mat fullMask() { return cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)); }

// Threshold pinned to minThreshold 10 by a zero factor.
KalmanPattern strictPattern(std::uint8_t maxOccluded, float minInlierFraction) {
  return KalmanPattern(filled(100), fullMask(), 11, maxOccluded, 30, 100, 10, 0, 0.9545f, minInlierFraction);
}

}  // namespace

TEST(KalmanPatternTest, FreshPatternAcceptsEverythingAndAdaptsItsNoise) {
  // Threshold max(255 * 2, 10) = 510 in the first update: nothing is rejected.
  KalmanPattern kalman(filled(100), fullMask(), 11, 3, 30, 100, 10, 2, 0.9545f, 0.5f);
  // Before any update errorLevel is NaN and errorLevelOr255 reports 255 in its place.
  EXPECT_EQ(kalman.errorLevelOr255(), 255.0f);
  EXPECT_TRUE(std::isnan(kalman.errorLevel()));
  bool tooFew = true;
  cv::Mat map;
  // The empty Mat means no external occlusion map. All 16 pixels agree, so tooFew is cleared and
  // the map is all zero.
  kalman.update(filled(255), cv::Mat(), &map, &tooFew);
  EXPECT_FALSE(tooFew);
  EXPECT_EQ(cv::countNonZero(map), 0);
  EXPECT_EQ(kalman.updateCount, 1);
  // K = 60 / 90; P = 30 * 60 / 90; history 155^2 * 0.9545; Q capped at 100.
  EXPECT_NEAR(kalman.pattern.at<float>(2, 3), 100 + 155.0f * 2 / 3, 1e-3);
  EXPECT_NEAR(kalman.variance, 20.0f, 1e-5);
  ASSERT_EQ(kalman.history.size(), 1u);
  EXPECT_NEAR(kalman.history.front(), 155.0f * 155.0f * 0.9545f, 0.05f);
  EXPECT_EQ(kalman.processNoise, 100.0f);
  // patternImage rounds the float value 100 + 155 * 2 / 3, about 203.33, down to 203.
  EXPECT_EQ(kalman.patternImage().at<uchar>(0, 0), 203);
}

TEST(KalmanPatternTest, OccludedPixelIsHeldForMaxOccludedFramesThenUpdated) {
  KalmanPattern kalman = strictPattern(3, 0.1f);
  cv::Mat frame = filled(100);
  // With the factor 0 the threshold is 10, so 250 is rejected while the other 15 pixels match
  // exactly.
  frame.at<uchar>(1, 2) = 250;  // gain clamped to 1.1: |250 - 110| > 10
  // In rounds 1 to 3 the pixel is reported occluded (255), its counter rises, and the pattern
  // stays 100. In round 4 the counter would pass maxOccluded 3, so it is reset, the pixel is
  // reported 0 and blended in.
  for (int round = 1; round <= 4; ++round) {
    cv::Mat map;
    kalman.update(frame, cv::Mat(), &map, nullptr);
    if (round < 4) {
      EXPECT_EQ(kalman.occlusionCounters.at<uchar>(1, 2), round);
      EXPECT_EQ(map.at<uchar>(1, 2), 255);
      EXPECT_EQ(kalman.pattern.at<float>(1, 2), 100.0f);
    } else {
      EXPECT_EQ(kalman.occlusionCounters.at<uchar>(1, 2), 0);
      EXPECT_EQ(map.at<uchar>(1, 2), 0);
      EXPECT_GT(kalman.pattern.at<float>(1, 2), 100.0f);
    }
  }
  // An external occlusion map rejects a pixel that agrees; outside the head
  // mask the output map says 128.
  KalmanPattern masked(filled(100), cv::Mat::zeros(4, 4, CV_8UC1) + cv::Scalar(0), 11, 3, 30, 100, 10, 0, 1, 0);
  masked.headMask(0, 0) = 1;
  cv::Mat external = cv::Mat::zeros(4, 4, CV_8UC1);
  external.at<uchar>(3, 3) = 1;
  cv::Mat map;
  masked.update(filled(100), external, &map, nullptr);
  EXPECT_EQ(map.at<uchar>(3, 3), 128);
  EXPECT_EQ(masked.occlusionCounters.at<uchar>(3, 3), 1);
}

TEST(KalmanPatternTest, TooFewInliersRefusesTheUpdateAndClearsTheCounters) {
  // filled(250) against 100 puts all 16 pixels beyond the threshold 10, below the required
  // fraction 0.5. Pattern, image, update count and history stay as they were, and the occlusion
  // counters are cleared.
  KalmanPattern kalman = strictPattern(3, 0.5f);
  const cv::Mat before = kalman.pattern.clone();
  const cv::Mat image_before = kalman.patternImage().clone();
  bool tooFew = false;
  kalman.update(filled(250), cv::Mat(), nullptr, &tooFew);
  EXPECT_TRUE(tooFew);
  EXPECT_EQ(cv::countNonZero(kalman.occlusionCounters), 0);
  EXPECT_EQ(cv::norm(kalman.pattern, before, cv::NORM_INF), 0.0);
  EXPECT_EQ(kalman.updateCount, 0);
  EXPECT_TRUE(kalman.history.empty());
  EXPECT_EQ(cv::norm(kalman.patternImage(), image_before, cv::NORM_INF), 0.0);
  // With maxOccludedFrames 0 every rejected pixel is updated at once.
  KalmanPattern eager = strictPattern(0, 1.0f);
  // Even with the fraction set to 1.0, tooFew stays false and one update is counted.
  eager.update(filled(250), cv::Mat(), nullptr, &tooFew);
  EXPECT_FALSE(tooFew);
  EXPECT_EQ(eager.updateCount, 1);
}

TEST(KalmanPatternTest, FailuresAreWrapped) {
  struct Case {
    const char* name;
    cv::Mat mask, image, external;
    const char* message;
  };
  // An empty head mask, a 5 by 4 frame, three channels, 16-bit depth, and a float external map
  // each fail an assertion. The assertion text is nested inside a second error, both with code 0.
  const Case cases[] = {
      {"empty mask", cv::Mat::zeros(4, 4, CV_8UC1), filled(100), cv::Mat(),
       "Error 'bjAssertion 'inliers_count + outliers_count > 0' failed, error code: 0x00000000.', error code: "
       "0x00000000."},
      {"size", fullMask(), cv::Mat(5, 4, CV_8UC1, cv::Scalar(1)), cv::Mat(),
       "Error 'bjAssertion 'I.size() == pattern.size()' failed, error code: 0x00000000.', error code: "
       "0x00000000."},
      {"channels", fullMask(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 1, 1)), cv::Mat(),
       "Error 'bjAssertion 'I.channels() == channels' failed, error code: 0x00000000.', error code: 0x00000000."},
      {"depth", fullMask(), cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), cv::Mat(),
       "Error 'bjAssertion 'I.depth() == 0' failed, error code: 0x00000000.', error code: 0x00000000."},
      {"external type", fullMask(), filled(100), cv::Mat(4, 4, CV_32FC1, cv::Scalar(0)),
       "Error 'bjAssertion 'externalOcclusionMap.empty() || externalOcclusionMap.type() == (((0) & ((1 << 3) - 1)) "
       "+ (((1)-1) << 3))' failed, error code: 0x00000000.', error code: 0x00000000."},
  };
  for (const Case& c : cases) {
    // Each case runs update twice, once to read the message and once to read the code.
    KalmanPattern kalman(filled(100), c.mask, 11, 3, 30, 100, 10, 2, 0.9545f, 0.5f);
    EXPECT_EQ(messageOf([&] { kalman.update(c.image, c.external, nullptr, nullptr); }), c.message) << c.name;
    EXPECT_EQ(codeOf([&] { kalman.update(c.image, c.external, nullptr, nullptr); }), 0u) << c.name;
  }
  // An external map of another size is refused before any pixel is read.
  KalmanPattern kalman(filled(100), fullMask(), 11, 3, 30, 100, 10, 2, 0.9545f, 0.5f);
  // Only the code, 0, is checked here.
  EXPECT_EQ(codeOf([&] { kalman.update(filled(100), cv::Mat::zeros(2, 2, CV_8UC1), nullptr, nullptr); }), 0u);
}
