/*
 * Tests ActiveLivenessEstimator, which takes one frame Context at a time and reads the sample's
 * head angles, plus the "happy" value during a smile check. It writes an ActiveLivenessResult of
 * verdict, current check and progress back into that Context. The checks run as a sequence, either
 * drawn from the enabled checks with a settable seed or taken from a custom order. A frame limit
 * or a failed check ends the run for good. The helpers build settings, a custom-ordered variant
 * and frames, and run() feeds one frame and reads its result.
 */
#include "estimators/active_liveness_estimator.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "estimators/active_liveness_config.hpp"
#include "sample/raw_sample.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using zorb::lumivex::ActiveLivenessEstimator;
using zorb::lumivex::RawSample;
namespace lv = zorb::lumivex;

namespace {

// An eye-openness configuration under <root>/conf/facerec.
const std::string& sdkRoot() {
  // Built once per run: a temp root holding the eyes-openness config, which settings() names by a
  // path relative to sdk_path.
  static const std::string root = [] {
    const std::string dir = lumivex_test::makeTempDir();
    std::system(("mkdir -p " + dir + "/conf/facerec").c_str());
    std::ofstream(dir + "/conf/facerec/eyes.yml")
        << "%YAML:1.0\n---\nface_attribute_name: eyes_openness\nface_attribute_data: share/iris.enc\n"
           "score_threshold: 0.5\n";
    return dir;
  }();
  return root;
}

// Valid settings except that no check is enabled, which construction rejects; tests add checks or
// a custom order.
Context settings() {
  Context c;
  c["max_frames_wait"] = std::int32_t{30};
  c["eyes_openness_estimator_config"] = std::string("conf/facerec/eyes.yml");
  c["sdk_path"] = sdkRoot();
  c["liveness_check_count"] = std::int32_t{2};
  return c;
}

Context ordered(std::vector<std::int32_t> order) {
  Context c = settings();
  c["custom_order"] = true;
  // Check ids in running order. With custom_order set, this list decides the checks and the
  // check_* flags are not used.
  c["liveness_order"] = std::move(order);
  return c;
}

Context frameAt(double yaw, double pitch = 0, double roll = 0, int id = 1) {
  RawSample s;
  s._id = id;
  s._yaw = yaw;
  s._pitch = pitch;
  s._roll = roll;
  Context frame;
  // process reads the sample from this key; a Context without it fails, as the end of
  // FailuresAreFinal shows.
  frame["raw_sample"] = static_cast<const RawSample&>(s);
  return frame;
}

struct Result {
  int verdict, check;
  float progress;
};

// process writes its result into the same Context it is given, so the result is read back from
// frame afterwards.
Result run(ActiveLivenessEstimator& e, Context&& frame) {
  const Context& out = frame;
  e.process(frame);
  const auto r = out.at("active_liveness_result").get<ActiveLivenessEstimator::ActiveLivenessResult>();
  return {r.verdict, r.check_type, r.progress};
}

void expect(const Result& r, int verdict, int check, float progress) {
  EXPECT_EQ(r.verdict, verdict);
  EXPECT_EQ(r.check, check);
  EXPECT_NEAR(r.progress, progress, 1e-5f);
}

}  // namespace

TEST(ActiveLivenessEstimatorTest, ConstructionFailures) {
  Context no_order = settings();
  no_order["custom_order"] = true;
  // custom_order with no liveness_order is refused.
  EXPECT_EQ(messageOf([&] { ActiveLivenessEstimator e(no_order); }), "Assertion failed (), error code: 0x87d5441c.");
  EXPECT_EQ(messageOf([&] { ActiveLivenessEstimator e(settings()); }),
            "Assertion '!checks_for_using.empty()' failed (No active liveness checks selected (select them in xml "
            "config) ), error code: 0x7529350f.");
  Context no_eyes = settings();
  no_eyes.erase("eyes_openness_estimator_config");
  EXPECT_EQ(messageOf([&] { ActiveLivenessEstimator e(no_eyes); }), "Assertion failed, error code: 0x864da4cf.");
  Context no_frames = ordered({1});
  no_frames.erase("max_frames_wait");
  // A missing max_frames_wait surfaces as the bare map::at error of the lookup, not a coded
  // assertion.
  EXPECT_EQ(messageOf([&] { ActiveLivenessEstimator e(no_frames); }), "map::at");
}

TEST(ActiveLivenessEstimatorTest, RandomSequences) {
  struct Case {
    std::vector<const char*> checks;
    int count;
  };
  for (const Case& c : {Case{{"check_smile", "check_blink"}, 3}, Case{{"check_smile", "check_blink", "check_turn_left"}, 2},
                        Case{{"check_blink"}, 3}}) {
    Context s = settings();
    for (const char* k : c.checks) s[k] = true;
    s["liveness_check_count"] = std::int32_t{c.count};
    for (std::uint32_t seed = 1; seed < 6; ++seed) {
      ActiveLivenessEstimator e(s);
      e.setSequenceSeed(seed);
      Context frame = frameAt(0);
      frame["happy"] = 0.0f;
      // The first check may throw on this frame. Only the drawn sequence matters here, so errors
      // are swallowed.
      try {
        e.process(frame);  // the sequence is drawn before the first check runs
      } catch (...) {
      }
      const auto& seq = e.sequence();
      ASSERT_EQ(seq.size(), static_cast<std::size_t>(c.count));
      for (std::size_t i = 0; i < seq.size(); ++i) {
        EXPECT_TRUE(e.is_check_enabled(seq[i]));
        for (std::size_t j = 0; j < i; ++j)
          if (c.checks.size() >= static_cast<std::size_t>(c.count) || j + 1 == i) {
            if (c.checks.size() > 1) {
              EXPECT_NE(seq[i], seq[j]) << i << " " << j;
            }
          }
      }
    }
  }
}

