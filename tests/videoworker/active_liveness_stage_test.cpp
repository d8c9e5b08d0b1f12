// The active-liveness stage: per visible track its own estimator from the
// stream's table or a new one, the smile requirement, the emotions result
// handed over as "happy", and the verdicts written into the tracking state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "engine_fixture.hpp"
#include "estimators/active_liveness_config.hpp"
#include "sample/struct_storage.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"
#include "utils/image_transforms.hpp"

namespace lumivex_test {
namespace {

using nyx::data::context::v2::Context;
using zorb::lumivex::ActiveLivenessEstimator;
using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::RawSample;
using zorb::lumivex::StructStorage;
using zorb::lumivex::TemplateImpl;
using zorb::lumivex::korrinvideoworker::TrackedFace;
using zorb::lumivex::korrinvideoworker::TrackingStateFDATracker;
namespace lv = zorb::lumivex;

// An eye-openness configuration under <root>/conf/facerec.
const std::string& sdkRoot() {
  // The static lambda runs once per process. It makes a temporary directory holding
  // conf/facerec/eyes.yml, which settingsWith names by that relative path while passing this
  // directory as sdk_path.
  static const std::string root = [] {
    const std::string dir = makeTempDir();
    std::system(("mkdir -p " + dir + "/conf/facerec").c_str());
    std::ofstream(dir + "/conf/facerec/eyes.yml")
        << "%YAML:1.0\n---\nface_attribute_name: eyes_openness\nface_attribute_data: share/iris.enc\n"
           "score_threshold: 0.5\n";
    return dir;
  }();
  return root;
}

// Builds the active-liveness Context with one check (liveness_check_count 1) taken from the
// caller's order, since custom_order is true. A test that passes {TURN_LEFT} therefore expects its
// running verdicts to report TURN_LEFT.
Context settingsWith(std::vector<std::int32_t> order) {
  Context c;
  c["max_frames_wait"] = std::int32_t{30};
  c["eyes_openness_estimator_config"] = std::string("conf/facerec/eyes.yml");
  c["sdk_path"] = sdkRoot();
  c["liveness_check_count"] = std::int32_t{1};
  c["custom_order"] = true;
  c["liveness_order"] = std::move(order);
  return c;
}

// Builds a members-only engine with active liveness on and the given emotions thread count. The
// default of 2 lets SMILE pass the thread precondition; 1 trips it in
// SmileWithFewerEmotionsThreadsThanStreams.
std::unique_ptr<KorrinVideoWorker> livenessEngine(std::vector<std::int32_t> order, int emotions_threads = 2) {
  EngineSettings s = engineTestSettings(2);
  s.enable_active_liveness = true;
  s.emotions_threads_count = emotions_threads;
  auto engine = makeMembersOnlyEngine(s);
  engine->_tracking_block.active_liveness_settings = settingsWith(std::move(order));
  return engine;
}

// A state of stream 1 with one result per (track id, occluded) pair.
TrackingStateFDATracker stateOf(const std::vector<std::pair<int, bool>>& results) {
  // Stream 1 matches the tables that addFace and the tests fill. track_res_size follows the vector
  // length, so stateOf({}) is a frame with zero results. The three _set flags are raised because
  // the stage asserts them first.
  TrackingStateFDATracker state;
  state.stream_id = 1;
  state.track_res_size = results.size();
  for (const auto& r : results) {
    RawSample sample;
    // The sample's _id carries the track id. In VerdictsPerResult the estimator keys 4 and 5 come
    // from these ids, since no track_res_track_id is set there.
    sample._id = r.first;
    state.track_sample.push_back(sample);
    state.track_occluded.push_back(r.second);
    state.track_detector_confirmed.push_back(0);
  }
  state.track_occluded_set = state.track_sample_set = state.track_detector_confirmed_set = true;
  return state;
}

// Appends a face to stream 1's tracked faces. An empty list leaves has_result unset, which models
// a face without an emotions result. Otherwise each (emotion id, confidence) pair goes to position
// i in the order given, and count is the list length.
std::shared_ptr<TrackedFace> addFace(KorrinVideoWorker& engine, int track_id, std::vector<std::pair<int, float>> emotions) {
  auto face = std::make_shared<TrackedFace>();
  face->track_id = track_id;
  if (!emotions.empty()) {
    face->emotions_slot.has_result = true;
    face->emotions_slot.result.count = static_cast<std::int32_t>(emotions.size());
    for (std::size_t i = 0; i < emotions.size(); ++i) {
      face->emotions_slot.result.emotion[i] = emotions[i].first;
      face->emotions_slot.result.confidence[i] = emotions[i].second;
    }
  }
  engine._tracking_block.stream_tracked_faces[1].push_back(face);
  return face;
}

struct Verdict {
  int status, check;
  float progress;
  bool operator==(const Verdict& o) const {
    return status == o.status && check == o.check && progress == o.progress;
  }
};

std::vector<Verdict> verdictsOf(const TrackingStateFDATracker& state) {
  std::vector<Verdict> v;
  for (const auto& r : state.active_liveness_results) v.push_back({r.verdict, r.check_type, r.progress});
  return v;
}

// Status 5 with check 0 and progress 0 is the entry expected for occluded results, for tracks with
// no face, and for SMILE checks on faces without an emotions result.
const Verdict kNoVerdict{5, 0, 0.0f};

// Default test settings leave active liveness off. Clearing track_occluded_set shows that the
// stage returns before its first assertion and writes nothing.
TEST(ActiveLivenessStage, OffLeavesTheStateAlone) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(2));
  auto state = stateOf({{1, false}});
  state.track_occluded_set = false;  // not even checked
  engine->checkActiveLiveness(state);
  EXPECT_TRUE(state.active_liveness_results.empty());
  EXPECT_TRUE(state.new_active_liveness_estimators.empty());
}

