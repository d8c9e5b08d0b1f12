// The finishing stage of the engine on hand-made tracking states: ended
// tracks, detector rejection, best and latest samples, processing tasks, the
// entries of the tracking callback, the sweep, short-time identification,
// the posted events and the debug block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "engine_fixture.hpp"
#include "fake_engine_components.hpp"
#include "recognition/template.hpp"
#include "utils/image_transforms.hpp"
#include "videoworker/short_time_identification.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::RawSample;
using zorb::lumivex::StructStorage;
using zorb::lumivex::Template;
using zorb::lumivex::TemplateImpl;
using zorb::lumivex::korrinvideoworker::ProcessingTask;
using zorb::lumivex::korrinvideoworker::StiPerson;
using zorb::lumivex::korrinvideoworker::TrackedFace;
using zorb::lumivex::korrinvideoworker::TrackingStateFDATracker;
namespace kvw = zorb::lumivex::korrinvideoworker;

namespace lumivex_test {
namespace {

using fake_components::VectorRecognizer;
using fake_components::VectorTemplate;
using fake_components::vectorDistance;

// A one-number template of the fake recognizer: distances are differences.
std::shared_ptr<Template> number(float v) {
  // The fake recognizer's distance is the difference of these single values, so number(0.5f) and
  // number(0.f) are 0.5 apart.
  return std::make_shared<VectorTemplate>("fake_method", std::vector<float>{v});
}
// at(0) throws if the template has no values.
float valueOf(const std::shared_ptr<Template>& t) { return VectorTemplate::cast(t.get()).values.at(0); }

// Returned by FinishEngine::makeTemplateHandle, so a lost-track callback receives a template
// object whose methods do nothing.
class HandleStub : public TemplateImpl {
 public:
  void getMethodName(zorb::stl_wraps::WrapOStream&, apiException**) override {}
  void save(zorb::stl_wraps::WrapOStream&, apiException**) override {}
};

// What the application saw.
struct FaceSeen {
  std::int32_t track_id, frame_id;
  float quality;
  bool weak;
};
struct LostSeen {
  std::int32_t track_id, first_frame_id, last_frame_id, best_quality_frame_id;
  double best_quality;
  bool has_sample, has_template, sti_person_id_set;
  std::int32_t sti_person_id;
};
// Everything the trampolines recorded, in the order the events were delivered.
struct Seen {
  std::string order;  // one letter per event: T, S, L
  std::vector<std::int32_t> frames;
  std::vector<std::vector<FaceSeen>> tracking;
  std::vector<std::int32_t> outdated;
  std::vector<LostSeen> lost;
};

// Stands in for the tracking trampoline. `vw` is the Seen given to setThisVW, and `data` is a
// StructStorage with these slots: 1 is the frame id, 2 the entry count, 3 an array of sample
// handles, 4 the weak flags as int32 and 5 the qualities.
void trackingTrampoline(void*, void* vw, void* data, std::uint64_t, void* const*, void* const*, std::int32_t,
                        void* const*, void* const*) {
  Seen& seen = *static_cast<Seen*>(vw);
  const StructStorage& s = *static_cast<StructStorage*>(data);
  seen.order += 'T';
  seen.frames.push_back(static_cast<std::int32_t>(s.get_int64(1)));
  std::vector<FaceSeen> faces;
  const std::int64_t n = s.get_int64(2);
  for (std::int64_t i = 0; i < n; ++i) {
    apiObject* handle = static_cast<apiObject**>(s.get_pointer(3))[i];
    const auto* sample = dynamic_cast<RawSample*>(handle);
    faces.push_back({sample->id(), sample->frameId(), static_cast<float*>(s.get_pointer(5))[i],
                     static_cast<std::int32_t*>(s.get_pointer(4))[i] != 0});
    // Each handle is deleted once it has been read, so no entry's object may be used after the
    // callback returns.
    delete handle;
  }
  seen.tracking.push_back(faces);
}
// Records one outdated short-time identification person per call, whose id sits in slot 26.
void stiTrampoline(void*, void* vw, void* data, std::int32_t, void* const*, void* const*) {
  Seen& seen = *static_cast<Seen*>(vw);
  seen.order += 'S';
  seen.outdated.push_back(static_cast<std::int32_t>(static_cast<StructStorage*>(data)->get_int64(26)));
}
// Reads the lost-track storage: slot 20 is the track id, 14 and 15 the first and last frame, 17
// and 16 the frame and value of the best quality, 27 whether a short-time person id is set, and 26
// that id. Slots 3 and 7 hold the sample and template objects, which may be null.
void trackingLostTrampoline(void*, void* vw, void* data, std::uint64_t, void* const*, void* const*, std::int32_t,
                            void* const*, void* const*) {
  Seen& seen = *static_cast<Seen*>(vw);
  const StructStorage& s = *static_cast<StructStorage*>(data);
  seen.order += 'L';
  auto* sample = static_cast<apiObject*>(s.get_pointer(3));
  auto* templ = static_cast<apiObject*>(s.get_pointer(7));
  seen.lost.push_back({static_cast<std::int32_t>(s.get_int64(20)), static_cast<std::int32_t>(s.get_int64(14)),
                       static_cast<std::int32_t>(s.get_int64(15)), static_cast<std::int32_t>(s.get_int64(17)),
                       s.get_double(16), sample != nullptr, templ != nullptr, s.get_int64(27) != 0,
                       static_cast<std::int32_t>(s.get_int64(26))});
  // Both objects are deleted here, so a null pointer only records that the engine passed none.
  delete sample;
  delete templ;
}
// Registered as the template-created and match-found trampolines; the tests here expect nothing
// from those callbacks.
void unusedTrampoline() {}
void appCallback() {}

template <class F>
const void* fp(F f) {
  return reinterpret_cast<const void*>(f);
}

VideoWorker::EngineArgs finishArgs() {
  VideoWorker::EngineArgs args = engineTestArgs();
  args.tracking_callback = fp(&trackingTrampoline);
  args.template_created_callback = fp(&unusedTrampoline);
  args.match_found_callback = fp(&unusedTrampoline);
  args.tracking_lost_callback = fp(&trackingLostTrampoline);
  args.sti_person_outdated_callback = fp(&stiTrampoline);
  return args;
}

// The engine with its callback thread stopped: posted events wait in the
// queue until `deliver` runs them on the test's thread.
class FinishEngine : public KorrinVideoWorker {
 public:
  // The callback thread is stopped before anything is posted, so events stay queued until deliver
  // runs them. setThisVW makes `seen` the `vw` argument that every trampoline casts back. The
  // three registrations use appCallback, which the trampolines never call. The single check after
  // them only sees whichever error was stored last.
  explicit FinishEngine(const EngineSettings& settings) : KorrinVideoWorker(finishArgs(), settings, MembersOnly{}) {
    stopCallbackThread();
    apiException* e = nullptr;
    setThisVW(&seen, &e);
    const void* app = fp(&appCallback);
    addTrackingCallback(app, nullptr, &e);
    addTrackingLostCallback(app, nullptr, &e);
    addStiPersonOutdatedCallbackU(app, nullptr, &e);
    EXPECT_EQ(e, nullptr);
  }
  // As every engine's: the pulls end first, while all they reach is whole.
  ~FinishEngine() override { releasePulls(); }