TEST(ActiveLivenessEstimatorTest, CustomOrderTurnThenSmile) {
  Context s = ordered({lv::TURN_LEFT, lv::SMILE});
  s["check_blink"] = true;  // ignored with a custom order
  ActiveLivenessEstimator e(s);
  EXPECT_TRUE(e.is_check_enabled(lv::TURN_LEFT));
  EXPECT_FALSE(e.is_check_enabled(lv::BLINK));
  // Yaw 15 is not near frontal, so the turn waits. Yaw 0 starts it, and progress runs from there
  // toward 40, so 20 gives 0.5.
  expect(run(e, frameAt(15)), lv::AWAITING_ALIGNMENT, lv::TURN_LEFT, 0.0f);
  expect(run(e, frameAt(0)), lv::IN_PROGRESS, lv::TURN_LEFT, 0.0f);
  expect(run(e, frameAt(20)), lv::IN_PROGRESS, lv::TURN_LEFT, 0.5f);
  expect(run(e, frameAt(41)), lv::PASSED_CHECK, lv::TURN_LEFT, 1.0f);
  // The next check waits for alignment again because the head is still at 41.
  expect(run(e, frameAt(41)), lv::AWAITING_ALIGNMENT, lv::SMILE, 0.0f);
  Context smile = frameAt(0);
  smile["happy"] = 0.05f;
  expect(run(e, Context(smile)), lv::IN_PROGRESS, lv::SMILE, 0.0f);
  smile["happy"] = 0.5f;
  expect(run(e, Context(smile)), lv::IN_PROGRESS, lv::SMILE, 0.5f);
  Context no_happy = frameAt(0);
  // A frame without happy throws, yet the run carries on with the next frame.
  EXPECT_EQ(messageOf([&] { run(e, std::move(no_happy)); }), "map::at");
  smile["happy"] = 0.96f;
  expect(run(e, Context(smile)), lv::PASSED_ALL, lv::SMILE, 1.0f);
  // Once every check has passed, further frames keep PASSED_ALL with check 0.
  expect(run(e, Context(smile)), lv::PASSED_ALL, 0, 1.0f);
}

TEST(ActiveLivenessEstimatorTest, FailuresAreFinal) {
  {  // frame limit
    ActiveLivenessEstimator e(ordered({lv::TURN_LEFT, lv::SMILE}));
    // max_frames_wait is 30: frames 1 to 29 at yaw 0 never finish the turn, and frame 30 fails the
    // run.
    for (int i = 1; i < 30; ++i) ASSERT_EQ(run(e, frameAt(0)).verdict, lv::IN_PROGRESS) << i;
    expect(run(e, frameAt(0)), lv::FAILED, 0, 0.0f);
    expect(run(e, frameAt(41)), lv::FAILED, 0, 0.0f);
  }
  {  // a failed turn
    ActiveLivenessEstimator e(ordered({lv::TURN_LEFT}));
    run(e, frameAt(0));
    // A yaw of −45 turns the wrong way and fails the check at once.
    expect(run(e, frameAt(-45)), lv::FAILED, lv::TURN_LEFT, 0.0f);
    expect(run(e, frameAt(41)), lv::FAILED, 0, 0.0f);
  }
  {  // an unknown check runs until the frame limit
    ActiveLivenessEstimator e(ordered({0, lv::SMILE}));
    // Id 0 names no known check, so it neither passes nor fails on its own.
    expect(run(e, frameAt(0)), lv::IN_PROGRESS, 0, 0.0f);
  }
  {  // perspective on a sample without 21 key points
    ActiveLivenessEstimator e(ordered({lv::PERSPECTIVE}));
    // Perspective needs 21 key points, which a bare RawSample lacks.
    EXPECT_EQ(codeOf([&] { run(e, frameAt(0)); }), 0x5c0e7a13u);
  }
  ActiveLivenessEstimator e(ordered({lv::SMILE}));
  Context empty;
  EXPECT_EQ(messageOf([&] { e.process(empty); }), "Context has no item raw_sample");
}

TEST(ActiveLivenessEstimatorTest, NormalizedAngles) {
  struct Case {
    int base;
    int flip;
    double yaw, roll, want_yaw, want_roll;
  };
  // Base 1 adds 90 to roll, base 2 subtracts 90, and base 3 adds 180, wrapping 190 to −170. Flip 1
  // negates yaw, while base 5 and flip 2 change nothing. Pitch is never touched.
  for (const Case& c : {Case{1, 0, 5, 10, 5, 100}, Case{2, 0, 5, 10, 5, -80}, Case{3, 0, 5, 10, 5, -170},
                        Case{0, 1, 20, 10, -20, 10}, Case{5, 2, 20, 10, 20, 10}}) {
    Context s = ordered({lv::SMILE});
    s["base_angle"] = std::int32_t{c.base};
    s["apply_horizontal_flip"] = std::int32_t{c.flip};
    ActiveLivenessEstimator e(s);
    double yaw = c.yaw, pitch = 3, roll = c.roll;
    e.normalizeAngles(yaw, pitch, roll);
    EXPECT_EQ(yaw, c.want_yaw);
    EXPECT_EQ(pitch, 3);
    EXPECT_EQ(roll, c.want_roll) << c.base;
  }
}