// The flags are asserted in a fixed order: occluded, then sample, then detector-confirmed. Setting
// one at a time exposes the next assertion's message and code.
TEST(ActiveLivenessStage, StateChecksInOrder) {
  auto engine = livenessEngine({lv::TURN_LEFT});
  auto state = stateOf({{1, false}});
  state.track_occluded_set = state.track_sample_set = state.track_detector_confirmed_set = false;
  EXPECT_EQ(messageOf([&] { engine->checkActiveLiveness(state); }),
            "Assertion 'state.track_occluded_set' failed, error code: 0xad18445e.");
  state.track_occluded_set = true;
  EXPECT_EQ(messageOf([&] { engine->checkActiveLiveness(state); }),
            "Assertion 'state.track_sample_set' failed, error code: 0xaa1b72fb.");
  state.track_sample_set = true;
  EXPECT_EQ(messageOf([&] { engine->checkActiveLiveness(state); }),
            "Assertion 'state.track_detector_confirmed_set' failed, error code: 0xd56a1ba3.");
}

TEST(ActiveLivenessStage, FrameWithoutResults) {
  auto engine = livenessEngine({lv::TURN_LEFT});
  auto state = stateOf({});
  engine->checkActiveLiveness(state);
  EXPECT_TRUE(state.active_liveness_results.empty());
  EXPECT_TRUE(state.new_active_liveness_estimators.empty());
}

// Track 2 is occluded and gets kNoVerdict with no estimator. Track 3 reuses the table's estimator.
// Track 4 has a face but no table entry, so a new estimator is made and run. Track 5 gets a new
// estimator but, having no face, no verdict.
TEST(ActiveLivenessStage, VerdictsPerResult) {
  auto engine = livenessEngine({lv::TURN_LEFT});
  // Track 3 has an estimator in the stream's table, track 4 not yet; track
  // 5 has none and no face.
  auto published = std::make_shared<ActiveLivenessEstimator>(settingsWith({lv::TURN_LEFT}));
  engine->_tracking_block.active_liveness_estimators[1][3] = published;
  addFace(*engine, 3, {});
  addFace(*engine, 4, {});
  auto state = stateOf({{2, true}, {3, false}, {4, false}, {5, false}});
  engine->checkActiveLiveness(state);
  const Verdict in_progress{lv::IN_PROGRESS, lv::TURN_LEFT, 0.0f};
  EXPECT_EQ(verdictsOf(state), (std::vector<Verdict>{kNoVerdict, in_progress, in_progress, kNoVerdict}));
  EXPECT_FALSE(published->sequence().empty());  // the table's estimator was used
  // Only tracks missing from the table get a new estimator: 4 and 5. The occluded track 2 gets
  // none, and track 3 uses the published one.
  ASSERT_EQ(state.new_active_liveness_estimators.size(), 2u);
  EXPECT_EQ(state.new_active_liveness_estimators.count(4), 1u);
  EXPECT_EQ(state.new_active_liveness_estimators.count(5), 1u);
  EXPECT_TRUE(state.new_active_liveness_estimators[5]->sequence().empty());  // made, never run
  // The next frame, still unpublished: a fresh estimator for track 4.
  auto first_for_4 = state.new_active_liveness_estimators[4];
  // The stage returns new estimators in the state without inserting them into the table. Unless a
  // caller publishes them, the next frame makes another estimator for track 4.
  auto next = stateOf({{4, false}});
  engine->checkActiveLiveness(next);
  ASSERT_EQ(next.new_active_liveness_estimators.count(4), 1u);
  EXPECT_NE(next.new_active_liveness_estimators[4], first_for_4);
}