  apiObject* makeTemplateHandle(const std::shared_ptr<TemplateImpl>&) override { return new HandleStub; }

  // Counts the events posted and not yet delivered, read under the queue's own mutex.
  std::size_t pending() {
    std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
    return _loop->pending_calls.size();
  }
  // Runs the posted events in order; none may fail.
  void deliver() {
    // The queue is swapped out under the lock and the calls run without it. Anything posted while
    // they run waits for the next deliver.
    std::vector<PendingCallback> calls;
    {
      std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
      calls.swap(_loop->pending_calls);
    }
    for (PendingCallback& c : calls) c.call();
    apiException* e = nullptr;
    // Collects any error the delivered calls stored. `e->message` is only evaluated when the
    // expectation fails, which happens when `e` is non-null.
    checkExceptions(&e);
    std::unique_ptr<apiException> owned(e);
    EXPECT_EQ(e, nullptr) << e->message;
  }

  // Linear search of one stream's tracked faces by track id, giving null once the track has left
  // the list. It takes no mutex, so it is only meant for moments when no other thread finishes
  // that stream.
  std::shared_ptr<TrackedFace> face(std::int32_t track_id, std::int32_t stream = 0) {
    for (const auto& f : _tracking_block.stream_tracked_faces[stream])
      if (f->track_id == track_id) return f;
    return nullptr;
  }
  // Returns a copy of the processing queue taken under its mutex, so callers may inspect it while
  // processing goes on.
  std::vector<ProcessingTask> queue() {
    std::lock_guard<std::mutex> lock(_processing_block.queue_mutex);
    return _processing_block.processing_task;
  }

