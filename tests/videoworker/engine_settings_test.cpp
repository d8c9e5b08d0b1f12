/*
 * Tests readEngineSettings by writing an OpenCV XML file into a temporary data root and opening it
 * through an OverridableConfig, with optional numeric overrides. Each read also gets fixed
 * creation arguments, a Recorder that logs each component step, and a log stream. The failure
 * table pins three things for each bad file or argument: the rassert code, an optional exact
 * message, and the exact list of component steps reached first, which fixes the order of the
 * checks. The remaining tests cover override precedence, detector parameter fallbacks, prefix
 * stripping for liveness overrides, the values forced by stable results, and when the creation
 * debug block is written.
 */
#include "videoworker/engine_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_fixture.hpp"
#include "support/error_capture.hpp"

using namespace zorb::lumivex;
using namespace zorb::lumivex::korrinvideoworker;

namespace {

using Keys = lumivex_test::EngineFileKeys;  // value "" removes the key

// A file that passes every check of the fdatracker branch.
Keys validKeys() { return lumivex_test::engineFileKeys(); }

// The fitter, detector and size keys of the facetracker branch.
Keys faceTrackerKeys() {
  // Starts from the fdatracker file so every shared check passes, then adds exactly one fitter
  // file, esr_file. The fitter assertion counts mesh, fda, esr and lbf fitter files and wants
  // exactly 1, so "two fitter files" adds lbf_fitter_file and "no fitter file" removes this one.
  Keys k = validKeys();
  k["tracker_type"] = "\"facetracker\"";
  k["esr_file"] = "\"share/esr.bin\"";
  k["lbf_detector_file"] = "\"share/lbf.xml\"";
  // 40 and 400 satisfy 'min_size > 0' and 'max_size > min_size'; the case that sets max_size to 40
  // makes the two equal, and that alone fails.
  k["min_size"] = "40";
  k["max_size"] = "400";
  // Nonzero here; the case that zeroes both min_neighbors and min_size expects the min_neighbors
  // code, which shows min_neighbors is checked first.
  k["min_neighbors"] = "2";
  return k;
}

// The recorded component steps, in order.
struct Recorder : EngineSettingsSteps {
  // Each override appends one text entry to calls, so a test compares the exact order of steps.
  // Paths are recorded as passed, which is why the failure loop prefixes the data root to relative
  // expected paths.
  void ageGenderEstimator(const std::string& p) override { calls.push_back("age_gender " + p); }
  void emotionsEstimator(const std::string& p) override { calls.push_back("emotions " + p); }
  // Recorded as 1 or 0; the values test expects a file value of 2 to arrive as 0 and a value of 1
  // as 1.
  void recognizers(bool less_memory) override { calls.push_back(std::string("recognizers ") + (less_memory ? "1" : "0")); }
  void liveness2d(const std::string& p, const PrefixedOverrides& o) override {
    calls.push_back("liveness_2d " + p);
    // Copies every pair it receives; the prefix test expects only the liveness_2d pairs here, with
    // their "liveness_2d." prefix already removed.
    for (int i = 0; i < o.count(); ++i) overrides.emplace_back(o.keys[i], o.values[i]);
  }
  void faceQualityModel(const std::string& p) override { calls.push_back("face_quality " + p); }
  // Joins the four fitter file fields with no separator and no root, so with one file set the
  // entry is just that relative path, e.g. "fitter share/esr.bin".
  void fitter(const EngineSettings& s) override { calls.push_back("fitter " + s.esr_file + s.lbf_fitter_file + s.fda_file + s.mesh_file); }
  void detector(const std::string& p) override { calls.push_back("detector " + p); }
  void fdaTrackers() override { calls.push_back("fda"); }
  // The overrides are ignored; only the config path given to the factory is recorded.
  void depthLiveness(const std::string& p, const PrefixedOverrides&) override { calls.push_back("depth " + p); }
  void irLiveness(const std::string& p, const PrefixedOverrides&) override { calls.push_back("ir " + p); }
  void activeLiveness(const std::string& p, const PrefixedOverrides&, int base_angle) override {
    // The base angle is appended so the values test can see its configured 2 reach the factory:
    // "active <root>/a.xml 2".
    calls.push_back("active " + p + " " + std::to_string(base_angle));
  }
  // Persists across reads; the failure loop clears it before each case, while other tests read it
  // after a single read.
  std::vector<std::string> calls;
  // Never cleared, so a test that checks it must call read only once.
  std::vector<std::pair<std::string, double>> overrides;
};

// A data root holding share/fq.bin, and the video-worker file written from keys.
class EngineSettingsTest : public ::testing::Test {
 protected:
  // Unsets the debug variable so the creation block is written only in tests that turn it on.
  // mkdtemp rewrites the XXXXXX of the writable array in place. share/fq.bin must exist because
  // the base file names it as face_quality_model, and one case expects a missing file to fail.
  void SetUp() override {
    unsetenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
    char pattern[] = "/tmp/vw_settings_XXXXXX";
    dir = mkdtemp(pattern);
    mkdir((dir + "/share").c_str(), 0700);
    std::ofstream(dir + "/share/fq.bin") << "model";
    // The trailing slash lets expected paths be built as root + "share/fq.bin". The expected
    // entries also show liveness and estimator configs as root + "/d.xml", with a second slash.
    root = dir + "/";
    resetArgs();
  }
  // Called before each failure case so one case's adjust never leaks into the next. Two streams,
  // one processing thread and one matching thread is the baseline that passes every argument
  // check; the estimator thread counts stay 0.
  void resetArgs() {
    args = VideoWorker::EngineArgs{};
    args.recognizer_ini_file = "rec.xml";
    args.sdk_path = root;
    args.streams_count = 2;
    args.processing_threads_count = 1;
    args.matching_threads_count = 1;
  }
  // Files are removed before the directories because rmdir only removes empty directories.
  void TearDown() override {
    std::remove((dir + "/share/fq.bin").c_str());
    std::remove((dir + "/vw.xml").c_str());
    rmdir((dir + "/share").c_str());
    rmdir(dir.c_str());
  }