// The finished state in the last conveyor slot lists track 3 in delete_track_ids. The stage
// removes that result first, so track_res_size drops from 2 to 1 and only track 4 gets a verdict
// and an estimator.
TEST(ActiveLivenessStage, TracksDeletedAtTheLatestFinishedFrameAreDroppedFirst) {
  auto engine = livenessEngine({lv::TURN_LEFT});
  auto state = stateOf({{3, false}, {4, false}});
  for (int id : {3, 4}) {
    nyx::fdatracker::TrackState face;
    face.id = id;
    state.faces.push_back(face);
    state.track_res_track_id.push_back(id);
    state.track_res_frame_delay.push_back(0);
  }
  state.faces_set = state.track_res_set = true;
  auto finished = cv::makePtr<TrackingStateFDATracker>();
  finished->delete_track_ids = {3};
  auto& slots = engine->stream_conveyors[1].conveyor_slots;
  // Resizing to conveyor_size + 1 creates the slot at index conveyor_size. back() is that slot,
  // which the test treats as the latest finished frame.
  slots.resize(static_cast<std::size_t>(engine->conveyor_size) + 1);
  slots.back() = finished;
  engine->checkActiveLiveness(state);
  EXPECT_EQ(state.track_res_size, 1u);
  EXPECT_EQ(state.active_liveness_results.size(), 1u);
  ASSERT_EQ(state.new_active_liveness_estimators.size(), 1u);
  EXPECT_EQ(state.new_active_liveness_estimators.begin()->first, 4);
}

// With only SMILE in the order, track 3's face has no emotions result, so it gets kNoVerdict and
// its new estimator is never called. Track 4's face has entries, so it gets a real status with
// check SMILE.
TEST(ActiveLivenessStage, SmileNeedsAnEmotionsResult) {
  auto engine = livenessEngine({lv::SMILE}, 2);
  addFace(*engine, 3, {});
  addFace(*engine, 4, {{1, 0.2f}, {0, 0.5f}});
  auto state = stateOf({{3, false}, {4, false}});
  engine->checkActiveLiveness(state);
  const auto v = verdictsOf(state);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], kNoVerdict);
  EXPECT_TRUE(state.new_active_liveness_estimators[3]->sequence().empty());  // not called
  EXPECT_NE(v[1].status, 5);
  EXPECT_EQ(v[1].check, lv::SMILE);
}

TEST(ActiveLivenessStage, LaterHappyEntryWins) {
  // The first happy entry stays at 0; the later one rises and passes the smile.
  auto engine = livenessEngine({lv::SMILE}, 2);
  // Both entries carry emotion id 1 at confidence 0, and only the second entry's confidence is
  // raised below. Reaching PASSED_ALL therefore shows that the stage takes the later entry with
  // that id.
  auto face = addFace(*engine, 4, {{1, 0.0f}, {1, 0.0f}});
  std::vector<int> statuses;
  for (float happy : {0.05f, 0.5f, 0.96f}) {
    face->emotions_slot.result.confidence[1] = happy;
    auto state = stateOf({{4, false}});
    engine->checkActiveLiveness(state);
    // Publishing the frame's new estimator into stream 1's table lets the next frame reuse it, so
    // progress carries over across the three frames. insert keeps an existing key, so the
    // estimator from the first frame stays.
    for (auto& e : state.new_active_liveness_estimators) engine->_tracking_block.active_liveness_estimators[1].insert(e);
    statuses.push_back(state.active_liveness_results[0].verdict);
  }
  EXPECT_EQ(statuses.back(), lv::PASSED_ALL) << statuses[0] << " " << statuses[1];
}

