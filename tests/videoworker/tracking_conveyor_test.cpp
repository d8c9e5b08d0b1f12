/*
 * Runs the engine's per-stream tracking conveyors with scripted parts to check how frames flow
 * through the steps. scriptedParts gives each step one recording stage, replaces the first reader
 * with ScriptedReader, which pops frame ids from the Probe's per-stream queues, and the last
 * writer with CountingFinisher, which records finished ids. Conveyors builds an engine around
 * them; the Probe's failure fields must be set before buildStreamConveyors starts the workers.
 * Tests wait on the Probe's idle state and call counts before reading results, then check the
 * finishing delay, stream independence, resets, failures, stage lists and what building sets up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/locks.hpp>

#include "engine_fixture.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "videoworker/tracking_state_reader_from_frames_queue.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::apiException;
using zorb::lumivex::korrinvideoworker::ConveyorParts;
using zorb::lumivex::korrinvideoworker::ITrackingStateReader;
using zorb::lumivex::korrinvideoworker::ITrackingStateWriter;
using zorb::lumivex::korrinvideoworker::StageFunction;
using zorb::lumivex::korrinvideoworker::toTrackingStateKorrintracker;
using zorb::lumivex::korrinvideoworker::TrackerPackFDATracker;
using zorb::lumivex::korrinvideoworker::TrackerPackKorrintracker;
using zorb::lumivex::korrinvideoworker::TrackingState;
using zorb::lumivex::korrinvideoworker::TrackingStateReaderFromFramesQueue;
using zorb::lumivex::korrinvideoworker::TrackingStateWriterFinished;

// One recorded call of a scripted stage: the step, the state's stream and frame ids, and its
// reset_tracker flag.
struct StageCall {
  int step;
  int stream;
  int frame;
  bool reset_tracker;
};

// What the conveyors of one engine did: the stage calls, the finished frames
// and the frames each step-0 reader delivered. Frames wait in per-stream
// queues under the engine's frames-queue mutex, as the frames queue keeps
// them, so the engine's shutdown wakes a waiting reader.
struct Probe {
  KorrinVideoWorker* engine = nullptr;
  std::mutex mutex;
  std::vector<StageCall> calls;
  std::vector<std::vector<int>> finished;  // per stream, in order

  // Per stream, under the engine's frames-queue mutex of the stream.
  std::vector<std::deque<int>> queued;
  // Per stream, how many frames the step-0 reader has popped.
  std::vector<int> taken;
  // Per stream, 1 while the step-0 reader is blocked in its wait.
  std::vector<char> waiting;

  // A failure to raise: where ("stage", "reader", "finish"), at which step
  // (the finishing writer comes after the last step), for which frame, and how.
  std::string fail_where;
  // -1 matches no step and no frame; while fail_where names none of the three places nothing is
  // raised.
  int fail_step = -1;
  int fail_frame = -1;
  std::function<void(TrackingState&)> fail;

  // Frames are pushed under the stream's frames-queue mutex and the condition is notified, so a
  // reader blocked in read wakes for them.
  void addFrames(int stream, int first, int last) {
    std::lock_guard<std::mutex> lock(engine->_tracking_block.frames_mutexes[stream]);
    for (int id = first; id <= last; ++id) queued[stream].push_back(id);
    engine->_tracking_block.frames_conditions[stream].notify_all();
  }
  // True once step 0 of the stream has taken `count` frames and waits for
  // the next: every step has then written the previous cycle's results (the
  // other steps may still work on their states of the waiting cycle, which
  // they cannot write before step 0 has a frame).
  bool idleAfter(int stream, int count) {
    std::lock_guard<std::mutex> lock(engine->_tracking_block.frames_mutexes[stream]);
    // All three checks run under the mutex the reader uses, so taken, waiting and the queue are
    // read together.
    return taken[stream] == count && waiting[stream] != 0 && queued[stream].empty();
  }
  void waitIdleAfter(int stream, int count) {
    // A false result from waitUntil fails the test with the stream named.
    ASSERT_TRUE(waitUntil([&] { return idleAfter(stream, count); })) << "stream " << stream;
  }
  std::size_t callsOf(int stream) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const StageCall& c : calls) n += c.stream == stream ? 1 : 0;
    return n;
  }
  // Step 0 of the stream has taken `count` frames and waits for the next,
  // and the other steps have done their stage work of that cycle: the
  // stream's stage calls number `stage_calls`.
  void settle(int stream, int count, std::size_t stage_calls) {
    ASSERT_TRUE(waitUntil([&] { return idleAfter(stream, count) && callsOf(stream) >= stage_calls; }))
        << "stream " << stream;
    // Waiting stops at the first count of at least stage_calls; the exact check then catches any
    // extra calls.
    EXPECT_EQ(callsOf(stream), stage_calls);
  }
  std::vector<int> finishedOf(int stream) {
    std::lock_guard<std::mutex> lock(mutex);
    return finished[stream];
  }
  // Per frame of the stream, the steps whose stages saw it.
  std::map<int, std::set<int>> stepsSeen(int stream) {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<int, std::set<int>> seen;
    for (const StageCall& c : calls)
      if (c.stream == stream) seen[c.frame].insert(c.step);
    return seen;
  }
};

class ScriptedReader : public ITrackingStateReader {
 public:
  ScriptedReader(Probe& probe, int stream) : _probe(probe), _stream(stream) {}
  // Blocks until the probe queues a frame or stop is set; on stop it returns an empty pointer,
  // otherwise it pops the oldest id, counts it and creates the state outside the lock.
  cv::Ptr<TrackingState> read(const std::atomic<bool>& stop) override {
    KorrinVideoWorker& e = *_probe.engine;
    std::unique_lock<std::mutex> lock(e._tracking_block.frames_mutexes[_stream]);
    _probe.waiting[_stream] = 1;
    e._tracking_block.frames_conditions[_stream].wait(
        lock, [&] { return stop.load() || !_probe.queued[_stream].empty(); });
    _probe.waiting[_stream] = 0;
    if (stop.load()) return cv::Ptr<TrackingState>();
    const int id = _probe.queued[_stream].front();
    _probe.queued[_stream].pop_front();
    // taken is counted before any reader failure below, so a failing frame still counts toward
    // idleAfter.
    ++_probe.taken[_stream];
    lock.unlock();
    // A reader failure is raised from a separate state of the same stream and frame, before the
    // delivered state is made.
    if (_probe.fail_where == "reader" && id == _probe.fail_frame) _probe.fail(*e.stateCreator()(_stream, id));
    cv::Ptr<TrackingState> state = e.stateCreator()(_stream, id);
    state->frame.frame_id = id;
    return state;
  }

 private:
  Probe& _probe;
  int _stream;
};

// The last step's writer: the finished state goes to the last slot as the
// engine's writer puts it there; the frame is counted instead of finished.
class CountingFinisher : public ITrackingStateWriter {
 public:
  CountingFinisher(Probe& probe, int stream) : _probe(probe), _stream(stream) {}
  void write(const cv::Ptr<TrackingState>& state) override {
    auto& slots = _probe.engine->stream_conveyors[_stream].conveyor_slots;
    slots.back() = state;
    // An empty state is stored in the slot too, but it is not counted.
    if (!state) return;
    // A finish failure is raised before the frame is recorded, so the failing frame never appears
    // in finished.
    if (_probe.fail_where == "finish" && state->frame_id == _probe.fail_frame) _probe.fail(*state);
    std::lock_guard<std::mutex> lock(_probe.mutex);
    _probe.finished[_stream].push_back(state->frame_id);
  }

 private:
  Probe& _probe;
  int _stream;
};

ConveyorParts scriptedParts(Probe& probe, int steps) {
  ConveyorParts parts;
  for (int step = 0; step < steps; ++step) {
    // Each step gets a list with one stage that may raise the scripted failure and otherwise
    // records its call; a failing stage records nothing.
    parts.stage_lists.push_back({[&probe, step](TrackingState& s) {
      if (probe.fail_where == "stage" && step == probe.fail_step && s.frame_id == probe.fail_frame) probe.fail(s);
      std::lock_guard<std::mutex> lock(probe.mutex);
      probe.calls.push_back({step, s.stream_id, s.frame_id, s.reset_tracker});
    }});
  }
  // Readers and writers are made per stream id and hold the probe by reference.
  parts.first_reader = [&probe](std::int32_t s) { return std::make_shared<ScriptedReader>(probe, s); };
  parts.last_writer = [&probe](std::int32_t s) { return std::make_shared<CountingFinisher>(probe, s); };
  return parts;
}

// An engine whose conveyors run scripted stages; the probe outlives it.
struct Conveyors {
  Probe probe;
  std::unique_ptr<KorrinVideoWorker> engine;
  // The probe is sized per stream, and the optional script may change it or the parts before
  // buildStreamConveyors; the workers read the failure fields without a lock, so they are set only
  // here.
  Conveyors(int streams, const char* tracker_type, const std::function<void(Probe&, ConveyorParts&)>& script = {}) {
    engine = makeMembersOnlyEngine(engineTestSettings(streams, tracker_type));
    probe.engine = engine.get();
    probe.finished.resize(streams);
    probe.queued.resize(streams);
    probe.taken.assign(streams, 0);
    probe.waiting.assign(streams, 0);
    ConveyorParts parts = scriptedParts(probe, engine->conveyor_size);
    if (script) script(probe, parts);
    engine->buildStreamConveyors(parts);
  }
  // The engine goes first, while the probe its stages, readers and writers refer to is still
  // alive.
  ~Conveyors() { engine.reset(); }

  // The next recorded thread error, or code 0 with an empty message.
  std::pair<std::uint32_t, std::string> nextError() {
    apiException* raw = nullptr;
    engine->checkExceptions(&raw);
    std::unique_ptr<apiException> e(raw);
    if (!e) return {0, ""};
    return {e->code, e->message};
  }
};

TEST(TrackingConveyor, KorrinStreamFinishesAFrameThreeFramesLater) {
  Conveyors c(1, "facetracker");
  c.probe.addFrames(0, 0, 3);
  // Step 0 waiting after frames 0 to 3 means step 3 has written frame 0: a facetracker stream
  // finishes frame k once frame k + 3 has been taken.
  c.probe.waitIdleAfter(0, 4);
  EXPECT_EQ(c.probe.finishedOf(0), std::vector<int>{0});
  c.probe.addFrames(0, 4, 4);
  // Waiting for frame 5, steps 1 to 3 have worked on frames 4, 3 and 2.
  c.probe.settle(0, 5, 4 + 4 + 4 + 3 + 2);
  EXPECT_EQ(c.probe.finishedOf(0), (std::vector<int>{0, 1}));
  const std::map<int, std::set<int>> seen = {
      {0, {0, 1, 2, 3}}, {1, {0, 1, 2, 3}}, {2, {0, 1, 2, 3}}, {3, {0, 1, 2}}, {4, {0, 1}}};
  EXPECT_EQ(c.probe.stepsSeen(0), seen);
}

TEST(TrackingConveyor, FdaStreamFinishesAFrameTwoFramesLater) {
  // The fdatracker conveyor has three steps, so frame k is finished once frame k + 2 has been
  // taken.
  Conveyors c(1, "fdatracker");
  c.probe.addFrames(0, 0, 2);
  c.probe.waitIdleAfter(0, 3);
  EXPECT_EQ(c.probe.finishedOf(0), std::vector<int>{0});
  c.probe.addFrames(0, 3, 3);
  c.probe.waitIdleAfter(0, 4);
  EXPECT_EQ(c.probe.finishedOf(0), (std::vector<int>{0, 1}));
}

TEST(TrackingConveyor, IdleStreamHoldsItsFramesWhileAnotherGoesOn) {
  Conveyors c(2, "facetracker");
  c.probe.addFrames(0, 0, 3);
  c.probe.waitIdleAfter(0, 4);
  c.probe.addFrames(1, 0, 9);
  c.probe.waitIdleAfter(1, 10);
  // Ten frames on stream 1 finish frames 0 to 6 (9 - 3), while stream 0 stays at frame 0.
  EXPECT_EQ(c.probe.finishedOf(1), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(c.probe.finishedOf(0), std::vector<int>{0});
  // The idle stream's last frames are still in its slots.
  c.probe.addFrames(0, 4, 6);
  c.probe.waitIdleAfter(0, 7);
  // Three more frames push stream 0's held frames 1 to 3 out of its slots.
  EXPECT_EQ(c.probe.finishedOf(0), (std::vector<int>{0, 1, 2, 3}));
}

TEST(TrackingConveyor, StreamResetDropsOlderFramesAndResetsTheTrackerOnce) {
  Conveyors c(1, "facetracker");
  KorrinVideoWorker& e = *c.engine;
  c.probe.addFrames(0, 0, 1);
  // Two frames taken and step 0 waiting: steps 0 and 1 have seen frames 0 and 1, step 2 frame 0,
  // so 5 calls.
  c.probe.settle(0, 2, 5);
  {
    // What a stream reset does to the conveyor: the lowest accepted frame id
    // raised while the reset lock is held exclusively.
    std::lock_guard<std::mutex> entry(e.stream_entry_mutexes[0]);
    std::lock_guard<boost::shared_mutex> reset(e.stream_reset_locks[0]);
    // Frames 0 and 1, still in the slots, and frame 2, added next, are now below the lowest
    // accepted id.
    e.min_frame_ids[0] = 3;
  }
  // Frame 2 was queued before the reset.
  c.probe.addFrames(0, 2, 8);
  // Worked count: 5 earlier calls, frames 3 to 6 through 4 steps each, frame 7 through 3 and frame
  // 8 through 2, so 5 + 16 + 3 + 2 = 26.
  c.probe.settle(0, 9, 5 + 4 * 4 + 3 + 2);
  EXPECT_EQ(c.probe.finishedOf(0), (std::vector<int>{3, 4, 5}));
  // Frames 0 and 1 reach no further step after the reset and frame 2 reaches no stage at all; only
  // frame 3, the first accepted one, carries reset_tracker, at every step.
  const std::map<int, std::set<int>> seen = {{0, {0, 1, 2}},    {1, {0, 1}},       {3, {0, 1, 2, 3}}, {4, {0, 1, 2, 3}},
                                             {5, {0, 1, 2, 3}}, {6, {0, 1, 2, 3}}, {7, {0, 1, 2}},    {8, {0, 1}}};
  EXPECT_EQ(c.probe.stepsSeen(0), seen);
  std::lock_guard<std::mutex> lock(c.probe.mutex);
  for (const StageCall& call : c.probe.calls) {
    SCOPED_TRACE(testing::Message() << "frame " << call.frame << " step " << call.step);
    EXPECT_EQ(call.reset_tracker, call.frame == 3);
  }
}

TEST(TrackingConveyor, StreamResetThroughTheStreamInterface) {
  // Frames come through the stream's frames queue and its reader.
  Conveyors c(1, "facetracker", [](Probe& p, ConveyorParts& parts) {
    // Only the first reader is the engine's own, so frames come through addVideoFrame while the
    // scripted stages and CountingFinisher still record.
    parts.first_reader = p.engine->conveyorParts().first_reader;
  });
  KorrinVideoWorker& e = *c.engine;
  const imaget::ImagePtr image = imaget::makeImageFromMat(cv::Mat(8, 8, CV_8UC3, cv::Scalar(9, 9, 9)), false, false);
  const std::uint64_t no_timestamp = ~std::uint64_t{0};
  auto settled = [&](std::size_t finished, std::size_t calls) {
    return waitUntil([&] { return c.probe.finishedOf(0).size() >= finished && c.probe.callsOf(0) >= calls; });
  };
  // addVideoFrame returns the frame id it gave, counting from 0 on the stream.
  ASSERT_EQ(e.addVideoFrame(image, 0, no_timestamp), 0);
  ASSERT_EQ(e.addVideoFrame(image, 0, no_timestamp), 1);
  // Waiting for frame 2, steps 1 and 2 have worked on frames 1 and 0.
  ASSERT_TRUE(settled(0, 5));
  // After the reset, frames 0 and 1 in the slots are dropped and numbering goes on from 2, which
  // becomes the first accepted frame.
  e.resetStream(0);
  for (int id = 2; id <= 7; ++id) ASSERT_EQ(e.addVideoFrame(image, 0, no_timestamp), id);
  // Three finished frames and 5 + 3 * 4 + 4 + 3 + 2 = 26 calls: frames 2 to 5 through all four
  // steps, frame 6 through three, frame 7 through two.
  ASSERT_TRUE(settled(3, 5 + 3 * 4 + 4 + 3 + 2));
  EXPECT_EQ(c.probe.finishedOf(0), (std::vector<int>{2, 3, 4}));
  const std::map<int, std::set<int>> seen = {{0, {0, 1, 2}},    {1, {0, 1}},       {2, {0, 1, 2, 3}},
                                             {3, {0, 1, 2, 3}}, {4, {0, 1, 2, 3}}, {5, {0, 1, 2, 3}},
                                             {6, {0, 1, 2}},    {7, {0, 1}}};
  EXPECT_EQ(c.probe.stepsSeen(0), seen);
  std::lock_guard<std::mutex> lock(c.probe.mutex);
  for (const StageCall& call : c.probe.calls) {
    SCOPED_TRACE(testing::Message() << "frame " << call.frame << " step " << call.step);
    EXPECT_EQ(call.reset_tracker, call.frame == 2);
  }
}

TEST(TrackingConveyor, FailedCycleIsRecordedAndTheStreamGoesOn) {
  struct Case {
    const char* tracker_type;
    const char* where;
    int step;
    std::function<void(TrackingState&)> fail;
    std::uint32_t code;
    std::string message;
  };
  // The fdatracker stage-0 case fails by treating its FDA state as a Korrin state. The finish
  // case's step 3 is not used by CountingFinisher; it only places the finisher after all three
  // fdatracker steps for the check at the end.
  const Case cases[] = {
      {"facetracker", "stage", 2,
       [](TrackingState&) { throw NYX_ERROR("unknown points set in videoworker", 0x5acc63b2); }, 0x5acc63b2,
       "Error in ConveyorWorker::work: Error 'unknown points set in videoworker', error code: 0x5acc63b2."},
      {"fdatracker", "stage", 0, [](TrackingState& s) { toTrackingStateKorrintracker(s); }, 0x132dc11d,
       "Error in ConveyorWorker::work: Assertion 'state.type_uuid == TYPE_UUID' failed, error code: 0x132dc11d."},
      {"facetracker", "stage", 1, [](TrackingState&) { throw std::runtime_error("bad fit"); }, 0xf1a9224d,
       "std::exception in ConveyorWorker::work: bad fit"},
      {"facetracker", "reader", 0, [](TrackingState&) { throw 7; }, 0x7db48a14, "Error ... in ConveyorWorker::work"},
      {"fdatracker", "finish", 3, [](TrackingState&) { throw std::logic_error("not finished"); }, 0xf1a9224d,
       "std::exception in ConveyorWorker::work: not finished"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.tracker_type << " " << k.where << " " << k.step);
    Conveyors c(1, k.tracker_type, [&](Probe& p, ConveyorParts&) {
      p.fail_where = k.where;
      p.fail_step = k.step;
      p.fail_frame = 1;
      p.fail = k.fail;
    });
    const int n = c.engine->conveyor_size;
    // n + 3 frames (ids 0 to n + 2) finish frames 0 to 3 on both conveyor types: the last id 6
    // less the facetracker's delay of 3, or 5 less the fdatracker's 2. Frame 1 fails, so 0, 2 and
    // 3 remain.
    c.probe.addFrames(0, 0, n + 2);
    c.probe.waitIdleAfter(0, n + 3);
    EXPECT_EQ(c.probe.finishedOf(0), (std::vector<int>{0, 2, 3}));
    const auto error = c.nextError();
    EXPECT_EQ(error.first, k.code);
    EXPECT_EQ(error.second.substr(0, k.message.size()), k.message);
    // A single failure records a single error.
    EXPECT_EQ(c.nextError().first, 0u);
    // Frame 1 reached no later step.
    const std::map<int, std::set<int>> seen = c.probe.stepsSeen(0);
    // Frame 1 may be absent altogether, as in the reader case, where it reaches no stage.
    if (seen.count(1)) {
      for (int step : seen.at(1)) EXPECT_LT(step, k.step);
    }
  }
}

TEST(TrackingConveyor, EmptyStageFunctionIsAnError) {
  // The empty StageFunction appended to step 1's list throws when called, and the worker records
  // it with the standard-exception code.
  Conveyors c(1, "fdatracker", [](Probe&, ConveyorParts& parts) { parts.stage_lists[1].push_back(StageFunction()); });
  c.probe.addFrames(0, 0, 1);
  c.probe.waitIdleAfter(0, 2);
  const auto error = c.nextError();
  EXPECT_EQ(error.first, 0xf1a9224du);
  // rfind at position 0 checks the message as a prefix.
  EXPECT_EQ(error.second.rfind("std::exception in ConveyorWorker::work: call to empty boost::function", 0), 0u);
}

TEST(TrackingConveyor, StageListsFollowTheTrackerTypeAndFlags) {
  struct Case {
    const char* tracker_type;
    bool depth;
    bool ir;
    std::vector<std::size_t> sizes;
  };
  // From these cases: facetracker has four steps, depth adds one stage to step 2 and IR one more;
  // fdatracker has three steps and IR adds one stage to step 1.
  const Case cases[] = {
      {"facetracker", false, false, {1, 1, 4, 1}}, {"facetracker", true, false, {1, 1, 5, 1}},
      {"facetracker", true, true, {1, 1, 6, 1}},   {"fdatracker", false, false, {1, 4, 1}},
      {"fdatracker", false, true, {1, 5, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.tracker_type << " depth " << k.depth << " ir " << k.ir);
    EngineSettings s = engineTestSettings(1, k.tracker_type);
    s.depth_data_flag = k.depth;
    s.ir_data_flag = k.ir;
    auto engine = makeMembersOnlyEngine(s);
    std::vector<std::size_t> sizes;
    for (int step = 0; step < engine->conveyor_size; ++step) {
      const std::vector<StageFunction> list = engine->stageList(step);
      for (const StageFunction& f : list) EXPECT_TRUE(f);
      sizes.push_back(list.size());
    }
    EXPECT_EQ(sizes, k.sizes);
    // Valid steps run from 0 to conveyor_size - 1; asking for conveyor_size throws the library's
    // error.
    EXPECT_THROW(engine->stageList(engine->conveyor_size), nyx::utils::rassert::Error);
  }
}

TEST(TrackingConveyor, BuildingGivesEveryStreamItsSlotsWorkersAndFeedbackStage) {
  for (const char* type : {"facetracker", "fdatracker"}) {
    SCOPED_TRACE(type);
    auto engine = makeMembersOnlyEngine(engineTestSettings(2, type));
    auto korrin = std::make_shared<TrackerPackKorrintracker>();
    auto fda = std::make_shared<TrackerPackFDATracker>();
    // Stream 0 gets a Korrin pack and stream 1 an FDA pack whatever the tracker type, and
    // buildStreamConveyors runs with the engine's own parts.
    engine->_tracking_block.tracker_packs[0] = korrin;
    engine->_tracking_block.tracker_packs[1] = fda;
    engine->buildStreamConveyors();
    const int n = engine->conveyor_size;
    for (int s = 0; s < 2; ++s) {
      auto& conveyor = engine->stream_conveyors[s];
      EXPECT_EQ(conveyor.engine, engine.get());
      EXPECT_EQ(conveyor.stream_id, s);
      ASSERT_TRUE(conveyor.coordinator);
      EXPECT_EQ(conveyor.coordinator->participants, n);
      // One slot more than steps: the last step's writer puts the finished state into the extra
      // slot, as CountingFinisher does.
      EXPECT_EQ(conveyor.conveyor_slots.size(), static_cast<std::size_t>(n + 1));
      ASSERT_EQ(conveyor.conveyor_workers.size(), static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) {
        ASSERT_TRUE(conveyor.conveyor_workers[k]);
        EXPECT_EQ(conveyor.conveyor_workers[k]->stream_id, s);
        EXPECT_EQ(conveyor.conveyor_workers[k]->stage_functions.size(), engine->stageList(k).size());
      }
      // The default parts read step 0 from the frames queue and finish through
      // TrackingStateWriterFinished.
      EXPECT_TRUE(
          std::dynamic_pointer_cast<TrackingStateReaderFromFramesQueue>(conveyor.conveyor_workers[0]->reader));
      EXPECT_TRUE(std::dynamic_pointer_cast<TrackingStateWriterFinished>(conveyor.conveyor_workers[n - 1]->writer));
    }
    // The Korrin pack's feedback stage is 1 with the four-step facetracker conveyor and 0 with
    // three steps.
    EXPECT_EQ(korrin->feedback_stage, n == 4 ? 1 : 0);
    // Destroying the engine with no frames ends every worker.
    engine.reset();
  }
}

}  // namespace
}  // namespace lumivex_test
