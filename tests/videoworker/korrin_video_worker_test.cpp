/*
 * Tests of the worker's construction, threads and shutdown. The first tests use members-only
 * engines to check the initial per-stream tables and starting and stopping the matching thread.
 * The fixture then writes a config file from key maps into a temporary directory and builds full
 * engines over fake components, which record every factory call in order and can fail on request.
 * It counts the process's threads from /proc/self/task to check that every thread an engine starts
 * is stopped, both by the destructor and by a failed constructor. One test runs frames through a
 * whole engine until the estimator blocks report results, and another goes through
 * `VideoWorker::create` with real components.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace lumivex_test {
namespace {

TEST(KorrinVideoWorkerMembers, PerStreamTablesStartAsDocumented) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(3, "facetracker"));
  // "facetracker" gives a 4-stage conveyor; "fdatracker" gives 3.
  EXPECT_EQ(engine->conveyor_size, 4);
  EXPECT_EQ(engine->getStreamsCount(), 3);
  EXPECT_EQ(engine->min_frame_ids.size(), 3);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(engine->min_frame_ids[s], -1);
    EXPECT_EQ(engine->_tracking_block.max_track_ids[s], -1);
    EXPECT_EQ(engine->_tracking_block.next_frame_ids[s], 0);
    EXPECT_EQ(engine->_tracking_block.processing_enabled[s].load(), 1);
    EXPECT_EQ(engine->_tracking_block.tracker_reset_requests[s].load(), 0);
    EXPECT_EQ(engine->_age_gender_block.stream_enabled[s].load(), 1);
  }
  EXPECT_EQ(makeMembersOnlyEngine(engineTestSettings(1, "fdatracker"))->conveyor_size, 3);
}

// Stopping joins the thread and leaves `stop_flag` set; starting again clears the flag, so the
// thread can be restarted.
TEST(KorrinVideoWorkerMembers, MatchingThreadStartsAndStopsAgain) {
  auto engine = makeMembersOnlyEngine(engineTestSettings());
  auto& block = engine->_matching_block;
  engine->startMatchingThread();
  EXPECT_TRUE(block.matching_thread.joinable());
  EXPECT_FALSE(block.stop_flag.load());
  engine->stopMatchingThread();
  EXPECT_FALSE(block.matching_thread.joinable());
  EXPECT_TRUE(block.stop_flag.load());
  engine->startMatchingThread();
  EXPECT_TRUE(block.matching_thread.joinable());
  EXPECT_FALSE(block.stop_flag.load());
  // The destructor joins the running thread.
  engine.reset();
}

}  // namespace
}  // namespace lumivex_test

// ---- The whole engine over stand-in components -------------------------------

#include <dirent.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "fake_engine_components.hpp"
#include "support/error_capture.hpp"
#include "videoworker/tracker_pack.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::korrinvideoworker::TrackerPackFDATracker;
using zorb::lumivex::korrinvideoworker::TrackerPackKorrintracker;

// Counts the entries of /proc/self/task, skipping the "." and ".." entries, which gives the
// process's current thread count.
int tasks() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Threads that live on once made (OpenCV's worker pool, started by the first
// parallel call, here in the fake face quality model's training) are made
// before counting.
void startLastingThreads() {
  fake_components::trainedFaceQualityModel();
  // ThreadSanitizer starts its background thread at the process's first
  // thread creation.
  std::thread([] {}).join();
}

// The process's thread count once it stops changing: a joined thread's task
// can stay listed for a moment after the join returns.
int threadCount() {
  startLastingThreads();
  int last = tasks();
  // Returns once 5 readings in a row (about 10 ms) agree, or after 2000 tries.
  for (int same = 0, i = 0; same < 5 && i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int now = tasks();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

using Keys = EngineFileKeys;  // value "" removes the key

// An "fdatracker" file that passes every check.
Keys fdaKeys() {
  // Queue size 7 and the two estimator configs are set so that tests can see the values reach the
  // engine.
  Keys k = engineFileKeys();
  k["max_frames_queue_size"] = "7";
  k["age_gender_estimator_config"] = "\"ag.xml\"";
  k["emotions_estimator_config"] = "\"em.xml\"";
  return k;
}

Keys faceTrackerKeys() {
  Keys k = fdaKeys();
  // Turns the fda keys into a face tracker setup with explicit detector and occlusion values,
  // which the face tracker test compares with the parameters the engine passes on.
  k["tracker_type"] = "\"facetracker\"";
  k["fda_file"] = "\"share/fda.bin\"";
  k["lbf_detector_file"] = "\"share/lbf.xml\"";
  k["min_size"] = "41";
  k["max_size"] = "400";
  k["min_neighbors"] = "2";
  k["min_detection_period"] = "0.25";
  k["move_detection_threshold"] = "5";
  k["max_detection_period"] = "3";
  k["max_occlusion_count_wait"] = "4";
  k["max_occlusion_time_wait"] = "1.5";
  return k;
}

// Each test gets a fresh temporary directory with a `share/fq.bin` file, arguments for two streams
// with one processing and one matching thread, and a `build` helper that turns key maps into an
// engine or an error.
class KorrinVideoWorkerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenCV's worker pool may grow while an engine is built (a loaded
    // machine gets more pool threads on demand); its work runs on the
    // calling thread here, so the thread counts are the engine's alone.
    opencv_threads = cv::getNumThreads();
    // 0 makes OpenCV run parallel regions on the calling thread; the old value is restored in
    // TearDown.
    cv::setNumThreads(0);
    unsetenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/vw_engine_XXXXXX";
    dir = mkdtemp(pattern);
    mkdir((dir + "/share").c_str(), 0700);
    std::ofstream(dir + "/share/fq.bin") << "model";
    args = engineTestArgs();
    args.recognizer_ini_file = "rec.xml";
    args.sdk_path = dir + "/";
    args.streams_count = 2;
    args.processing_threads_count = 1;
    args.matching_threads_count = 1;
  }
  void TearDown() override {
    cv::setNumThreads(opencv_threads);
    std::remove((dir + "/share/fq.bin").c_str());
    std::remove((dir + "/vw.xml").c_str());
    rmdir((dir + "/share").c_str());
    rmdir(dir.c_str());
  }

  // An engine over the file made of keys; null when construction failed
  // (then `error` holds its message and `code` its code).
  std::unique_ptr<KorrinVideoWorker> build(const Keys& keys,
                                           const std::vector<std::pair<std::string, double>>& overrides = {},
                                           zorb::lumivex::korrinvideoworker::EngineComponents* use = nullptr) {
    // Each call rewrites the file and reopens the storage, so one test can build several engines;
    // overrides are applied on top of the file.
    writeEngineFile(dir + "/vw.xml", keys);
    storage.open(dir + "/vw.xml", cv::FileStorage::READ);
    config = std::make_unique<nyx::utils::OverridableConfig>(&storage);
    for (const auto& o : overrides) config->addOverride(o.first, o.second);
    args.config = config.get();
    error.clear();
    code = 0;
    try {
      // `use` replaces the fixture's components for a single build, which lets factories that
      // return nothing be tried out.
      return std::make_unique<KorrinVideoWorker>(args, use ? *use : components);
    } catch (const nyx::utils::rassert::Error& e) {
      error = e.what();
      code = e.code;
    }
    return nullptr;
  }

  std::string dir;
  VideoWorker::EngineArgs args;
  cv::FileStorage storage;
  std::unique_ptr<nyx::utils::OverridableConfig> config;
  FakeEngineComponents components;
  std::string error;
  std::uint32_t code = 0;
  int opencv_threads = 1;
};

// Every thread is counted while the engine lives, and the count returns to its earlier value after
// destruction.
TEST_F(KorrinVideoWorkerEngine, EveryThreadStartsLastAndStopsAtDestruction) {
  args.age_gender_threads_count = 2;
  args.emotions_threads_count = 1;
  args.processing_threads_count = 2;
  const int before = threadCount();
  auto engine = build(fdaKeys());
  ASSERT_TRUE(engine) << error;
  int stage_workers = 0;
  for (std::int32_t s = 0; s < 2; ++s)
    for (const auto& worker : engine->stream_conveyors[s].conveyor_workers) stage_workers += worker != nullptr;
  // conveyor_size is 3, so each of the 2 streams has 3 stage workers.
  EXPECT_EQ(stage_workers, 2 * 3);
  // Callback thread, processing threads, stage workers, the matching thread,
  // age-gender and emotions threads.
  EXPECT_EQ(threadCount(), before + 1 + 2 + 6 + 1 + 2 + 1);
  // Each stream's coordinator has one participant per stage, and each stream has one more slot
  // than stages (4).
  EXPECT_EQ(engine->conveyor_size, 3);
  for (std::int32_t s = 0; s < 2; ++s) {
    EXPECT_EQ(engine->stream_conveyors[s].engine, engine.get());
    EXPECT_EQ(engine->stream_conveyors[s].stream_id, s);
    EXPECT_EQ(engine->stream_conveyors[s].coordinator->participants, 3);
    EXPECT_EQ(engine->stream_conveyors[s].conveyor_slots.size(), 4u);
  }
  EXPECT_FALSE(engine->_age_gender_block.stopped.load());
  EXPECT_FALSE(engine->_emotions_block.stopped.load());
  EXPECT_EQ(engine->_tracking_block.max_frames_queue_size, 7);
  EXPECT_EQ(engine->_matching_block.search_k.load(), 3);
  EXPECT_EQ(engine->getMethodName(), "fake_method");
  engine.reset();
  EXPECT_EQ(threadCount(), before);
}

// The expected list fixes the factory order: the estimators, three recognizers (free, processing,
// matching), 2D liveness, face quality, one FDA tracker per stream, then depth and active
// liveness.
TEST_F(KorrinVideoWorkerEngine, ComponentsAreMadeInConstructionOrder) {
  args.age_gender_threads_count = 1;
  args.emotions_threads_count = 1;
  Keys k = fdaKeys();
  k["enable_liveness_2d"] = "1";
  k["liveness_2d_config"] = "\"l2d.xml\"";
  k["depth_data_flag"] = "1";
  k["depth_liveness_config"] = "\"depth.xml\"";
  k["enable_active_liveness"] = "1";
  k["active_liveness_estimator_config"] = "\"al.xml\"";
  k["base_angle"] = "2";
  // Override keys with a dot reach the liveness factories with ':' in place of the dot.
  auto engine = build(k, {{"liveness_2d.threshold", 0.5}, {"active_liveness.x", 1}});
  ASSERT_TRUE(engine) << error;
  const std::string root = dir + "/";
  const std::vector<std::string> expected = {
      "age_gender " + root + "/ag.xml", "emotions " + root + "/em.xml",  "recognizer rec.xml",
      "recognizer rec.xml",             "recognizer rec.xml",             "liveness_2d " + root + "/l2d.xml",
      "face_quality " + root + "share/fq.bin", "fda_tracker ",         "fda_tracker ",
      "depth_liveness " + root + "/depth.xml", "active_liveness " + root + "/al.xml"};
  EXPECT_EQ(components.calls, expected);
  EXPECT_EQ(components.liveness_override_keys,
            (std::vector<std::string>{"liveness_2d:threshold", "active_liveness:x"}));
  EXPECT_EQ(engine->_age_gender_block.estimator, components.age_gender);
  EXPECT_EQ(engine->_emotions_block.estimator, components.emotions);
  EXPECT_EQ(engine->_free_recognizer, components.recognizers[0]);
  EXPECT_EQ(engine->_processing_block.recognizers4processing[0], components.recognizers[1]);
  EXPECT_EQ(engine->_matching_block.recognizer4matching, components.recognizers[2]);
  EXPECT_EQ(engine->liveness_2d_estimator, components.liveness_2d);
  EXPECT_EQ(engine->_tracking_block.depth_liveness_estimator, components.depth_liveness);
  for (std::int32_t s = 0; s < 2; ++s) {
    // The type id is checked before the static_cast, so the cast is only reached for the right
    // pack type.
    ASSERT_EQ(engine->_tracking_block.tracker_packs[s]->type_uuid, 0x41e54ff7u);
    EXPECT_EQ(static_cast<TrackerPackFDATracker&>(*engine->_tracking_block.tracker_packs[s]).tracker,
              components.fda_trackers[static_cast<std::size_t>(s)]);
  }
  const auto& al = engine->_tracking_block.active_liveness_settings;
  EXPECT_EQ(al.at("sdk_path").get<std::string>(), root);
  EXPECT_EQ(al.at("base_angle").get<std::int32_t>(), 2);
  EXPECT_TRUE(engine->enable_liveness_2d);
  EXPECT_TRUE(engine->_tracking_block.depth_data_flag);
}

// With three streams, the fitter and the detector are made once and shared by every pack, while
// each stream gets its own tracker.
TEST_F(KorrinVideoWorkerEngine, FaceTrackerPacksShareOneFitterAndDetector) {
  args.streams_count = 3;
  auto engine = build(faceTrackerKeys());
  ASSERT_TRUE(engine) << error;
  EXPECT_EQ(components.count("fitter"), 1);
  EXPECT_EQ(components.count("detector"), 1);
  EXPECT_EQ(components.count("korrin_tracker"), 3);
  EXPECT_EQ(engine->conveyor_size, 4);
  int stage_workers = 0;
  for (std::int32_t s = 0; s < 3; ++s)
    for (const auto& worker : engine->stream_conveyors[s].conveyor_workers) stage_workers += worker != nullptr;
  EXPECT_EQ(stage_workers, 12);
  for (std::int32_t s = 0; s < 3; ++s) {
    ASSERT_EQ(engine->_tracking_block.tracker_packs[s]->type_uuid, 0x3d5be651u);
    auto& pack = static_cast<TrackerPackKorrintracker&>(*engine->_tracking_block.tracker_packs[s]);
    EXPECT_EQ(pack.fitter.get(), components.fitter.get());
    EXPECT_EQ(pack.detector.get(), components.detector.get());
    EXPECT_EQ(pack.tracker, components.korrin_trackers[static_cast<std::size_t>(s)]);
    EXPECT_EQ(pack.feedback_stage, 1);
    EXPECT_EQ(pack.detector_params.min_size, cv::Size(41, 41));
    EXPECT_EQ(pack.detector_params.max_size, cv::Size(400, 400));
    EXPECT_EQ(pack.detector_params.min_neighbors, 2);
  }
  const nyx::FaceTrackerParams& p = components.korrin_params;
  EXPECT_EQ(p.trackingMethod, 3);
  EXPECT_EQ(p.lostCheckMethod, 2);
  EXPECT_EQ(p.faceDetector.get(), components.detector.get());
  EXPECT_EQ(p.minDetectionPeriod, 0.25f);
  EXPECT_EQ(p.moveDetectionThreshold, 5);
  EXPECT_EQ(p.maxDetectionPeriod, 3);
  // The test expects minFaceSize 30 and maxOcclusionCountWait 10 online, whatever the file's
  // min_size (41) and max_occlusion_count_wait (4).
  EXPECT_EQ(p.minFaceSize, 30);
  EXPECT_FALSE(p.offlineWork);
  EXPECT_EQ(p.maxOcclusionTimeWait, 1.5f);
  EXPECT_EQ(p.maxOcclusionCountWait, 10);
  engine.reset();
  // Offline: the occlusion count limit instead of the time limit.
  Keys offline = faceTrackerKeys();
  offline["tracking_offline_work_i_e_dont_use_time"] = "1";
  ASSERT_TRUE(build(offline)) << error;
  // Offline, the file's occlusion count (4) is used, and the time limit becomes 2.0 instead of the
  // file's 1.5.
  EXPECT_TRUE(components.korrin_params.offlineWork);
  EXPECT_EQ(components.korrin_params.maxOcclusionCountWait, 4);
  EXPECT_EQ(components.korrin_params.maxOcclusionTimeWait, 2.0f);
}

// Each refused construction leaves the thread count where it started; the codes show which check
// refused it.
TEST_F(KorrinVideoWorkerEngine, FailedConstructionStopsEveryStartedThreadAndNamesTheFailure) {
  const int before = threadCount();
  // Matching without processing: refused before any component.
  args.processing_threads_count = 0;
  args.age_gender_threads_count = 1;
  EXPECT_FALSE(build(fdaKeys()));
  EXPECT_EQ(code, 0x17904f29u);
  EXPECT_EQ(components.count("age_gender"), 0);
  // Depth and infrared together: both factories called, then refused.
  args.processing_threads_count = 1;
  args.emotions_threads_count = 1;
  Keys both = fdaKeys();
  both["depth_data_flag"] = "1";
  both["depth_liveness_config"] = "\"depth.xml\"";
  both["ir_data_flag"] = "1";
  both["ir_liveness_config"] = "\"ir.xml\"";
  // Both liveness factories run before the combination of depth and infrared is refused.
  EXPECT_FALSE(build(both));
  EXPECT_EQ(code, 0x1cbfd720u);
  EXPECT_EQ(components.count("depth_liveness"), 1);
  EXPECT_EQ(components.count("ir_liveness"), 1);
  EXPECT_EQ(threadCount(), before);
  // A component failing: the error passes through unchanged.
  components.fail["fda_tracker"] = 0x0bad0001u;
  EXPECT_FALSE(build(fdaKeys()));
  EXPECT_EQ(code, 0x0bad0001u);
  EXPECT_EQ(error, "fake fda_tracker failure");
  EXPECT_EQ(threadCount(), before);
}

// A fitter factory and a detector cache that give nothing.
struct NoFitter : FakeEngineComponents {
  // An empty fitter pointer makes construction fail on `common.fitter`.
  cv::Ptr<nyx::fitter::IFitter> createFitter(const EngineSettings&) override { return {}; }
};
struct NoDetector : FakeEngineComponents {
  // The cached detector has a non-null first member and a null second one; construction refuses it
  // with its own code.
  zorb::lumivex::korrinvideoworker::CachedDetector loadDetector(const std::string&) override {
    return {std::make_shared<int>(0), nullptr};
  }
};

TEST_F(KorrinVideoWorkerEngine, AMissingFitterOrDetectorFailsCreation) {
  NoFitter no_fitter;
  EXPECT_FALSE(build(faceTrackerKeys(), {}, &no_fitter));
  EXPECT_EQ(error, "Assertion 'common.fitter' failed, error code: 0xb7bcc04e.");
  NoDetector no_detector;
  EXPECT_FALSE(build(faceTrackerKeys(), {}, &no_detector));
  EXPECT_EQ(error, "Assertion failed, error code: 0xe95140f2.");
}

// Frames through the whole engine: the tracked face of the scripted FDA
// tracker gets age-gender and emotions results from the estimator blocks.
TEST_F(KorrinVideoWorkerEngine, FramesThroughTheEngineGiveTheTrackedFaceEstimates) {
  args.streams_count = 1;
  args.age_gender_threads_count = 1;
  args.emotions_threads_count = 1;
  Keys k = fdaKeys();
  k["max_tracking_face_size"] = "10000";
  k["weak_tracks_in_tracking_callback"] = "1";
  auto engine = build(k);
  ASSERT_TRUE(engine) << error;
  cv::Mat frame(240, 320, CV_8UC3);
  cv::randu(frame, 0, 255);
  cv::GaussianBlur(frame, frame, cv::Size(0, 0), 2.0);
  auto estimated = [&] {
    std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[0]);
    for (const auto& face : engine->_tracking_block.stream_tracked_faces[0])
      if (face->age_gender_slot.has_result && face->emotions_slot.has_result) return true;
    return false;
  };
  // Frames are spaced 40000 microseconds apart and sent until some face has both results; the
  // assertion gives up after 2000 frames.
  for (std::uint64_t t = 0; !estimated(); t += 40000) {
    engine->addVideoFrame(imaget::makeImageFromMat(frame, false, false), 0, t);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_LT(t, 40000u * 2000) << "no estimate";
  }
  std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[0]);
  for (const auto& face : engine->_tracking_block.stream_tracked_faces[0]) {
    if (!face->age_gender_slot.has_result || !face->emotions_slot.has_result) continue;
    // 30 years and HAPPY are the values the fake estimators return; the age-gender quality
    // recorded must be the face's best sample quality.
    EXPECT_EQ(face->age_gender_slot.result.age_years, 30.f);
    EXPECT_EQ(face->age_gender_slot.estimated_quality, face->best_sample_quality);
    EXPECT_EQ(face->emotions_slot.result.emotion[0], zorb::lumivex::EmotionsEstimator::HAPPY);
    EXPECT_GT(face->emotions_slot.estimated_at, 0);
  }
}

// An age-gender factory that gives nothing: the block refuses to start after
// the processing threads, stage workers and matching thread run.
struct NoAgeGender : FakeEngineComponents {
  std::shared_ptr<zorb::lumivex::AgeGenderEstimator> createAgeGenderEstimator(const std::string&) override {
    return nullptr;
  }
};

// The age-gender block fails after other threads have started, and all of them must be stopped
// again.
TEST_F(KorrinVideoWorkerEngine, FailureAfterTheThreadsStartedStopsThemAll) {
  args.age_gender_threads_count = 1;
  args.processing_threads_count = 2;
  const int before = threadCount();
  NoAgeGender none;
  EXPECT_FALSE(build(fdaKeys(), {}, &none));
  EXPECT_EQ(error, "Assertion failed, error code: 0x183f46db.");
  EXPECT_EQ(threadCount(), before);
}

// VideoWorker::create builds this engine over the real components: here the
// face quality model file is not a model.
TEST_F(KorrinVideoWorkerEngine, VideoWorkerCreateBuildsThisEngine) {
  // The config goes into `conf/vw` under the temporary directory, and the directories are removed
  // at the end.
  mkdir((dir + "/conf").c_str(), 0700);
  mkdir((dir + "/conf/vw").c_str(), 0700);
  const std::string vw = dir + "/conf/vw/vw.xml", rec = dir + "/conf/vw/rec.xml";
  Keys keys = fdaKeys();
  keys["video_worker_impl_name"] = "korrin_video_worker";
  writeEngineFile(vw, keys);
  std::ofstream(rec) << "";
  zorb::lumivex::VideoWorkerArgs a{};
  // Every callback gets the same pointer, taken from the fixture's arguments.
  a.tracking_callback = a.template_created_callback = a.match_found_callback = a.tracking_lost_callback =
      args.tracking_callback;
  a.video_worker_ini_file = vw.c_str();
  a.recognizer_ini_file = rec.c_str();
  a.video_worker_overrides = {0, nullptr, nullptr};
  a.recognizer_overrides = {0, nullptr, nullptr};
  a.streams_count = 1;
  const int before = threadCount();
  // Creation fails on the face quality file, which holds the text "model" rather than a model, and
  // the thread count afterwards shows that nothing started is left running.
  const std::string message = messageOf([&] { delete VideoWorker::create(a); });
  EXPECT_EQ(message, "Assertion 'start_label == 0x8e6ad96a || start_label == 0x14e2e7dd' failed, error code: 0x00000000.");
  EXPECT_EQ(threadCount(), before);
  std::remove(vw.c_str());
  std::remove(rec.c_str());
  rmdir((dir + "/conf/vw").c_str());
  rmdir((dir + "/conf").c_str());
}

// With no processing and no matching threads, no recognizer is made, the method name is empty, and
// only the callback thread, 2 x 3 stage workers and the matching thread run.
TEST_F(KorrinVideoWorkerEngine, WithoutProcessingThereIsNoRecognizerAndTheMatchingThreadStillRuns) {
  args.processing_threads_count = 0;
  args.matching_threads_count = 0;
  const int before = threadCount();
  auto engine = build(fdaKeys());
  ASSERT_TRUE(engine) << error;
  EXPECT_EQ(components.count("recognizer"), 0);
  EXPECT_FALSE(engine->_free_recognizer);
  EXPECT_FALSE(engine->_matching_block.recognizer4matching);
  EXPECT_EQ(engine->getMethodName(), "");
  // Callback thread, 2 x 3 stage workers, the matching thread.
  EXPECT_EQ(threadCount(), before + 1 + 6 + 1);
  EXPECT_TRUE(engine->_matching_block.matching_thread.joinable());
}

// The flags follow recognizer order (free, processing, matching). Only the value "1" sets the
// processing one, and the matching recognizer is made even with 0 matching threads.
TEST_F(KorrinVideoWorkerEngine, LowMemoryFlagOnlyForValueOneAndMatchingRecognizerAlwaysMade) {
  struct Case {
    const char* value;
    int matching_threads;
    bool flag;
  } cases[] = {{"1", 1, true}, {"2", 1, false}, {"1", 0, true}};
  for (const Case& c : cases) {
    components.recognizers.clear();
    components.less_memory_flags.clear();
    args.matching_threads_count = c.matching_threads;
    Keys k = fdaKeys();
    k["recognizer_processing_less_memory_consumption"] = c.value;
    ASSERT_TRUE(build(k)) << error;
    EXPECT_EQ(components.less_memory_flags, (std::vector<bool>{false, c.flag, false})) << c.value;
  }
  // A matching recognizer of another method.
  components.recognizers.clear();
  // The third recognizer (matching) reports another method, and construction is refused with its
  // own code.
  components.recognizer_methods = {"m1", "m1", "m2"};
  args.matching_threads_count = 0;
  EXPECT_FALSE(build(fdaKeys()));
  EXPECT_EQ(code, 0xa59a6150u);
}

}  // namespace
}  // namespace lumivex_test