TEST(ActiveLivenessStage, SmileWithFewerEmotionsThreadsThanStreams) {
  // One emotions thread with SMILE trips the precondition. The three results are still in the
  // state afterwards, each kNoVerdict, including the occluded track 2 and both copies of track 4.
  auto engine = livenessEngine({lv::SMILE}, 1);
  addFace(*engine, 4, {{1, 0.9f}});
  auto state = stateOf({{2, true}, {4, false}, {4, false}});
  EXPECT_EQ(messageOf([&] { engine->checkActiveLiveness(state); }),
            "Assertion '!(_emotions_threads_count < _streams_count && "
            "estimator->is_check_enabled(LivenessChecks::SMILE))' failed (For active liveness with the SMILE check, an "
            "emotion estimation is required. Enable them when creating VideoWorker (via "
            "`emotions_estimation_threads_count`)or disable this check ), error code: 0x8694f231.");
  EXPECT_EQ(verdictsOf(state), (std::vector<Verdict>{kNoVerdict, kNoVerdict, kNoVerdict}));
  // Without the smile check one thread is enough.
  auto turn = livenessEngine({lv::TURN_LEFT}, 1);
  auto turn_state = stateOf({{4, false}});
  turn->checkActiveLiveness(turn_state);
}

// A writer thread changes the face's first confidence and toggles key 100 in stream 1's table,
// each time under stream 1's tracked_faces_mutex. Meanwhile 50 frames run here and publish under
// the same mutex, and each frame must still give exactly one result.
TEST(ActiveLivenessStage, ReadsFacesAndTableWhileOthersWriteThem) {
  auto engine = livenessEngine({lv::SMILE}, 2);
  auto face = addFace(*engine, 4, {{1, 0.3f}});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[1]);
      face->emotions_slot.result.confidence[0] = (i % 10) / 10.0f;
      auto& table = engine->_tracking_block.active_liveness_estimators[1];
      // Odd steps erase key 100 and even steps store a null estimator there. No result in the
      // state has track 100.
      if (i % 2) table.erase(100);
      else table[100] = nullptr;
    }
  });
  for (int frame = 0; frame < 50; ++frame) {
    auto state = stateOf({{4, false}});
    engine->checkActiveLiveness(state);
    ASSERT_EQ(state.active_liveness_results.size(), 1u);
    std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[1]);
    for (auto& e : state.new_active_liveness_estimators) engine->_tracking_block.active_liveness_estimators[1].insert(e);
  }
  done.store(true);
  writer.join();
}

// What the tracking callback carried per entry: verdict, check, progress.
std::vector<std::vector<Verdict>> g_tracking_posts;

// Reads the entry count at storage index 2. For each entry it takes the int32 at index 39 as
// status, the int32 at 38 as check and the float at 40 as progress, and deletes the entry's object
// from the pointer array at index 3. Then it records the frame's list.
void trackingPosts(void*, void*, void* data, std::uint64_t, void* const*, void* const*, std::int32_t, void* const*,
                   void* const*) {
  const StructStorage& s = *static_cast<StructStorage*>(data);
  std::vector<Verdict> entries;
  for (std::int64_t i = 0; i < s.get_int64(2); ++i) {
    entries.push_back({static_cast<std::int32_t*>(s.get_pointer(39))[i], static_cast<std::int32_t*>(s.get_pointer(38))[i],
                       static_cast<float*>(s.get_pointer(40))[i]});
    delete static_cast<apiObject**>(s.get_pointer(3))[i];
  }
  g_tracking_posts.push_back(entries);
}

