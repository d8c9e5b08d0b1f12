/*
 * Tests the trackers behind active liveness checks: headDirection and isNearFrontal,
 * RotationChecker for head turns, ThresholdTracker for rising values and BlinkCounter for blinks.
 * Each tracker is armed with start() and then fed one frame at a time through update(). update()
 * returns a state (0 failed, 1 in progress, 2 passed, as the cases show) and a progress value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "estimators/blink_counter.hpp"
#include "estimators/head_rotation.hpp"
#include "estimators/threshold_tracker.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using zorb::lumivex::BlinkCounter;
using zorb::lumivex::headDirection;
using zorb::lumivex::isNearFrontal;
using zorb::lumivex::RotationChecker;
using zorb::lumivex::ThresholdTracker;

TEST(HeadRotationTest, DirectionAndNearFrontal) {
  // The direction is a unit vector with (0, 0, −1) facing the camera; yaw 90 turns it to +x and
  // pitch 90 to −y.
  const auto frontal = headDirection(0, 0, 0);
  EXPECT_EQ(frontal[0], 0.0f);
  EXPECT_EQ(frontal[1], 0.0f);
  EXPECT_EQ(frontal[2], -1.0f);
  const auto left = headDirection(90, 0, 0);
  EXPECT_NEAR(left[0], 1.0f, 1e-6f);
  EXPECT_NEAR(left[2], 0.0f, 1e-6f);
  const auto up = headDirection(0, 90, 0);
  EXPECT_NEAR(up[1], -1.0f, 1e-6f);
  struct Case {
    float yaw, pitch, roll;
    bool near;
  };
  // The near-frontal limit lies between 10 and 12 degrees of yaw or pitch, while roll, even at 80,
  // is ignored.
  for (const Case& c : {Case{10, 0, 0, true}, Case{12, 0, 0, false}, Case{-10, 0, 0, true}, Case{0, 10, 0, true},
                        Case{0, -12, 0, false}, Case{0, 0, 80, true}}) {
    EXPECT_EQ(isNearFrontal(c.yaw, c.pitch, c.roll), c.near) << c.yaw << " " << c.pitch << " " << c.roll;
  }
}

TEST(HeadRotationTest, TurnFromFrontalToYaw40) {
  struct Step {
    float yaw, pitch;
    int state;
    float progress;
  };
  // Progress is the share of the turn made from the pose of the first update: 20 of 40 gives 0.5,
  // 30 gives 0.75, and 41 passes. Pitch 25 strays past the reject angle and −45 turns the wrong
  // way, so both fail. The last run starts at −10, so 15 is 25 of 50 degrees, 0.5.
  const std::vector<std::vector<Step>> runs = {
      {{0, 0, 1, 0.0f}, {20, 0, 1, 0.5f}, {30, 0, 1, 0.75f}, {41, 0, 2, 1.0f}},
      {{0, 0, 1, 0.0f}, {20, 25, 0, 0.0f}},
      {{0, 0, 1, 0.0f}, {-45, 0, 0, 0.0f}},
      {{-10, 0, 1, 0.0f}, {15, 0, 1, 0.5f}},  // backward start, near frontal: kept
  };
  for (const auto& run : runs) {
    RotationChecker checker(0, 0);
    // Zero constructor arguments give a reject angle of 20° (0.349 rad) and an allowed angle of 7°
    // (0.122 rad).
    EXPECT_FLOAT_EQ(checker.rejectAngle(), 0.34906584f);
    EXPECT_FLOAT_EQ(checker.allowedAngle(), 0.12217305f);
    // From a frontal pose to yaw 40, so the total angle is 40 degrees.
    checker.start(0, 0, 0, 40, 0, 0);
    EXPECT_NEAR(checker.totalAngle(), 40 * M_PI / 180, 1e-5);
    for (const Step& s : run) {
      const auto r = checker.update(s.yaw, s.pitch, 0);
      EXPECT_EQ(r.first, s.state) << s.yaw << " " << s.pitch;
      EXPECT_NEAR(r.second, s.progress, 1e-4f) << s.yaw << " " << s.pitch;
    }
  }
  RotationChecker wide(30, 10);
  EXPECT_FLOAT_EQ(wide.rejectAngle(), static_cast<float>(30 * M_PI / 180));
  wide.start(0, 0, 0, 40, 0, 0);
  wide.update(0, 0, 0);
  // With the reject angle at 30°, the same 25° pitch no longer fails.
  EXPECT_EQ(wide.update(20, 25, 0).first, 1);  // within the wider reject angle
}

TEST(HeadRotationTest, DegenerateTurnNeverPasses) {
  RotationChecker checker(0, 0);
  // Start and target coincide, giving a total angle of 0.
  checker.start(20, 0, 0, 20, 0, 0);
  for (float yaw : {20.0f, 25.0f, 60.0f, 0.0f}) {
    const auto r = checker.update(yaw, 0, 0);
    EXPECT_NE(r.first, 2);
    EXPECT_FALSE(std::isnan(r.second));
  }
}

TEST(ThresholdTrackerTest, RiseAboveLowestValue) {
  ThresholdTracker tracker;
  // Limit of 50 frames and threshold 0.9; progress is measured against the lowest value seen and
  // can go negative, as 0.5 after a low of 0.1 shows.
  tracker.start(50, 0.9f);
  const std::vector<std::pair<float, std::pair<int, float>>> steps = {
      {0.3f, {1, 0.0f}}, {0.1f, {1, 0.0f}}, {0.5f, {1, -0.4444444f}}, {1.05f, {2, 1.0f}}};
  for (const auto& s : steps) {
    const auto r = tracker.update(s.first);
    EXPECT_EQ(r.first, s.second.first) << s.first;
    EXPECT_NEAR(r.second, s.second.second, 1e-6f) << s.first;
  }
  tracker.start(3, 0.5f);
  EXPECT_EQ(tracker.update(0.2f).first, 1);
  EXPECT_EQ(tracker.update(0.3f).first, 1);
  EXPECT_EQ(tracker.update(0.3f).first, 1);
  // With a limit of 3, the fourth update fails with progress 0.
  EXPECT_EQ(tracker.update(0.3f), std::make_pair(0, 0.0f));  // fourth update beyond the limit
}

TEST(BlinkCounterTest, CountsBlinks) {
  BlinkCounter counter;
  // update before start is refused with a coded assertion.
  EXPECT_EQ(codeOf([&] { counter.update(0.5f, 0.5f); }), 0xaa702d21u);
  EXPECT_EQ(messageOf([&] { counter.update(0.5f, 0.5f); }), "Assertion failed, error code: 0xaa702d21.");
  counter.start(2, 0.3f);
  // A blink counts when the eyes close after an open frame. The first 0.1 only marks closed, 0.6
  // opens, and 0.2 makes one blink of two (0.5). A −1 reading changes nothing, and 0.7 then 0.3
  // completes the second blink.
  const std::vector<std::pair<float, std::pair<int, float>>> steps = {
      {0.1f, {1, 0.0f}}, {0.6f, {1, 0.0f}}, {0.2f, {1, 0.5f}}, {-1.0f, {1, 0.5f}}, {0.7f, {1, 0.5f}},
      {0.3f, {2, 1.0f}}};
  for (const auto& s : steps) {
    // Each entry feeds two readings 0.05 either side of its value; the −1 entry feeds −1 and 0.9.
    const auto r = s.first == -1.0f ? counter.update(-1.0f, 0.9f) : counter.update(s.first - 0.05f, s.first + 0.05f);
    EXPECT_EQ(r.first, s.second.first) << s.first;
    EXPECT_FLOAT_EQ(r.second, s.second.second) << s.first;
  }
}

TEST(BlinkCounterTest, FrameLimitGrowsWithBlinks) {
  for (int blinks : {0, 1}) {
    BlinkCounter counter;
    counter.start(3, 0.3f);
    int frame = 0;
    if (blinks == 1) {
      counter.update(0.1f, 0.1f);
      counter.update(0.6f, 0.6f);
      EXPECT_EQ(counter.update(0.2f, 0.2f).second, 1.0f / 3);
      frame = 3;
    }
    // The frame limit is 100 counted frames plus 100 per blink. With no blink the run fails on
    // frame 101, and with one blink on frame 201; the three frames that made the blink count
    // toward the limit.
    const int failing = 100 * (blinks + 1) + 1;
    for (++frame; frame < failing; ++frame) ASSERT_EQ(counter.update(0.2f, 0.2f).first, 1) << frame;
    // Readings of −1 are skipped and use up no frames, so the next update is still the failing
    // one.
    for (int i = 0; i < 5; ++i) counter.update(-1.0f, -1.0f);  // not counted
    EXPECT_EQ(counter.update(0.2f, 0.2f).first, 0) << blinks;
  }
}