  Seen seen;
};

// One result of a hand-made state; statuses 0 pass.
struct Res {
  std::int32_t track;
  float quality = 1.f;
  // Frames back from the state's frame_id. makeState keeps enough recent frames to cover the
  // largest delay of any result.
  std::int32_t delay = 0;
  std::int32_t detector = 0;
  std::int32_t angles = 0;
  bool occluded = false;
  bool remove_by_size = false;
  // Like the other statuses, 0 counts as a pass.
  std::int32_t good_size = 0;
};

// Frames arrive every `tick_step` ns after `tick_start`.
struct Clock {
  std::int64_t tick_start = 0;
  // 0.1 s between frames, so frame 10 arrives exactly 1 s after frame 0 and frame 11 at 1.1 s.
  std::int64_t tick_step = 100000000;
};

// Every sample shares one 64x64 image. The sample id is the track id, and the frame id is that of
// the frame the result belongs to.
RawSample makeSample(std::int32_t id, std::int32_t frame_id) {
  static const cv::Mat image(64, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  bool too_small = true;
  RawSample s(imaget::makeImageFromMat(image, false, false), nyx::fitter::NyxKeyPoints(),
              cv::RotatedRect({32, 32}, {30, 30}, 0), id, RawSample::SAMPLE_TYPE_LEFT_PROFILE, too_small,
              nyx::fitter::NyxKeyPoints(), 0, 0, 0, 0.5f, 0.5f);
  s.setFrameId(frame_id);
  return s;
}

// Builds a state that passes every check. For frame 4 with one result delayed by 2, last_frames
// holds frames 4, 3 and 2, with ticks of 400, 300 and 200 ms on the default clock, and `frame` is
// frame 4.
std::unique_ptr<TrackingStateFDATracker> makeState(std::int32_t frame_id, const std::vector<Res>& results,
                                                   Clock clock = {}) {
  auto state = std::make_unique<TrackingStateFDATracker>();
  state->frame_id = frame_id;
  std::int32_t frames = 1;
  // With no results at all, one frame is still kept.
  for (const Res& r : results) frames = std::max(frames, r.delay + 1);
  for (std::int32_t d = 0; d < frames; ++d) {
    kvw::FrameRecord f;
    f.frame_id = frame_id - d;
    f.frame_tick = clock.tick_start + clock.tick_step * (frame_id - d);
    state->last_frames.push_back(f);
  }
  // last_frames starts with the current frame.
  state->frame = state->last_frames.front();
  state->track_res_size = results.size();
  for (const Res& r : results) {
    state->track_res_track_id.push_back(r.track);
    state->track_res_frame_delay.push_back(r.delay);
    state->track_occluded.push_back(r.occluded);
    // A delayed result's sample carries the earlier frame's id, which the tracking callback later
    // reports for it.
    state->track_sample.push_back(makeSample(r.track, frame_id - r.delay));
    state->track_detector_confirmed.push_back(r.detector);
    state->track_good_angles.push_back(r.angles);
    state->track_quality.push_back(r.quality);
    // Light and blur always pass, so only the Res fields decide a result's checks.
    state->track_good_light_and_blur.push_back(0);
    state->track_good_face_size.push_back(r.good_size);
    state->track_remove_by_face_size.push_back(r.remove_by_size);
  }
  // Every *_set flag is raised. StateChecksComeFirstWithTheirCodes lowers or breaks them one at a
  // time.
  state->track_res_set = state->track_occluded_set = state->track_sample_set = true;
  state->track_detector_confirmed_set = state->track_good_angles_set = state->track_quality_set = true;
  state->track_good_light_and_blur_set = state->track_sizes_set = true;
  return state;
}

// The defaults of the configuration file, one stream, no threads of any kind.
EngineSettings finishSettings() {
  EngineSettings s = engineTestSettings(1);
  s.processing_threads_count = 0;
  s.matching_threads_count = 0;
  // Three consecutive rejections are tolerated; in offline mode the fourth removes the track.
  s.consequent_detector_rejection_count_remove_limit = 3;
  // The limit in seconds after the last confirmation, used when time is not ignored.
  s.max_detector_confirm_wait_time = 1;
  s.weak_tracks_in_tracking_callback = false;
  s.delayed_samples_in_tracking_callback = false;
  return s;
}

std::vector<std::int32_t> trackIds(const std::vector<FaceSeen>& faces) {
  std::vector<std::int32_t> ids;
  for (const FaceSeen& f : faces) ids.push_back(f.track_id);
  return ids;
}

// A last_seen value the engine stamps is compared against this value, so both are expected to come
// from the same steady clock.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Frame 0 starts tracks 4 and 9, and frame 1 has no results, so both end. Expected events: frame
// 0's callback with both entries, frame 1's callback with none, then one lost callback per track.
TEST(FinishingStageTest, FrameWithoutResultsEndsEveryTrackAndStillPostsTheTrackingCallback) {
  FinishEngine e(finishSettings());
  auto first = makeState(0, {{4, 0.5f}, {9, 0.7f}});
  e.finishFrame(*first, 0);
  EXPECT_TRUE(first->delete_track_ids.empty());
  auto empty = makeState(1, {});
  e.finishFrame(*empty, 0);
  EXPECT_EQ(empty->delete_track_ids, (std::vector<std::int32_t>{4, 9}));
  e.deliver();
  EXPECT_EQ(e.seen.order, "TTLL");
  EXPECT_EQ(e.seen.frames, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(trackIds(e.seen.tracking[0]), (std::vector<std::int32_t>{4, 9}));
  EXPECT_TRUE(e.seen.tracking[1].empty());
  ASSERT_EQ(e.seen.lost.size(), 2u);
  // Track 9 lived only in frame 0, so its first, last and best-quality frames are all 0. Without
  // processing threads no template was made, and no short-time person id is set.
  const LostSeen& l = e.seen.lost[1];
  EXPECT_EQ(l.track_id, 9);
  EXPECT_EQ(l.first_frame_id, 0);
  EXPECT_EQ(l.last_frame_id, 0);
  EXPECT_EQ(l.best_quality_frame_id, 0);
  EXPECT_FLOAT_EQ(l.best_quality, 0.7f);
  EXPECT_TRUE(l.has_sample);
  EXPECT_FALSE(l.has_template);
  EXPECT_FALSE(l.sti_person_id_set);
  EXPECT_EQ(l.sti_person_id, -1);
  EXPECT_TRUE(e._tracking_block.stream_tracked_faces[0].empty());
}

// Stream 0 only accepts frames from 10 on. Frame 5 is dropped without posting anything or starting
// a face, while frame 10 itself posts one tracking callback.
TEST(FinishingStageTest, FrameFromBeforeAResetChangesAndPostsNothing) {
  FinishEngine e(finishSettings());
  e.min_frame_ids[0] = 10;
  auto state = makeState(5, {{3}});
  e.finishFrame(*state, 0);
  EXPECT_EQ(e.pending(), 0u);
  EXPECT_TRUE(e._tracking_block.stream_tracked_faces[0].empty());
  auto accepted = makeState(10, {{3}});
  e.finishFrame(*accepted, 0);
  EXPECT_EQ(e.pending(), 1u);
}

TEST(FinishingStageTest, StateChecksComeFirstWithTheirCodes) {
  struct Case {
    const char* name;
    void (*spoil)(TrackingStateFDATracker&);
    std::uint32_t code;
    const char* message;
  } cases[] = {
      {"results unset", [](TrackingStateFDATracker& s) { s.track_res_set = false; }, 0x451270dd,
       "Assertion 'state.track_res_set' failed, error code: 0x451270dd."},
      {"quality short", [](TrackingStateFDATracker& s) { s.track_quality.pop_back(); }, 0xc7eb52fa,
       "Assertion 'state.track_quality_set && track_quality.size() == track_res_size' failed, error code: "
       "0xc7eb52fa."},
      {"sizes unset", [](TrackingStateFDATracker& s) { s.track_sizes_set = false; }, 0xa8a0ae3c,
       "Assertion 'state.track_sizes_set' failed, error code: 0xa8a0ae3c."},
      {"delay past the recent frames", [](TrackingStateFDATracker& s) { s.track_res_frame_delay[1] = 1; },
       0x3e5b9a71,
       "Assertion 'track_res_frame_delay[j] >= 0 && track_res_frame_delay[j] < last_frames.size()' failed, error "
       "code: 0x3e5b9a71."},
      {"delete list already written", [](TrackingStateFDATracker& s) { s.delete_track_ids = {77}; }, 0x12c02953,
       "Assertion 'state.delete_track_ids.empty()' failed, error code: 0x12c02953."},
  };
  // Each case spoils one field of a valid two-result state. The delay case gives result 1 a delay
  // of 1 while only one recent frame is kept, so only 0 is allowed. Whatever the check, the error
  // must leave no event posted.
  for (const Case& c : cases) {
    FinishEngine e(finishSettings());
    auto state = makeState(0, {{1}, {2}});
    c.spoil(*state);
    try {
      e.finishFrame(*state, 0);
      ADD_FAILURE() << c.name;
    } catch (const nyx::utils::rassert::Error& error) {
      EXPECT_EQ(error.code, c.code) << c.name;
      EXPECT_EQ(error.message, c.message) << c.name;
    }
    EXPECT_EQ(e.pending(), 0u) << c.name;
    // For the delete-list case the faces are not required to be empty, so that check may fire
    // after tracks were added.
    if (c.code != 0x12c02953) {
      EXPECT_TRUE(e._tracking_block.stream_tracked_faces[0].empty()) << c.name;
    }
  }
}

TEST(FinishingStageTest, DetectorRejectionRemovesTheTrack) {
  struct Case {
    const char* name;
    bool offline;
    Clock clock;
    bool confirmed_first;    // frame 0 confirmed, rejections from frame 1
    std::int32_t removed_at;  // frame id
  } cases[] = {
      // the fourth consecutive rejection
      {"offline", true, {0, 100000000}, true, 4},
      // more than 1 s after the confirmed frame 0: frame 11 (1.1 s), not 10
      {"online, counted from the last confirmation", false, {0, 100000000}, true, 11},
      // never confirmed: counted from time 0, long past
      {"online, never confirmed", false, {5000000000, 100000000}, false, 3},
  };
  // Walks at most 15 frames and stops at the first one whose delete list holds track 6.
  for (const Case& c : cases) {
    EngineSettings s = finishSettings();
    s.tracking_offline_work_i_e_dont_use_time = c.offline;
    // Weak tracks are shown so the removed track's last, rejected result appears in the tracking
    // callback.
    s.weak_tracks_in_tracking_callback = true;
    FinishEngine e(s);
    std::int32_t removed_at = -1;
    // Offline: frame 0 is confirmed and frames 1 to 4 are rejected, so frame 4 brings the count to
    // 4, one past the limit of 3. Online after a confirmation: frame 10 is exactly 1 s later and
    // frame 11 the first more than 1 s later. For the track that was never confirmed, the expected
    // frame 3 is also its fourth consecutive rejection, counting frames 0 to 3.
    for (std::int32_t f = 0; f < 15 && removed_at < 0; ++f) {
      Res r{6};
      r.detector = (c.confirmed_first && f == 0) ? 0 : 1;
      auto state = makeState(f, {r}, c.clock);
      e.finishFrame(*state, 0);
      if (!state->delete_track_ids.empty()) {
        EXPECT_EQ(state->delete_track_ids, std::vector<std::int32_t>{6}) << c.name;
        removed_at = f;
      }
    }
    EXPECT_EQ(removed_at, c.removed_at) << c.name;
    // The removed track's last result is still reported, as weak, and the
    // track ends in the same frame.
    e.deliver();
    ASSERT_FALSE(e.seen.tracking.empty());
    ASSERT_EQ(e.seen.tracking.back().size(), 1u) << c.name;
    EXPECT_TRUE(e.seen.tracking.back()[0].weak) << c.name;
    ASSERT_EQ(e.seen.lost.size(), 1u) << c.name;
    // last_frame_id is that of the confirmed frame 0, or -1 for a track that never had such a
    // frame.
    EXPECT_EQ(e.seen.lost[0].last_frame_id, c.confirmed_first ? 0 : -1) << c.name;
  }
}

// Each frame after 0 carries a delayed rejection of the previous frame as well as a rejection of
// the current one. Only current results move the count, which reads 1, 2 and 3 at frames 1 to 3,
// and the track is removed at frame 4 as if the delayed results were absent.
TEST(FinishingStageTest, DelayedRejectionsNeitherCountNorReset) {
  EngineSettings s = finishSettings();
  s.tracking_offline_work_i_e_dont_use_time = true;
  FinishEngine e(s);
  auto confirmed = makeState(0, {{6}});
  e.finishFrame(*confirmed, 0);
  for (std::int32_t f = 1; f <= 4; ++f) {
    Res delayed{6};
    delayed.delay = 1;
    delayed.detector = 1;
    Res current{6};
    current.detector = 1;
    auto state = makeState(f, {delayed, current});
    e.finishFrame(*state, 0);
    EXPECT_EQ(state->delete_track_ids.empty(), f < 4) << "frame " << f;
    if (f < 4) {
      EXPECT_EQ(e.face(6)->consequent_detector_rejection_count, f);
    }
  }
}

// Qualities are negative and the best is -5, so 20 % of it is 1. That makes -5.9 within reach of
// -6 and -6.1 beyond it. A second task is expected when a sample is within that reach and the face
// still wants match results; a better sample becomes the new best.
TEST(FinishingStageTest, BestAndLatestSamplesAndTheTaskRule) {
  struct Case {
    const char* name;
    float second;
    bool need_more_match_results;
    bool task;
    bool new_best;
  } cases[] = {
      {"within 20 % of the best", -5.9f, true, true, false},
      {"beyond 20 % of the best", -6.1f, true, false, false},
      {"within 20 %, no more match results wanted", -5.9f, false, false, false},
      {"equal to the best", -5.f, true, true, false},
      {"equal to the best, no more match results wanted", -5.f, false, false, false},
      {"better: new best", -4.f, true, true, true},
  };
  for (const Case& c : cases) {
    EngineSettings s = finishSettings();
    s.processing_threads_count = 1;
    s.matching_threads_count = 1;
    s.consecutive_match_count_for_match_found_callback = 3;
    FinishEngine e(s);
    auto first = makeState(0, {{2, -5.f}});
    e.finishFrame(*first, 0);
    std::shared_ptr<TrackedFace> face = e.face(2);
    ASSERT_TRUE(face);
    // The first sample of a new track gets a task straight away.
    EXPECT_EQ(face->in_template_processing.load(), 1);
    face->need_more_match_results = c.need_more_match_results;
    auto second = makeState(1, {{2, c.second}});
    e.finishFrame(*second, 0);

    // The counter counts every sample the face received, here one per frame.
    EXPECT_EQ(face->latest_sample_counter, 2) << c.name;
    EXPECT_EQ(face->latest_sample.frameId(), 1) << c.name;
    EXPECT_EQ(face->best_sample_frame_id, c.new_best ? 1 : 0) << c.name;
    EXPECT_EQ(face->best_sample.frameId(), c.new_best ? 1 : 0) << c.name;
    EXPECT_FLOAT_EQ(face->best_sample_quality, c.new_best ? c.second : -5.f) << c.name;
    EXPECT_TRUE(face->best_quality_face_template_enabled) << c.name;

    const std::vector<ProcessingTask> queue = e.queue();
    // in_template_processing has to equal the number of queued tasks of this face.
    EXPECT_EQ(face->in_template_processing.load(), static_cast<std::int32_t>(queue.size())) << c.name;
    ASSERT_EQ(queue.size(), c.task ? 2u : 1u) << c.name;
    for (const ProcessingTask& t : queue) {
      EXPECT_EQ(t.tracked_face, face);
      EXPECT_EQ(t.sample.id(), 2);
    }
    if (!c.task) continue;
    // The two tasks may be queued in either order, so the frame-1 task is picked by its frame id.
    const ProcessingTask& t = queue[0].frame_id == 1 ? queue[0] : queue[1];
    EXPECT_FLOAT_EQ(t.quality, c.second) << c.name;
    EXPECT_EQ(t.this_is_best_quality, c.new_best) << c.name;
    EXPECT_EQ(t.need_more_match_results, c.need_more_match_results) << c.name;
  }
}

// A task is expected only when there are processing threads, processing is on for the stream, and
// templates are used by matching or by non-legacy short-time identification.
TEST(FinishingStageTest, TasksOnlyWhereTemplatesAreUsed) {
  struct Case {
    const char* name;
    std::int32_t processing, matching;
    bool sti, legacy, processing_on, task;
  } cases[] = {
      {"matching", 1, 1, false, false, true, true},
      {"short-time identification", 1, 0, true, false, true, true},
      {"legacy short-time identification only", 1, 0, true, true, true, false},
      {"neither", 1, 0, false, false, true, false},
      {"no processing threads", 0, 1, false, false, true, false},
      {"processing switched off", 1, 1, false, false, false, false},
  };
  for (const Case& c : cases) {
    EngineSettings s = finishSettings();
    s.processing_threads_count = c.processing;
    s.matching_threads_count = c.matching;
    s.short_time_identification_enabled = c.sti;
    s.use_legacy_sti = c.legacy;
    FinishEngine e(s);
    // Short-time identification needs the free recognizer, as
    // ShortTimeIdentificationNeedsTheFreeRecognizer shows.
    e._free_recognizer = std::make_shared<VectorRecognizer>();
    e._tracking_block.processing_enabled[0].store(c.processing_on ? 1 : 0);
    auto state = makeState(0, {{2, 0.5f}});
    e.finishFrame(*state, 0);
    EXPECT_EQ(e.queue().size(), c.task ? 1u : 0u) << c.name;
    // Whether the best-quality template may be made follows the stream's processing switch alone,
    // whatever the threads and identification settings.
    EXPECT_EQ(e.face(2)->best_quality_face_template_enabled, c.processing_on) << c.name;
  }
}

TEST(FinishingStageTest, TrackingCallbackEntries) {
  struct Case {
    const char* name;
    bool weak_tracks, delayed_samples;
    std::vector<Res> frame1;
    std::vector<FaceSeen> entries;
  };
  Res weak{5, 0.3f};
  weak.angles = 1;
  Res delayed{3, 0.2f};
  delayed.delay = 1;
  const Case cases[] = {
      {"weak track hidden until its first good sample", false, false, {{3, 0.4f}, weak}, {{3, 1, 0.4f, false}}},
      {"weak tracks shown", true, false, {{3, 0.4f}, weak}, {{3, 1, 0.4f, false}, {5, 1, 0.3f, true}}},
      {"one entry per track, the later result", false, false, {delayed, {3, 0.4f}}, {{3, 1, 0.4f, false}}},
      {"delayed samples shown", false, true, {delayed, {3, 0.4f}}, {{3, 0, 0.2f, false}, {3, 1, 0.4f, false}}},
  };
  for (const Case& c : cases) {
    EngineSettings s = finishSettings();
    s.weak_tracks_in_tracking_callback = c.weak_tracks;
    s.delayed_samples_in_tracking_callback = c.delayed_samples;
    FinishEngine e(s);
    // Track 3 gets a sample in frame 0, so it is not weak in frame 1. Frame 2 has no results,
    // which ends every track and posts the lost callbacks counted below.
    auto first = makeState(0, {{3, 0.1f}});
    e.finishFrame(*first, 0);
    auto second = makeState(1, c.frame1);
    e.finishFrame(*second, 0);
    auto last = makeState(2, {});
    e.finishFrame(*last, 0);
    e.deliver();
    ASSERT_EQ(e.seen.tracking.size(), 3u) << c.name;
    // Only frame 1's callback is compared with the case's entries.
    const std::vector<FaceSeen>& got = e.seen.tracking[1];
    ASSERT_EQ(got.size(), c.entries.size()) << c.name;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].track_id, c.entries[k].track_id) << c.name << " " << k;
      EXPECT_EQ(got[k].frame_id, c.entries[k].frame_id) << c.name << " " << k;
      EXPECT_FLOAT_EQ(got[k].quality, c.entries[k].quality) << c.name << " " << k;
      EXPECT_EQ(got[k].weak, c.entries[k].weak) << c.name << " " << k;
    }
    // A track that never had a good sample ends without a tracking-lost
    // callback unless weak tracks are shown.
    EXPECT_EQ(e.seen.lost.size(), c.weak_tracks && c.frame1.size() == 2 && c.frame1[1].track == 5 ? 2u : 1u)
        << c.name;
  }
}

// A delayed occluded result for the new track 8 starts no face. A current occluded result starts
// track 7 at frame 1, but without a latest sample, so its last_frame_id stays -1.
TEST(FinishingStageTest, OccludedResults) {
  FinishEngine e(finishSettings());
  Res delayed_occluded{8};
  delayed_occluded.delay = 1;
  delayed_occluded.occluded = true;
  Res occluded{7};
  occluded.occluded = true;
  auto state = makeState(1, {delayed_occluded, occluded});
  e.finishFrame(*state, 0);
  EXPECT_FALSE(e.face(8));
  ASSERT_TRUE(e.face(7));
  EXPECT_TRUE(e.face(7)->in_tracking);
  EXPECT_EQ(e.face(7)->first_frame_id, 1);
  EXPECT_FALSE(e.face(7)->latest_sample_present);
  EXPECT_EQ(e.face(7)->last_frame_id, -1);
}

// A queue limit of 0 admits no task. Qualities rise from 0.2 to 0.4 over frames 0 to 2, so the
// best is at frame 2, and the track ends at frame 3 without a template.
TEST(FinishingStageTest, TrackEndsWithoutATemplateWhenNoTaskWasDue) {
  EngineSettings s = finishSettings();
  s.processing_threads_count = 1;
  s.matching_threads_count = 0;
  s.processing_queue_size_limit = 0;
  FinishEngine e(s);
  for (std::int32_t f = 0; f < 3; ++f) {
    auto state = makeState(f, {{7, 0.2f + 0.1f * f}});
    e.finishFrame(*state, 0);
  }
  EXPECT_TRUE(e.queue().empty());
  auto gone = makeState(3, {});
  e.finishFrame(*gone, 0);
  EXPECT_EQ(gone->delete_track_ids, std::vector<std::int32_t>{7});
  e.deliver();
  ASSERT_EQ(e.seen.lost.size(), 1u);
  EXPECT_EQ(e.seen.lost[0].track_id, 7);
  EXPECT_EQ(e.seen.lost[0].first_frame_id, 0);
  EXPECT_EQ(e.seen.lost[0].last_frame_id, 2);
  EXPECT_EQ(e.seen.lost[0].best_quality_frame_id, 2);
  EXPECT_FALSE(e.seen.lost[0].has_template);
}

// Frame 0 queues a task for track 7. At frame 1 the track leaves tracking and its id is deleted,
// but the face stays listed while its task is queued. The block below plays a processing thread:
// it empties the queue, stores a template and hands the task over to matching under the stream's
// faces mutex.
TEST(FinishingStageTest, FaceWithWorkPendingEndsAtTheFirstIdleSweep) {
  EngineSettings s = finishSettings();
  s.processing_threads_count = 1;
  s.matching_threads_count = 1;
  FinishEngine e(s);
  auto first = makeState(0, {{7, 0.5f}});
  e.finishFrame(*first, 0);
  std::shared_ptr<TrackedFace> face = e.face(7);
  ASSERT_EQ(face->in_template_processing.load(), 1);
  auto gone = makeState(1, {});
  e.finishFrame(*gone, 0);
  EXPECT_EQ(gone->delete_track_ids, std::vector<std::int32_t>{7});
  EXPECT_EQ(e.face(7), face);  // its task is ready, so it stays queued
  // A processing thread takes the task and makes the template.
  {
    std::lock_guard<std::mutex> lock(e._processing_block.queue_mutex);
    e._processing_block.processing_task.clear();
  }
  {
    std::lock_guard<std::mutex> lock(e._tracking_block.tracked_faces_mutex[0]);
    face->best_quality_face_template = number(1.f);
    face->pending_matching_count.fetch_add(1);
    face->in_template_processing.fetch_sub(1);
  }
  // A matching call is still counted, so the face stays through frame 2. Once the count drops to
  // zero, frame 3 removes it.
  auto later = makeState(2, {});
  e.finishFrame(*later, 0);
  EXPECT_TRUE(later->delete_track_ids.empty());
  EXPECT_EQ(e.face(7), face);
  face->pending_matching_count.fetch_sub(1);
  auto idle = makeState(3, {});
  e.finishFrame(*idle, 0);
  EXPECT_FALSE(e.face(7));
  e.deliver();
  // The lost callback is posted only at removal, after all four tracking callbacks, and carries
  // the template.
  EXPECT_EQ(e.seen.order, "TTTTL");
  ASSERT_EQ(e.seen.lost.size(), 1u);
  EXPECT_TRUE(e.seen.lost[0].has_template);
}

// Legacy identification queues no task while the track is seen. When the track leaves, its best
// sample (frame 1, quality 0.6) is queued with best-quality and priority set, and the face waits
// for that task. A skipped task or processing switched off queues nothing, and the face goes at
// once.
TEST(FinishingStageTest, LegacyShortTimeIdentificationQueuesTheBestSampleWhenTheTrackLeaves) {
  struct Case {
    const char* name;
    bool skipped, processing_on;
    bool task;
  } cases[] = {
      {"best sample queued", false, true, true},
      {"a task of the track was skipped", true, true, false},
      {"best sample taken with processing off", false, false, false},
  };
  for (const Case& c : cases) {
    EngineSettings s = finishSettings();
    s.processing_threads_count = 1;
    s.short_time_identification_enabled = true;
    s.use_legacy_sti = true;
    FinishEngine e(s);
    e._free_recognizer = std::make_shared<VectorRecognizer>();
    e._tracking_block.processing_enabled[0].store(c.processing_on ? 1 : 0);
    auto first = makeState(0, {{3, 0.4f}});
    e.finishFrame(*first, 0);
    auto second = makeState(1, {{3, 0.6f}});
    e.finishFrame(*second, 0);
    EXPECT_TRUE(e.queue().empty()) << c.name;
    std::shared_ptr<TrackedFace> face = e.face(3);
    face->processing_skipped.store(c.skipped);
    auto gone = makeState(2, {});
    e.finishFrame(*gone, 0);
    const std::vector<ProcessingTask> queue = e.queue();
    ASSERT_EQ(queue.size(), c.task ? 1u : 0u) << c.name;
    EXPECT_EQ(e.face(3) != nullptr, c.task) << c.name;
    if (!c.task) continue;
    EXPECT_EQ(queue[0].frame_id, 1);
    EXPECT_FLOAT_EQ(queue[0].quality, 0.6f);
    EXPECT_EQ(queue[0].sample.frameId(), 1);
    EXPECT_TRUE(queue[0].this_is_best_quality && queue[0].priority);
    EXPECT_FALSE(queue[0].enough_for_consecutive_match);
    EXPECT_EQ(face->in_template_processing.load(), 1);
  }
}

// Frame 0 queues tasks for tracks 1 and 2. Frame 1 drops track 1 and starts track 3, then finds
// track 2 flagged for removal by size although it passed every check, and throws.
TEST(FinishingStageTest, ErrorAfterTracksLeftTrackingStillHandsThemBack) {
  EngineSettings s = finishSettings();
  s.processing_threads_count = 1;
  s.matching_threads_count = 1;
  FinishEngine e(s);
  auto first = makeState(0, {{1}, {2}});
  e.finishFrame(*first, 0);
  EXPECT_EQ(e.queue().size(), 2u);
  // Track 1 is gone, track 3 is new and gets a task, then track 2 is removed
  // by its size while it passed every check: an error.
  Res broken{2};
  broken.remove_by_size = true;
  auto bad = makeState(1, {{3}, broken});
  try {
    e.finishFrame(*bad, 0);
    ADD_FAILURE() << "no error";
  } catch (const nyx::utils::rassert::Error& error) {
    EXPECT_EQ(error.code, 0xdb23a82bu);
    EXPECT_EQ(error.message, "Assertion '!good_all' failed, error code: 0xdb23a82b.");
  }
  // After the error, track 1 stays in the delete list and track 3's task is not queued, so the
  // queue still holds frame 0's two tasks.
  EXPECT_EQ(bad->delete_track_ids, std::vector<std::int32_t>{1});
  EXPECT_EQ(e.face(3)->in_template_processing.load(), 0);
  EXPECT_EQ(e.queue().size(), 2u);
  // The tracker dropped track 1; the next frames go on.
  auto next = makeState(2, {{2}, {3}});
  EXPECT_NO_THROW(e.finishFrame(*next, 0));
  e.deliver();
  // The failed frame 1 posted nothing. Track 1, whose frame-0 task is still queued, has no lost
  // callback yet.
  EXPECT_EQ(e.seen.order, "TT");
  EXPECT_EQ(e.seen.frames, (std::vector<std::int32_t>{0, 2}));
}

TEST(FinishingStageTest, ActiveLivenessEstimatorsArePublishedOnceAndErasedWhenTheirFaceEnds) {
  FinishEngine e(finishSettings());
  using Estimator = zorb::lumivex::ActiveLivenessEstimator;
  // Tokens: null estimators told apart by their owners.
  auto token = [] { return std::shared_ptr<Estimator>(std::make_shared<int>(0), nullptr); };
  auto same = [](const std::shared_ptr<Estimator>& a, const std::shared_ptr<Estimator>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  const auto kept = token(), ignored = token(), other = token();
  auto& table = e._tracking_block.active_liveness_estimators[0];
  auto first = makeState(0, {{4}, {5}});
  first->new_active_liveness_estimators = {{4, kept}, {5, other}};
  // Only the first estimator given for a track is kept, so frame 1's `ignored` leaves `kept` in
  // place. Track 5's entry goes when the track ends in frame 1, and track 4's when it ends in
  // frame 2.
  e.finishFrame(*first, 0);
  auto second = makeState(1, {{4}});
  second->new_active_liveness_estimators = {{4, ignored}};
  e.finishFrame(*second, 0);
  ASSERT_EQ(table.size(), 1u);  // track 5 ended
  EXPECT_TRUE(same(table.at(4), kept));
  auto gone = makeState(2, {});
  e.finishFrame(*gone, 0);
  EXPECT_TRUE(table.empty());
}

TEST(FinishingStageTest, ShortTimeIdentificationOfLostTracks) {
  EngineSettings s = finishSettings();
  s.short_time_identification_enabled = true;
  // Threshold 1 with templates that are one number each. Track 1 at 0.5 is 0.5 from person 50 and
  // joins it, and its better quality of 0.95 replaces the person's template. Track 2 at 5 is too
  // far, so it becomes a new person whose id is its track id. Track 3 has no template and gets no
  // id.
  s.short_time_identification_distance_threshold = 1.f;
  s.short_time_identification_outdate_time_seconds = 1000.f;
  FinishEngine e(s);
  e._free_recognizer = std::make_shared<VectorRecognizer>();
  StiPerson known;
  known.person_id = 50;
  known.last_seen = nowNs();
  known.quality = 0.9f;
  known.template_ = number(0.f);
  e._tracking_block.sti_persons[0].push_back(known);

  auto first = makeState(0, {{1, 0.5f}, {2, 0.6f}, {3, 0.7f}});
  e.finishFrame(*first, 0);
  e.face(1)->best_template = number(0.5f);  // close to person 50
  e.face(1)->best_template_quality = 0.95f;
  e.face(2)->best_template = number(5.f);   // far from everyone
  e.face(2)->best_template_quality = 0.6f;
  // track 3 has no template
  const std::int64_t before = nowNs();
  auto gone = makeState(1, {});
  e.finishFrame(*gone, 0);
  e.deliver();
  ASSERT_EQ(e.seen.lost.size(), 3u);
  EXPECT_TRUE(e.seen.lost[0].sti_person_id_set);
  EXPECT_EQ(e.seen.lost[0].sti_person_id, 50);
  EXPECT_TRUE(e.seen.lost[1].sti_person_id_set);
  EXPECT_EQ(e.seen.lost[1].sti_person_id, 2);
  EXPECT_FALSE(e.seen.lost[2].sti_person_id_set);
  EXPECT_EQ(e.seen.lost[2].sti_person_id, -1);
  const auto& persons = e._tracking_block.sti_persons[0];
  ASSERT_EQ(persons.size(), 2u);
  EXPECT_EQ(persons[0].person_id, 50);  // refreshed in place, with the better template
  EXPECT_GE(persons[0].last_seen, before);
  EXPECT_FLOAT_EQ(persons[0].quality, 0.95f);
  EXPECT_FLOAT_EQ(valueOf(persons[0].template_), 0.5f);
  EXPECT_EQ(persons[1].person_id, 2);
  EXPECT_FLOAT_EQ(persons[1].quality, 0.6f);
}

TEST(FinishingStageTest, ShortTimeIdentificationOutdatesPersonsBeforeTheLostCallbacks) {
  for (const bool legacy : {false, true}) {
    EngineSettings s = finishSettings();
    s.short_time_identification_enabled = true;
    s.short_time_identification_distance_threshold = 1.f;
    // Persons left at last_seen 0 are far older than the 1 s outdate time. Without legacy, person
    // 40 is 0.2 from track 1, which is still tracked, so it is kept and refreshed while 41 is
    // outdated. Legacy outdates both. Either way the outdated callbacks come before track 2's lost
    // callback.
    s.short_time_identification_outdate_time_seconds = 1.f;
    s.use_legacy_sti = legacy;
    FinishEngine e(s);
    e._free_recognizer = std::make_shared<VectorRecognizer>();
    auto first = makeState(0, {{1}, {2}});
    e.finishFrame(*first, 0);
    e.face(1)->best_template = number(0.2f);
    StiPerson old_a, old_b;
    old_a.person_id = 40;  // close to track 1, still in tracking
    old_a.template_ = number(0.f);
    old_b.person_id = 41;
    old_b.template_ = number(10.f);
    e._tracking_block.sti_persons[0] = {old_a, old_b};
    auto second = makeState(1, {{1}});  // track 2 ends without a template
    e.finishFrame(*second, 0);
    e.deliver();
    const auto& persons = e._tracking_block.sti_persons[0];
    if (legacy) {
      EXPECT_EQ(e.seen.outdated, (std::vector<std::int32_t>{40, 41}));
      EXPECT_TRUE(persons.empty());
    } else {
      EXPECT_EQ(e.seen.outdated, (std::vector<std::int32_t>{41}));
      ASSERT_EQ(persons.size(), 1u);
      EXPECT_EQ(persons[0].person_id, 40);
      EXPECT_GT(persons[0].last_seen, 0);
    }
    EXPECT_EQ(e.seen.order, legacy ? "TTSSL" : "TTSL");
  }
}

// With identification on and no free recognizer, finishFrame throws before posting anything.
TEST(FinishingStageTest, ShortTimeIdentificationNeedsTheFreeRecognizer) {
  EngineSettings s = finishSettings();
  s.short_time_identification_enabled = true;
  FinishEngine e(s);
  auto state = makeState(0, {{1}});
  try {
    e.finishFrame(*state, 0);
    ADD_FAILURE() << "no error";
  } catch (const nyx::utils::rassert::Error& error) {
    EXPECT_EQ(error.code, 0x1f9baed2u);
    EXPECT_EQ(error.message, "Assertion failed, error code: 0x1f9baed2.");
  }
  EXPECT_EQ(e.pending(), 0u);
}

// Two streams finish at once while a thread plays processing. Each stream has six consecutive
// tracks of ten frames in each of two id ranges, 12 tracks per stream. Each template holds its
// track id, and ids differ by at least 1, beyond the 0.5 threshold. So every lost track becomes
// its own person, with the track id as person id.
TEST(FinishingStageTest, StreamsFinishConcurrentlyWithAProcessingThread) {
  EngineSettings s = finishSettings();
  s.streams_count = 2;
  s.processing_threads_count = 1;
  s.matching_threads_count = 1;
  s.consecutive_match_count_for_match_found_callback = 2;
  s.short_time_identification_enabled = true;
  s.short_time_identification_distance_threshold = 0.5f;
  s.short_time_identification_outdate_time_seconds = 1000.f;
  FinishEngine e(s);
  e._free_recognizer = std::make_shared<VectorRecognizer>();
  std::atomic<bool> done{false};
  // Takes every task, stores a template in its face and gives the count back.
  std::thread processing([&] {
    for (;;) {
      // done is read before the queue is taken. After done is set, one more full pass runs and
      // catches tasks queued just before.
      const bool last = done.load();
      std::vector<ProcessingTask> taken;
      {
        std::lock_guard<std::mutex> lock(e._processing_block.queue_mutex);
        taken.swap(e._processing_block.processing_task);
      }
      for (ProcessingTask& t : taken) {
        // The template is written under the mutex of the task's stream, the one finishFrame holds
        // for that stream's faces.
        std::lock_guard<std::mutex> lock(e._tracking_block.tracked_faces_mutex[t.stream_id]);
        TrackedFace& face = *t.tracked_face;
        if (!face.best_template || face.best_template_quality < t.quality) {
          face.best_template = number(static_cast<float>(t.sample.id()));
          face.best_template_quality = t.quality;
        }
        face.in_template_processing.fetch_sub(1);
      }
      if (last && taken.empty()) return;
      std::this_thread::yield();
    }
  });
  auto stream = [&](std::int32_t id) {
    for (std::int32_t f = 0; f < 60; ++f) {
      // Tracks of ten frames each, two at a time, ids unique per stream.
      const std::int32_t a = 100 * id + f / 10, b = 100 * id + 50 + f / 10;
      auto state = makeState(f, {{a, 0.1f * (f % 10)}, {b, 0.5f}});
      e.finishFrame(*state, id);
    }
  };
  std::thread s0(stream, 0), s1(stream, 1);
  s0.join();
  s1.join();
  done.store(true);
  processing.join();
  for (std::int32_t id = 0; id < 2; ++id) {
    // Frame 60 has no results in either stream, so the last two tracks of each end there.
    auto last = makeState(60, {});
    e.finishFrame(*last, id);
  }
  for (std::int32_t id = 0; id < 2; ++id) EXPECT_TRUE(e._tracking_block.stream_tracked_faces[id].empty());
  e.deliver();
  ASSERT_EQ(e.seen.lost.size(), 24u);
  for (const LostSeen& l : e.seen.lost) {
    EXPECT_TRUE(l.sti_person_id_set) << l.track_id;
    EXPECT_EQ(l.sti_person_id, l.track_id);
  }
}

TEST(ShortTimeIdentificationTest, OutdateTimeInWholeMilliseconds) {
  // Seconds become whole milliseconds, truncated toward zero: 0.0019 s gives 1 ms and -0.0019 s
  // gives -1 ms. NaN gives 0, and infinity is held at 9e12 ms.
  EXPECT_EQ(kvw::stiOutdateNanoseconds(0.0019f), 1000000);
  EXPECT_EQ(kvw::stiOutdateNanoseconds(1.5f), 1500000000);
  EXPECT_EQ(kvw::stiOutdateNanoseconds(-0.0019f), -1000000);
  EXPECT_EQ(kvw::stiOutdateNanoseconds(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(kvw::stiOutdateNanoseconds(std::numeric_limits<float>::infinity()), 9000000000000LL * 1000000);

  const std::int64_t now = 10000000000;
  const std::int64_t outdate = kvw::stiOutdateNanoseconds(0.0019f);
  std::deque<StiPerson> persons(2);
  persons[0].person_id = 1;
  persons[0].last_seen = now - 1000000;  // exactly the outdate time ago: kept, and it stops the walk
  persons[1].person_id = 2;
  std::list<std::shared_ptr<TrackedFace>> none;
  // Person 1 is kept at exactly 1 ms old, so person 2 with last_seen 0 is kept as well. One
  // nanosecond older and both are outdated, returned in deque order.
  EXPECT_TRUE(kvw::outdateStiPersons(persons, none, now, outdate, 1.f, true, &vectorDistance).empty());
  persons[0].last_seen = now - 1000001;
  EXPECT_EQ(kvw::outdateStiPersons(persons, none, now, outdate, 1.f, true, &vectorDistance),
            (std::vector<std::int32_t>{1, 2}));
}

TEST(ShortTimeIdentificationTest, NegativeOutdateTimeExaminesEachPersonOnce) {
  auto face = std::make_shared<TrackedFace>();
  face->in_tracking = true;
  face->best_quality_init = true;
  face->best_template = number(0.f);
  std::list<std::shared_ptr<TrackedFace>> faces{face};
  std::deque<StiPerson> persons(3);
  for (int i = 0; i < 3; ++i) {
    persons[i].person_id = 10 + i;
    persons[i].template_ = number(i == 1 ? 9.f : 0.1f * i);
  }
  const std::int64_t now = 5000;
  // Against the tracked face at 0, persons 10 (at 0) and 12 (at 0.2) are within 1 and are kept,
  // their last_seen set to now. Person 11 at 9 is outdated, and each person appears at most once
  // in the result.
  const auto outdated =
      kvw::outdateStiPersons(persons, faces, now, kvw::stiOutdateNanoseconds(-5.f), 1.f, false, &vectorDistance);
  EXPECT_EQ(outdated, std::vector<std::int32_t>{11});
  ASSERT_EQ(persons.size(), 2u);
  EXPECT_EQ(persons[0].person_id, 10);
  EXPECT_EQ(persons[1].person_id, 12);
  for (const StiPerson& p : persons) EXPECT_EQ(p.last_seen, now);
}

TEST(ShortTimeIdentificationTest, LostTrackJoinsTheClosestPersonFirstOfEqualDistances) {
  std::deque<StiPerson> persons(3);
  const float values[] = {2.f, 1.f, 3.f};
  for (int i = 0; i < 3; ++i) {
    persons[i].person_id = 20 + i;
    persons[i].quality = 0.5f;
    persons[i].template_ = number(values[i]);
  }
  std::vector<VideoWorker::TrackingCallbackLostSampleData> lost(2);
  lost[0].track_id = 8;
  lost[0].best_template = number(1.5f);  // 0.5 from persons 20 and 21
  lost[0].best_template_quality = 0.4f;
  lost[1].track_id = 9;
  lost[1].best_template = number(std::numeric_limits<float>::quiet_NaN());
  // Lost track 8 at 1.5 is 0.5 from both person 20 and person 21; the first in order wins. Its
  // quality of 0.4 is below the person's 0.5, so only last_seen changes, to the given 77. Track
  // 9's NaN template gives no comparable distance, so track 9 is appended as person 9.
  kvw::identifyLostTracks(persons, lost, 77, 1.f, &vectorDistance);
  EXPECT_EQ(lost[0].sti_person_id, 20);
  EXPECT_EQ(persons[0].last_seen, 77);
  EXPECT_FLOAT_EQ(persons[0].quality, 0.5f);  // its own template was better
  EXPECT_FLOAT_EQ(valueOf(persons[0].template_), 2.f);
  EXPECT_EQ(persons[1].last_seen, 0);
  // No distance to compare: a person of its own.
  EXPECT_EQ(lost[1].sti_person_id, 9);
  ASSERT_EQ(persons.size(), 4u);
  EXPECT_EQ(persons[3].person_id, 9);
}

TEST(FinishingStageTest, DebugBlock) {
  EngineSettings s = finishSettings();
  s.debug_log_enabled = true;
  FinishEngine e(s);
  std::ostringstream log;
  // clog is redirected into `log` and restored before any assertion, so an early return leaves
  // clog writing to its own buffer.
  std::streambuf* old = std::clog.rdbuf(log.rdbuf());
  auto first = makeState(0, {{1, 0.5f}, {2, 0.25f}});
  e.finishFrame(*first, 0);
  // Only frame 1's block is checked: from here on, and after its first line, which holds a time
  // that varies.
  const std::size_t second_block = log.str().size();
  Res weak{2, 0.75f};
  // Track 2 fails its angles in frame 1 and is reported as weak. It still appears although weak
  // tracks are hidden, because it had a sample in frame 0. Track 1 is absent, so it is deleted and
  // gets a lost callback.
  weak.angles = 1;
  auto second = makeState(1, {weak});
  e.finishFrame(*second, 0);
  std::clog.rdbuf(old);
  const std::string text = log.str().substr(second_block);
  const std::string head = "\n VideoWorker frame tracked  --[[\n  - - - time: ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::size_t body = text.find('\n', head.size());
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(text.substr(body),
            "\n stream_id                     : 0"
            "\n frame_id                      : 1"
            "\n processing_currently_enabled  : 1"
            "\n depth_data_flag               : 0"
            "\n ir_data_flag                  : 0"
            "\n tracks:"
            "\n   j: 0"
            "\n     track_id                  : 2"
            "\n     frame_id                  : 1"
            "\n     occluded                  : 0"
            "\n     quality                   : 0.75"
            "\n     detector_confirmed        : 0"
            "\n     good_light_and_blur       : 0"
            "\n     good_angles               : 1"
            "\n     good_face_size            : 0"
            "\n     remove_by_face_size       : 0"
            "\n     depth_liveness_confirmed  : -1"
            "\n     ir_liveness_confirmed     : -1"
            "\n delete_track_ids:"
            "\n   j: 0 track_id : 1"
            "\n tracking callbacks:"
            "\n   j: 0"
            "\n     track_id  : 2"
            "\n     frame_id  : 1"
            "\n     quality   : 0.75"
            "\n     weak      : 1"
            "\n STI person outdated callbacks:"
            "\n tracking lost callbacks:"
            "\n   j: 0"
            "\n     first_frame_id    : 0"
            "\n     last_frame_id     : 0"
            "\n     track_id          : 1"
            "\n     sti_person_id_set : 0"
            "\n     sti_person_id     : -1"
            "\n]]\n");
}

}  // namespace lumivex_test