// The engine with its callback thread stopped; `deliver` runs the posts.
class TrackingEngine : public KorrinVideoWorker {
 public:
  static VideoWorker::EngineArgs args() {
    VideoWorker::EngineArgs a = engineTestArgs();
    a.tracking_callback = reinterpret_cast<const void*>(&trackingPosts);
    return a;
  }
  // Stopping the callback thread keeps tracking posts in the loop's pending calls until deliver
  // runs them. The engine and a tracking callback, whose user pointer is a static int, are then
  // registered.
  explicit TrackingEngine(const EngineSettings& s) : KorrinVideoWorker(args(), s, MembersOnly{}) {
    stopCallbackThread();
    apiException* e = nullptr;
    setThisVW(this, &e);
    static int application_callback = 0;
    addTrackingCallback(&application_callback, nullptr, &e);
  }
  // As every engine's: the pulls end first, while all they reach is whole.
  ~TrackingEngine() override { releasePulls(); }
  apiObject* makeTemplateHandle(const std::shared_ptr<TemplateImpl>&) override { return nullptr; }
  // Swaps the queued calls out under the mutex and runs them after releasing it, so the lock is
  // not held while callbacks run.
  void deliver() {
    std::vector<PendingCallback> calls;
    {
      std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
      calls.swap(_loop->pending_calls);
    }
    for (PendingCallback& c : calls) c.call();
  }
};

// A complete state of stream 0 with one good result of track 3.
TrackingStateFDATracker finishableState(std::int32_t frame_id) {
  // Builds a stream 0 state for frame frame_id with one unoccluded result for track 3. Each
  // per-track array holds one entry and its _set flag is raised, so the state can go through
  // checkActiveLiveness and then finishFrame. The 64x64 image is shared by all calls.
  static const cv::Mat image(64, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  bool too_small = true;
  RawSample sample(imaget::makeImageFromMat(image, false, false), nyx::fitter::NyxKeyPoints(),
                   cv::RotatedRect({32, 32}, {30, 30}, 0), 3, RawSample::SAMPLE_TYPE_LEFT_PROFILE, too_small,
                   nyx::fitter::NyxKeyPoints(), 0, 0, 0, 0.5f, 0.5f);
  sample.setFrameId(frame_id);
  TrackingStateFDATracker state;
  state.stream_id = 0;
  state.frame_id = frame_id;
  zorb::lumivex::korrinvideoworker::FrameRecord frame;
  frame.frame_id = frame_id;
  state.last_frames.push_back(frame);
  state.frame = frame;
  state.track_res_size = 1;
  state.track_res_track_id = {3};
  state.track_res_frame_delay = {0};
  state.track_occluded = {false};
  state.track_sample = {sample};
  state.track_detector_confirmed = {0};
  state.track_good_angles = {0};
  state.track_quality = {0.5f};
  state.track_good_light_and_blur = {0};
  state.track_good_face_size = {0};
  state.track_remove_by_face_size = {false};
  state.track_res_set = state.track_occluded_set = state.track_sample_set = true;
  state.track_detector_confirmed_set = state.track_good_angles_set = state.track_quality_set = true;
  state.track_good_light_and_blur_set = state.track_sizes_set = true;
  return state;
}

TEST(ActiveLivenessStage, VerdictsReachTheTrackingCallback) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    EngineSettings s = engineTestSettings(1);
    s.processing_threads_count = 0;
    s.matching_threads_count = 0;
    s.enable_active_liveness = on;
    s.emotions_threads_count = 1;
    TrackingEngine engine(s);
    engine._tracking_block.active_liveness_settings = settingsWith({lv::TURN_LEFT});
    g_tracking_posts.clear();
    for (std::int32_t frame = 0; frame < 2; ++frame) {
      auto state = finishableState(frame);
      engine.checkActiveLiveness(state);
      engine.finishFrame(state, 0);
    }
    engine.deliver();
    // The track's face exists from the first finished frame on, so the
    // second frame gets a verdict.
    const std::vector<std::vector<Verdict>> off = {{kNoVerdict}, {kNoVerdict}};
    const std::vector<std::vector<Verdict>> running = {{kNoVerdict}, {{lv::IN_PROGRESS, lv::TURN_LEFT, 0.0f}}};
    EXPECT_EQ(g_tracking_posts, on ? running : off);
    // Only checkActiveLiveness and finishFrame run in the loop, and VerdictsPerResult shows the
    // stage alone does not fill the table. So with liveness on, the single stream 0 entry is an
    // estimator kept after finishFrame; with it off, nothing is kept.
    EXPECT_EQ(engine._tracking_block.active_liveness_estimators[0].size(), on ? 1u : 0u);
  }
}

}  // namespace
}  // namespace lumivex_test