  // Reads the settings of the file made of keys, with numeric overrides.
  EngineSettings read(const Keys& keys, const std::vector<std::pair<std::string, double>>& overrides = {}) {
    // Rewrites vw.xml on every call, so a test can edit keys and read again.
    lumivex_test::writeEngineFile(dir + "/vw.xml", keys);
    storage.open(dir + "/vw.xml", cv::FileStorage::READ);
    // A fresh config per read, so overrides from an earlier read never carry over. Overrides are
    // added in list order; the values test adds search_k 5 and then 8 and expects 8.
    config = std::make_unique<nyx::utils::OverridableConfig>(&storage);
    for (const auto& o : overrides) config->addOverride(o.first, o.second);
    // Cleared so the log checks see only this read's output.
    log.str("");
    return readEngineSettings(args, *config, steps, log);
  }

  std::string dir, root;
  VideoWorker::EngineArgs args;
  // Declared before config, which holds its address, so config is destroyed first.
  cv::FileStorage storage;
  std::unique_ptr<nyx::utils::OverridableConfig> config;
  Recorder steps;
  std::ostringstream log;
};

// One row of the failure table; edits use "" to remove a key, because writeEngineFile skips empty
// values.
struct FailureCase {
  const char* name;
  Keys edits;                                // applied to the base file
  bool face_tracker;                         // base: facetracker keys, else fdatracker
  void (*adjust)(VideoWorker::EngineArgs&);  // creation parameters
  // The rassert code expected from the read; 0 means the loop caught nothing.
  std::uint32_t code;
  const char* message;                       // full text, or null: code only
  std::vector<std::string> calls;            // component steps reached, paths relative to the root
};

// The adjust for cases that keep the baseline arguments.
void none(VideoWorker::EngineArgs&) {}

// Each case's expected steps are those completed before the failing check, so together the cases
// fix an order. Argument checks run before any step, and recognizers run before the matching,
// angle and quality checks. Face quality comes before the tracker type check, the fitter before
// the detector, the detector before the size checks, and fda trackers before the liveness file
// checks.
TEST_F(EngineSettingsTest, ChecksStopAtTheFirstFailureWithItsCodeAndText) {
  // Some edits expect more than their names say. Equal yaw bounds fail just like inverted ones. A
  // fractional range threshold of 0.9 fails as if it were 0. "single match without matching" also
  // sets search_k 0, yet expects the single-match code, which puts that check first. The last case
  // expects both the depth and the IR steps to run before the pair is refused.
  const FailureCase cases[] = {
      {"no streams", {}, false, [](VideoWorker::EngineArgs& a) { a.streams_count = 0; }, 0xbfc72820,
       "Assertion 'streams_count > 0' failed (error creating VideoWorker: `streams_count` must be greater than 0 ), "
       "error code: 0xbfc72820.",
       {}},
      {"negative processing", {}, false, [](VideoWorker::EngineArgs& a) { a.processing_threads_count = -1; },
       0xe8b6acfc, nullptr, {}},
      {"negative matching", {}, false, [](VideoWorker::EngineArgs& a) { a.matching_threads_count = -1; }, 0xbaf669fd,
       nullptr, {}},
      {"negative age-gender", {}, false, [](VideoWorker::EngineArgs& a) { a.age_gender_threads_count = -1; },
       0xacb34d5f, nullptr, {}},
      {"negative emotions", {}, false, [](VideoWorker::EngineArgs& a) { a.emotions_threads_count = -1; }, 0x821b4c97,
       nullptr, {}},
      {"matching without processing, before the estimators",
       {},
       false,
       [](VideoWorker::EngineArgs& a) {
         // With processing 0, matching still at 1 breaks the matching rule. age_gender 1 is set
         // too, and no age_gender step appears, so the matching rule is checked before the
         // estimators run.
         a.processing_threads_count = 0;
         a.age_gender_threads_count = 1;
       },
       0x17904f29,
       "Assertion 'matching_threads_count == 0 || processing_threads_count > 0' failed (matching requires at least 1 "
       "processing thread ), error code: 0x17904f29.",
       {}},
      {"short-time identification without processing",
       {},
       false,
       [](VideoWorker::EngineArgs& a) {
         a.processing_threads_count = 0;
         // Matching is also set to 0 so the matching rule passes and the short-time identification
         // rule is the first to fail.
         a.matching_threads_count = 0;
         a.short_time_identification_enabled = true;
       },
       0x67b441a6, nullptr, {}},
      {"no match count, matching off",
       {{"consecutive_match_count_for_match_found_callback", ""}},
       false,
       [](VideoWorker::EngineArgs& a) { a.matching_threads_count = 0; },
       0x7ab2d2df,
       "Assertion '_matching_block.consecutive_match_count_for_match_found_callback > 0' failed (error creating "
       "VideoWorker: wrong consecutive_match_count_for_match_found_callback ), error code: 0x7ab2d2df.",
       {"recognizers 0"}},
      {"yaw min equal to max", {{"recognition_yaw_min_threshold", "30"}}, false, none, 0x71da21a0, nullptr,
       {"recognizers 0"}},
      {"pitch min above max", {{"recognition_pitch_min_threshold", "21"}}, false, none, 0x71da21a0, nullptr,
       {"recognizers 0"}},
      {"rejection limit 0", {{"consequent_detector_rejection_count_remove_limit", "0"}}, false, none, 0x14994b98,
       nullptr, {"recognizers 0"}},
      {"confirm wait 0", {{"max_detector_confirm_wait_time", "0"}}, false, none, 0xb7cbddf0, nullptr,
       {"recognizers 0"}},
      {"negative frame delay", {{"max_frame_delay_store", "-1"}}, false, none, 0x14116cc0, nullptr, {"recognizers 0"}},
      {"dark threshold 0", {{"good_light_dark_threshold", "0"}}, false, none, 0x1e11e479, nullptr, {"recognizers 0"}},
      {"range threshold 0.9 reads as 0", {{"good_light_range_threshold", "0.9"}}, false, none, 0x4fec6be4, nullptr,
       {"recognizers 0"}},
      {"blur threshold negative", {{"good_blur_threshold", "-0.1"}}, false, none, 0x337d05e5, nullptr,
       {"recognizers 0"}},
      {"single match without matching, before search_k",
       {{"single_match_mode", "1"}, {"search_k", "0"}},
       false,
       [](VideoWorker::EngineArgs& a) { a.matching_threads_count = 0; },
       0xa7287b68,
       "Assertion '(_matching_threads_count > 0) || !_matching_block.single_match_mode' failed (error creating "
       "VideoWorker: single_match_mode can't be enabled without matching ), error code: 0xa7287b68.",
       {"recognizers 0"}},
      {"search_k 0", {{"search_k", ""}}, false, none, 0x207a40f0, nullptr, {"recognizers 0"}},
      {"2d liveness without matching",
       {{"enable_liveness_2d", "1"}, {"liveness_2d_config", "\"l.xml\""}},
       false,
       [](VideoWorker::EngineArgs& a) { a.matching_threads_count = 0; },
       0x55b3aa22,
       "Assertion '_matching_threads_count > 0' failed (2d liveness work only with matching ), error code: "
       "0x55b3aa22.",
       {"recognizers 0"}},
      {"2d liveness without its file", {{"enable_liveness_2d", "1"}}, false, none, 0xe383ce47, nullptr,
       {"recognizers 0"}},
      {"no face quality model", {{"face_quality_model", ""}}, false, none, 0x4af7f0bc, nullptr, {"recognizers 0"}},
      {"face quality model missing on disk",
       {{"face_quality_model", "\"share/none.bin\""}},
       false,
       none,
       0x3c3a23b8,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: share/none.bin. "
       "System error description: No such file or directory. \"\") Error code: 0x3c3a23b8.",
       {"recognizers 0"}},
      {"unknown tracker type", {{"tracker_type", "\"x\""}}, false, none, 0x71777748,
       "Error 'error creating VideoWorker: invalid tracker_type', error code: 0x71777748.",
       {"recognizers 0", "face_quality share/fq.bin"}},
      {"two fitter files", {{"lbf_fitter_file", "\"share/lbf_fit.bin\""}}, true, none, 0x9d8f411f,
       "Assertion '(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) + "
       "(lbf_fitter_file.empty() ? 0 : 1) == 1' failed (error creating VideoWorker: incorrect fitter file ), error "
       "code: 0x9d8f411f.",
       {"recognizers 0", "face_quality share/fq.bin"}},
      {"no fitter file", {{"esr_file", ""}}, true, none, 0x9d8f411f, nullptr,
       {"recognizers 0", "face_quality share/fq.bin"}},
      {"no detector file", {{"lbf_detector_file", ""}}, true, none, 0x72d7c990, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin"}},
      {"min_neighbors before min_size", {{"min_neighbors", "0"}, {"min_size", "0"}}, true, none, 0x2210b775, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"min_size 0", {{"min_size", "0"}}, true, none, 0x7aa64141,
       "Assertion 'min_size > 0' failed (error creating VideoWorker: wrong value for `min_size`. It must be greater "
       "than 0 ), error code: 0x7aa64141.",
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"max_size equal to min_size", {{"max_size", "40"}}, true, none, 0xbd0ae5d1,
       "Assertion 'max_size > min_size' failed (error creating VideoWorker: wrong value for `max_size`. It must be "
       "greater than min_size ), error code: 0xbd0ae5d1.",
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"negative min detection period", {{"min_detection_period", "-0.5"}}, true, none, 0x08b95463, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"negative processed width", {{"max_processed_width", "-1"}}, true, none, 0xf2564e17,
       "Assertion 'max_processed_size.width >= 0' failed (error creating VideoWorker: wrong value for "
       "`max_processed_width`. It must be at least 0 ), error code: 0xf2564e17.",
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"negative processed height", {{"max_processed_height", "-1"}}, true, none, 0x9dd9fcb9, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"time wait before count wait", {{"max_occlusion_time_wait", "-1"}, {"max_occlusion_count_wait", "-1"}}, true,
       none, 0xbd71bdf9, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"negative occlusion count", {{"max_occlusion_count_wait", "-1"}}, true, none, 0xc84448df, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fitter share/esr.bin", "detector share/lbf.xml"}},
      {"depth without its file", {{"depth_data_flag", "1"}}, false, none, 0x6c2b8ae6, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fda"}},
      {"infrared without its file", {{"ir_data_flag", "1"}}, false, none, 0xa411e2e8,
       "Assertion '!ir_liveness_config.empty()' failed (error creating VideoWorker: IR_liveness_config not specified "
       "), error code: 0xa411e2e8.",
       {"recognizers 0", "face_quality share/fq.bin", "fda"}},
      {"active liveness without its file", {{"enable_active_liveness", "1"}}, false, none, 0xb20f3f99, nullptr,
       {"recognizers 0", "face_quality share/fq.bin", "fda"}},
      {"depth and infrared: both built, then refused",
       {{"depth_data_flag", "1"},
        {"depth_liveness_config", "\"d.xml\""},
        {"ir_data_flag", "1"},
        {"ir_liveness_config", "\"i.xml\""}},
       false,
       none,
       0x1cbfd720,
       "Assertion '!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag' failed (Simultaneous work with "
       "an IR and depth is not provided ), error code: 0x1cbfd720.",
       {"recognizers 0", "face_quality share/fq.bin", "fda", "depth /d.xml", "ir /i.xml"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh arguments first, then this case's adjust, so a case sees only its own changes.
    resetArgs();
    c.adjust(args);
    Keys keys = c.face_tracker ? faceTrackerKeys() : validKeys();
    // Edits overwrite or add keys; a value "" removes the key when the file is written.
    for (const auto& kv : c.edits) keys[kv.first] = kv.second;
    steps.calls.clear();
    std::string message;
    // Stays 0 and the message becomes "<no throw>" when the read succeeds, so a missed failure
    // prints clearly.
    std::uint32_t code = 0;
    try {
      read(keys);
      message = "<no throw>";
    } catch (const nyx::utils::rassert::Error& e) {
      message = e.what();
      code = e.code;
    }
    EXPECT_EQ(code, c.code) << message;
    // A null message means only the code is compared.
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
    std::vector<std::string> expected;
    for (const std::string& call : c.calls) {
      // Entries with no blank, or starting with "recognizers" or "fitter", are kept as written.
      // Any other entry gets the root inserted after its first blank: "face_quality share/fq.bin"
      // becomes "face_quality " + root + "share/fq.bin", and "depth /d.xml" becomes "depth " +
      // root + "/d.xml".
      const auto blank = call.find(' ');
      expected.push_back(blank == std::string::npos || call.find("recognizers") == 0 || call.find("fitter") == 0
                             ? call
                             : call.substr(0, blank + 1) + root + call.substr(blank + 1));
    }
    EXPECT_EQ(steps.calls, expected);
  }
}

// NaN compares false in every ordered comparison, so a bound such as 'x > 0' rejects it, while a
// check written as '!(x <= 0)' would let it through. Each case overrides one key with NaN and
// expects that key's usual failure code.
TEST_F(EngineSettingsTest, NotANumberFailsTheStrictChecks) {
  const std::pair<const char*, std::uint32_t> cases[] = {{"max_detector_confirm_wait_time", 0xb7cbddf0u},
                                                         {"good_blur_threshold", 0x337d05e5u},
                                                         {"recognition_pitch_max_threshold", 0x71da21a0u}};
  for (const auto& c : cases)
    EXPECT_EQ(lumivex_test::codeOf([&] { read(validKeys(), {{c.first, std::nan("")}}); }), c.second) << c.first;
  // min_detection_period and max_occlusion_time_wait are read only in the facetracker branch, so
  // these two cases use its keys.
  Keys face = faceTrackerKeys();
  EXPECT_EQ(lumivex_test::codeOf([&] { read(face, {{"min_detection_period", std::nan("")}}); }), 0x08b95463u);
  EXPECT_EQ(lumivex_test::codeOf([&] { read(face, {{"max_occlusion_time_wait", std::nan("")}}); }), 0xbd71bdf9u);
}

TEST_F(EngineSettingsTest, ValuesReadWithOverridesAndTheirRules) {
  // Nonzero estimator thread counts are what bring the age_gender and emotions steps into the
  // expected calls. With no emotions key set, the expected entry is just root + "/".
  args.age_gender_threads_count = 1;
  args.emotions_threads_count = 2;
  Keys keys = faceTrackerKeys();
  keys["age_gender_estimator_config"] = "\"ag.xml\"";
  // Expected to read as false, while "1" reads as true in the second read below.
  keys["recognizer_processing_less_memory_consumption"] = "2";
  keys["single_match_mode"] = "1";
  keys["good_blur_threshold"] = "0.25";
  keys["timestamp_distance_threshold_in_microsecs"] = "7000";
  keys["depth_data_flag"] = "1";
  keys["depth_liveness_config"] = "\"d.xml\"";
  keys["enable_active_liveness"] = "1";
  keys["active_liveness_estimator_config"] = "\"a.xml\"";
  keys["base_angle"] = "2";
  keys["max_frames_queue_size"] = "9";
  // The two search_k overrides expect the later one, 8, to win. A numeric override of the text key
  // tracker_type is expected to leave "facetracker" unchanged.
  const EngineSettings s = read(keys, {{"search_k", 5}, {"search_k", 8}, {"tracker_type", 1}});
  EXPECT_FALSE(s.recognizer_processing_less_memory_consumption);
  EXPECT_EQ(s.search_k, 8);
  EXPECT_TRUE(s.single_match_mode);
  EXPECT_EQ(s.tracker_type, "facetracker");
  EXPECT_FLOAT_EQ(s.good_blur_threshold, 0.25f);
  EXPECT_EQ(s.timestamp_distance_threshold_in_microsecs, 7000);
  EXPECT_EQ(s.base_angle, 2);
  EXPECT_EQ(s.max_frames_queue_size, 9);
  // The full order for a facetracker read: estimators, recognizers, face quality, fitter
  // (relative, as Recorder records settings fields), detector, depth liveness, active liveness.
  const std::vector<std::string> calls = {"age_gender " + root + "/ag.xml", "emotions " + root + "/",
                                          "recognizers 0",          "face_quality " + root + "share/fq.bin",
                                          "fitter share/esr.bin",   "detector " + root + "share/lbf.xml",
                                          "depth " + root + "/d.xml", "active " + root + "/a.xml 2"};
  EXPECT_EQ(steps.calls, calls);

  // The same keys with only this value changed; the second read appends to steps.calls, but only
  // its result is checked.
  keys["recognizer_processing_less_memory_consumption"] = "1";
  EXPECT_TRUE(read(keys).recognizer_processing_less_memory_consumption);
}

TEST_F(EngineSettingsTest, DetectorParametersReplacedOnlyWhenMeaningful) {
  struct Case {
    const char *threshold, *scale, *size;
    float want_threshold, want_scale;
    int want_size;
  } cases[] = {{"0", "1.0", "0", 0.995f, 1.2f, 22},
               {"-1", "0.5", "-3", 0.995f, 1.2f, 22},
               {"0.9", "1.0001", "30", 0.9f, 1.0001f, 30}};
  for (const Case& c : cases) {
    Keys keys = faceTrackerKeys();
    keys["lbf_threshold"] = c.threshold;
    keys["scale_factor"] = c.scale;
    keys["lbf_original_size"] = c.size;
    const EngineSettings s = read(keys);
    EXPECT_EQ(s.lbf_threshold, c.want_threshold) << c.threshold;
    EXPECT_EQ(s.scale_factor, c.want_scale) << c.scale;
    EXPECT_EQ(s.lbf_original_size, c.want_size) << c.size;
  }
}

// "fda" is the last step here, so the fdatracker branch runs no fitter or detector step and needs
// no size keys.
TEST_F(EngineSettingsTest, FdaTrackerNeedsNoFitterDetectorOrSizes) {
  const EngineSettings s = read(validKeys());
  EXPECT_EQ(s.tracker_type, "fdatracker");
  EXPECT_EQ(steps.calls.back(), "fda");
}

TEST_F(EngineSettingsTest, PrefixedOverridesReachTheLivenessFactoryWithoutThePrefix) {
  Keys keys = validKeys();
  keys["enable_liveness_2d"] = "1";
  keys["liveness_2d_config"] = "\"l.xml\"";
  // Only liveness_2d.* overrides are expected to reach the 2d liveness factory; the depth_liveness
  // override never shows up because depth is off.
  read(keys, {{"liveness_2d.threshold", 0.7}, {"depth_liveness.threshold", 0.1}});
  ASSERT_EQ(steps.overrides.size(), 1u);
  EXPECT_EQ(steps.overrides[0].first, "threshold");
  EXPECT_EQ(steps.overrides[0].second, 0.7);
  // The config still holds the prefixed key. The bare key is expected to read as 0.0, because the
  // file and the overrides never set it.
  EXPECT_EQ(config->getDouble("liveness_2d.threshold"), 0.7);
  EXPECT_EQ(config->getDouble("threshold"), 0.0);
}

TEST_F(EngineSettingsTest, StableResultsForceTwoOverridesThatTheCreationBlockShows) {
  Keys keys = faceTrackerKeys();
  // Stable results with offline work off and a detection period of 5, plus an override of 3: the
  // read is expected to force offline work to true and the period to 1, whatever the file or
  // override said.
  keys["need_stable_results"] = "1";
  keys["tracking_offline_work_i_e_dont_use_time"] = "0";
  keys["max_detection_period"] = "5";
  keys["debug_log_enabled"] = "1";
  const EngineSettings s = read(keys, {{"max_detection_period", 3}});
  EXPECT_TRUE(s.tracking_offline_work_i_e_dont_use_time);
  EXPECT_EQ(s.max_detection_period, 1);
  EXPECT_TRUE(s.debug_log_enabled);
  const std::string text = log.str();
  // rfind from position 0 succeeds only at the start, so this checks the log begins with the
  // header. The lines below show that config entries are padded into one column and print the
  // forced values, not the file's values.
  EXPECT_EQ(text.rfind("\n\n\n VideoWorker::VideoWorker created, debug log enabled --[[\n  - - - time: ", 0), 0u);
  EXPECT_NE(text.find("\n   recognizer_ini_file                                             : rec.xml\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n \n  config: recognizer_processing_less_memory_consumption            : 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  config: tracking_offline_work_i_e_dont_use_time                  : 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  config: max_detection_period                                     : 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  config: good_blur_threshold                                      : 0.2\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  config: tracker_type                                             : facetracker\n"),
            std::string::npos);
  const std::string tail = "\n  config: enable_liveness_2d                                       : 0\n]]\n";
  // Guards the substr below against a log shorter than the expected tail.
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(EngineSettingsTest, CreationBlockOnlyWhileTheSwitchIsOn) {
  struct Case {
    const char* key;
    const char* variable;
    bool on;
  } cases[] = {{"", nullptr, false}, {"0", "11", false}, {"", "1", true}, {"1", nullptr, true}};
  for (const Case& c : cases) {
    Keys keys = validKeys();
    keys["debug_log_enabled"] = c.key;
    if (c.variable) setenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED", c.variable, 1);
    else unsetenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
    EXPECT_EQ(read(keys).debug_log_enabled, c.on);
    // The creation block is written exactly when the switch is on.
    EXPECT_EQ(log.str().empty(), !c.on);
  }
  // Unset again so later tests in this process start without it.
  unsetenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
}

}  // namespace
