/*
 * Tests readActiveLivenessConfig, which reads a YAML file, applies optional numeric overrides and
 * returns a Context of typed settings for the active liveness estimator. Each test writes a fresh
 * file in a shared temp directory and reads it back. The tests cover check selection and custom
 * ordering, the stored value types and overrides. They also cover the coded failures for missing
 * keys, bad paths, unparsable files and out-of-range order positions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "estimators/active_liveness_config.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using zorb::lumivex::readActiveLivenessConfig;

namespace {

// The three keys every config must have; Failures drops each in turn. check_count comes back under
// the key liveness_check_count.
const char* const kRequired = "max_frames_wait: 30\neyes_openness_estimator_config: eyes.xml\ncheck_count: 2\n";

std::string writeIni(const std::string& body) {
  // The directory and counter are static, so one directory serves the whole run and each call gets
  // a new file name behind the same YAML header.
  static const std::string dir = lumivex_test::makeTempDir();
  static int counter = 0;
  const std::string path = dir + "/active" + std::to_string(counter++) + ".yml";
  std::ofstream(path) << "%YAML:1.0\n---\n" << body;
  return path;
}

// Reads with no overrides: a count of 0 and null key and value arrays.
Context read(const std::string& body) { return readActiveLivenessConfig(writeIni(body), 0, nullptr, nullptr); }

}  // namespace

TEST(ActiveLivenessConfigTest, CheckKeysAndTheirOrder) {
  struct Case {
    std::string checks;
    std::vector<int> order;  // empty: no custom order
    std::vector<const char*> selected;
  };
  // A value of 1 selects a check and 0 leaves it off. A negative value both selects the check and
  // places it at position −value in the order of check ids; the expected orders show smile 1,
  // blink 2, turn_down 4, turn_left 6 and perspective 7. Gaps stay 0, as in {0, 0, 2}. Two checks
  // at one position leave one id there, and a positive value such as turn_up's 4 selects without
  // ordering.
  const Case cases[] = {
      {"check_smile: 1\ncheck_blink: 0\n", {}, {"check_smile"}},
      {"check_turn_left: -1\ncheck_smile: -2\n", {6, 1}, {"check_turn_left", "check_smile"}},
      {"check_blink: -3\n", {0, 0, 2}, {"check_blink"}},
      {"check_blink: -1\ncheck_smile: -1\n", {1}, {"check_blink", "check_smile"}},
      {"check_perspective: -2\ncheck_turn_up: 4\ncheck_turn_down: -1\n", {4, 7},
       {"check_perspective", "check_turn_up", "check_turn_down"}},
  };
  // Every check key is stored as a bool, so each must be present and false unless selected.
  const char* const all[] = {"check_smile",      "check_blink",     "check_turn_up",    "check_turn_down",
                             "check_turn_right", "check_turn_left", "check_perspective"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checks);
    const Context ctx = read(std::string(kRequired) + c.checks);
    for (const char* key : all) {
      bool expected = false;
      for (const char* s : c.selected) expected = expected || std::string(s) == key;
      EXPECT_EQ(ctx.at(key).get<bool>(), expected) << key;
    }
    // Both order keys appear only when some check had a negative value.
    EXPECT_EQ(ctx.contains("custom_order"), !c.order.empty());
    EXPECT_EQ(ctx.contains("liveness_order"), !c.order.empty());
    if (!c.order.empty()) {
      EXPECT_TRUE(ctx.at("custom_order").get<bool>());
      EXPECT_EQ(ctx.at("liveness_order").get<std::vector<int>>(), c.order);
    }
  }
}

TEST(ActiveLivenessConfigTest, ValuesAreStoredWithTheirTypes) {
  // Angles and thresholds are read back as double, while frame limits, counts, integer thresholds
  // and the flip flag are read back as int.
  const Context ctx = read(std::string(kRequired) +
                           "rotation_allowed_angle: 5.5\nreject_allowed_angle: 25\nrotation_yaw_threshold: 0\n"
                           "rotation_pitch_threshold: 15\nface_align_angle: 12\nblinks_threshold: 0.25\n"
                           "blinks_number: 3\nperspective_threshold: 0.2\nemotion_threshold_smile: 0.7\n"
                           "apply_horizontal_flip: 1\n");
  EXPECT_EQ(ctx.at("max_frames_wait").get<int>(), 30);
  EXPECT_EQ(ctx.at("eyes_openness_estimator_config").get<std::string>(), "eyes.xml");
  EXPECT_EQ(ctx.at("liveness_check_count").get<int>(), 2);
  EXPECT_EQ(ctx.at("rotation_allowed_angle").get<double>(), 5.5);
  EXPECT_EQ(ctx.at("reject_allowed_angle").get<double>(), 25.0);
  EXPECT_EQ(ctx.at("rotation_yaw_threshold").get<int>(), 0);
  EXPECT_EQ(ctx.at("rotation_pitch_threshold").get<int>(), 15);
  EXPECT_EQ(ctx.at("face_align_angle").get<int>(), 12);
  EXPECT_EQ(ctx.at("blinks_threshold").get<double>(), 0.25);
  EXPECT_EQ(ctx.at("blinks_number").get<int>(), 3);
  EXPECT_EQ(ctx.at("perspective_threshold").get<double>(), 0.2);
  EXPECT_EQ(ctx.at("emotion_threshold_smile").get<double>(), 0.7);
  EXPECT_EQ(ctx.at("apply_horizontal_flip").get<int>(), 1);
}

TEST(ActiveLivenessConfigTest, OverridesReachNumbersOnly) {
  const std::string path = writeIni(kRequired);
  const char* keys[] = {"check_count", "eyes_openness_estimator_config"};
  const double values[] = {5, 1};
  // keys and values are parallel arrays of length 2. check_count becomes 5, but the string-valued
  // key is left alone even though it is named.
  const Context ctx = readActiveLivenessConfig(path, 2, keys, values);
  EXPECT_EQ(ctx.at("liveness_check_count").get<int>(), 5);
  EXPECT_EQ(ctx.at("eyes_openness_estimator_config").get<std::string>(), "eyes.xml");
}

TEST(ActiveLivenessConfigTest, Failures) {
  struct Case {
    std::string body;
    std::uint32_t code;
    std::string message;
  };
  // The cases lack max_frames_wait, lack the eyes config, and lack check_count. In the last one
  // the count assertion fails even though two checks are ordered.
  const Case cases[] = {
      {"eyes_openness_estimator_config: e.xml\ncheck_count: 1\n", 0x2fb5c6cf,
       "Assertion 'config.getInt(\"max_frames_wait\") > 0' failed ( ), error code: 0x2fb5c6cf."},
      {"max_frames_wait: 1\ncheck_count: 1\n", 0xf78fc041,
       "Assertion 'config.getString(\"eyes_openness_estimator_config\").size() > 0' failed ( ), error code: "
       "0xf78fc041."},
      {"max_frames_wait: 1\neyes_openness_estimator_config: e.xml\ncheck_blink: -1\ncheck_smile: -2\n", 0x57b8fdc9,
       "Assertion 'context.at(\"liveness_check_count\").get<int>() > 0' failed ( ), error code: 0x57b8fdc9."},
  };
  for (const Case& c : cases) {
    const std::string path = writeIni(c.body);
    // codeOf and messageOf each call the reader, so every file is read twice.
    EXPECT_EQ(codeOf([&] { readActiveLivenessConfig(path, 0, nullptr, nullptr); }), c.code) << c.body;
    EXPECT_EQ(messageOf([&] { readActiveLivenessConfig(path, 0, nullptr, nullptr); }), c.message);
  }
  const std::string valid = writeIni(kRequired);
  const char* key[] = {"max_frames_wait"};
  const double zero[] = {0};
  // An override of 0 fails the same max_frames_wait check as a missing key, so validation sees the
  // overridden value.
  EXPECT_EQ(codeOf([&] { readActiveLivenessConfig(valid, 1, key, zero); }), 0x2fb5c6cfu);
  // A positive override count with a null key array is an error of its own.
  EXPECT_EQ(codeOf([&] { readActiveLivenessConfig(valid, 1, nullptr, zero); }), 0x0ab6f60eu);
  EXPECT_EQ(messageOf([] { readActiveLivenessConfig("", 0, nullptr, nullptr); }),
            "Assertion 'ini_file.size()' failed (error creating ActiveLivenessEstimator: got NULL instead of file "
            "path ), error code: 0xfef281a5.");
  EXPECT_EQ(messageOf([] { readActiveLivenessConfig("/nonexistent/a.yml", 0, nullptr, nullptr); }),
            "Assertion 'file_storage.isOpened()' failed (error creating ActiveLivenessEstimator: ini file "
            "'/nonexistent/a.yml' not opened. System error description: No such file or directory ), error code: "
            "0xe6f18572.");
  const std::string broken = writeIni("check_smile: [1\n");
  // The parser's own message, whose line number 3 counts the two header lines, becomes the system
  // error description.
  EXPECT_EQ(messageOf([&] { readActiveLivenessConfig(broken, 0, nullptr, nullptr); }),
            "Assertion 'file_storage.isOpened()' failed (error creating ActiveLivenessEstimator: ini file '" + broken +
                "' not opened. System error description: " + broken +
                "(3): Missing , between the elements ), error code: 0xe6f18572.");
  // A far order position is refused before the order list is sized.
  const std::string far = writeIni(std::string(kRequired) + "check_smile: -2000000000\n");
  EXPECT_EQ(codeOf([&] { readActiveLivenessConfig(far, 0, nullptr, nullptr); }), 0x3d6a90b1u);
}
