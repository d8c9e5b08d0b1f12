/*
 * Tests the frame queue of a video worker engine. nearestFrameIndex picks the video record nearest
 * a timestamp only once a later record shows the distance growing again, and trimFramesQueue thins
 * a queue while keeping its ends. Through addVideoFrame, addDepthFrame and addIRFrame, a depth map
 * or infrared frame is held until its nearest video frame is decided, then attached if close
 * enough. TrackingStateReaderFromFramesQueue turns queued frames into tracking states with a short
 * history, reset flags and a stop flag. Most tests build members-only engines and inspect
 * _tracking_block directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "support/error_capture.hpp"
#include "utils/image_t.hpp"
#include "videoworker/frames_queue.hpp"
#include "videoworker/tracking_conveyor.hpp"
#include "videoworker/tracking_state_reader_from_frames_queue.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::DepthMapRecord;
using zorb::lumivex::IRFrameRecord;
using zorb::lumivex::korrinvideoworker::FrameRecord;
using zorb::lumivex::korrinvideoworker::nearestFrameIndex;
using zorb::lumivex::korrinvideoworker::TrackingState;
using zorb::lumivex::korrinvideoworker::TrackingStateReaderFromFramesQueue;
using zorb::lumivex::korrinvideoworker::trimFramesQueue;

// A 4x4 three-channel image filled with one constant colour, enough for addVideoFrame to accept
// it.
imaget::ImagePtr colourImage() { return imaget::makeImageFromMat(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), false, false); }

// frame_id is the index and frame_tick is index + 1, so ticks strictly increase as trimFramesQueue
// asserts; with_depth code 1 attaches a depth map, 2 an infrared frame, and anything else neither.
std::deque<FrameRecord> queueOf(const std::vector<std::uint64_t>& timestamps, const std::vector<int>& with_depth = {}) {
  std::deque<FrameRecord> q;
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    FrameRecord r;
    r.frame_id = static_cast<std::int32_t>(i);
    r.frame_tick = static_cast<std::int64_t>(i + 1);
    r.timestamp_microsec = timestamps[i];
    if (i < with_depth.size() && with_depth[i] == 1) r.depth_frame = cv::Mat(1, 1, CV_16UC1, cv::Scalar(7));
    if (i < with_depth.size() && with_depth[i] == 2) r.ir_frame = cv::Mat(1, 1, CV_8UC1, cv::Scalar(7));
    q.push_back(r);
  }
  return q;
}

std::vector<std::uint64_t> timestampsOf(const std::deque<FrameRecord>& q) {
  std::vector<std::uint64_t> out;
  for (const FrameRecord& r : q) out.push_back(r.timestamp_microsec);
  return out;
}

// Example: for {100, 200, 300} and t = 210 the distances are 110, 10 and 90; the rise to 90
// settles on index 1, while for t = 400 they fall all the way to the last record and the answer
// stays -1.
TEST(NearestFrameIndex, WaitsUntilTheDistanceGrowsAgainAndPrefersTheLaterOnTies) {
  struct Case {
    std::vector<std::uint64_t> queue;
    std::uint64_t t;
    std::int32_t expected;
  } cases[] = {
      {{}, 100, -1},
      {{100}, 100, -1},
      {{100, 200}, 110, 0},
      {{100, 200}, 150, -1},       // equal distances: undecided while 200 is last
      {{100, 200, 300}, 150, 1},   // then the later of the two
      {{100, 200, 300}, 210, 1},
      {{100, 200, 300}, 400, -1},  // the nearest is the last record
      {{100, 200, 300}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(nearestFrameIndex(c.t, queueOf(c.queue)), c.expected) << c.t;
}

// In the first row, 10, 20 and 50 are dropped to reach five records while 0 and 70 stay. With
// three records and m = 5 nothing changes, and any m of 2 or less leaves only the last record.
TEST(TrimFramesQueue, RemovesInteriorFramesWithTheSmallestGapKeepingEnds) {
  struct Case {
    std::vector<std::uint64_t> queue;
    std::vector<int> with_depth;  // 1 depth map, 2 infrared frame
    std::int32_t m;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {{0, 10, 20, 25, 40, 50, 51, 70}, {}, 5, {0, 25, 40, 51, 70}},
      {{0, 10, 20, 30, 40, 50, 60, 70}, {}, 5, {0, 20, 40, 60, 70}},  // ties: the front one
      // Only the ends lack depth data: all interior records become candidates.
      {{0, 10, 20, 25, 40, 50, 51, 70}, {0, 1, 1, 1, 1, 1, 1, 0}, 5, {0, 25, 40, 51, 70}},
      // The one interior record without depth or infrared data goes first.
      {{0, 10, 20, 25, 40, 50, 51, 70}, {0, 1, 2, 1, 0, 2, 1, 0}, 5, {0, 10, 25, 50, 70}},
      {{0, 10, 20}, {}, 5, {0, 10, 20}},
      {{0, 10, 20, 30}, {}, 2, {30}},
      {{0, 10, 20, 30}, {}, 1, {30}},
      {{0, 10, 20, 30}, {}, 0, {30}},
      {{}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    std::deque<FrameRecord> q = queueOf(c.queue, c.with_depth);
    trimFramesQueue(q, c.m, false);
    EXPECT_EQ(timestampsOf(q), c.expected) << c.m;
  }
}

// With stable results on, a limit of 0 thins nothing; later, equal ticks on records 1 and 2 trip
// the assertion before any record is removed, so the size stays 4.
TEST(TrimFramesQueue, StableResultsThinNothingAndTicksMustIncrease) {
  std::deque<FrameRecord> q = queueOf({0, 10, 20, 30});
  trimFramesQueue(q, 0, true);
  EXPECT_EQ(q.size(), 4u);
  q[2].frame_tick = q[1].frame_tick;
  EXPECT_EQ(messageOf([&] { trimFramesQueue(q, 3, false); }),
            "Assertion 'frames_deque[i].frame_tick < frames_deque[i+1].frame_tick' failed, error code: 0x70984ad7.");
  EXPECT_EQ(q.size(), 4u);
}

// An engine with pairing on and helpers that add frames to stream 0.
struct PairingFixture {
  // The threshold goes unchanged into timestamp_distance_threshold_in_microsecs, and m sets both
  // the depth and the infrared sync limits; infrared chooses which data flag is turned on.
  explicit PairingFixture(std::int64_t threshold, int m = 10, bool infrared = false) {
    EngineSettings s = engineTestSettings(2);
    (infrared ? s.ir_data_flag : s.depth_data_flag) = true;
    s.timestamp_distance_threshold_in_microsecs = threshold;
    s.max_frames_number_to_synch_depth = m;
    s.max_frames_number_to_synch_ir = m;
    engine = makeMembersOnlyEngine(s);
  }
  // Returns the frame id the engine assigns, which later tests compare.
  std::int32_t video(std::uint64_t ts) { return engine->addVideoFrame(colourImage(), 0, ts); }
  // One row of two 16-bit values with a 4-byte stride reads pixels[0] and pixels[1], so column 1
  // holds 2 as PushFrame checks.
  void depth(std::uint64_t ts) {
    DepthMapRecord d;
    d.depth_map_rows = 1;
    d.depth_map_cols = 2;
    d.depth_unit_in_millimeters = 1;
    d.horizontal_fov = 60;
    d.depth_data = pixels;
    d.depth_data_stride_in_bytes = 4;
    engine->addDepthFrame(d, 0, ts);
  }
  // Two rows of two 16-bit values with a 4-byte stride use all four pixels; parameter 5 is set to
  // 6 so that it can be found on the paired frame.
  void infrared(std::uint64_t ts) {
    IRFrameRecord r;
    r.ir_frame_rows = 2;
    r.ir_frame_cols = 2;
    r.ir_frame_params[5] = 6;
    r.ir_frame_data = pixels;
    r.ir_data_stride_in_bytes = 4;
    engine->addIRFrame(r, 0, ts);
  }
  std::deque<FrameRecord>& frames() { return engine->_tracking_block.frames_deque[0]; }

  std::uint16_t pixels[4] = {1, 2, 3, 4};
  std::unique_ptr<KorrinVideoWorker> engine;
};

// The map at 210 is 110 from frame 100 and 10 from frame 200, but 200 is last, so nothing leaves
// yet. Frame 300 is 90 away, so 200 wins with sync_distance 10 < 50. Frames 100 and 200 are
// released, and 300 stays waiting in images.
TEST(PushFrame, DepthMapGoesToTheNearestVideoFrameOnceDecided) {
  PairingFixture f(50);
  f.video(100);
  f.video(200);
  f.depth(210);
  EXPECT_TRUE(f.frames().empty());
  f.video(300);
  ASSERT_EQ(f.frames().size(), 2u);
  EXPECT_EQ(f.frames()[0].timestamp_microsec, 100u);
  EXPECT_TRUE(f.frames()[0].depth_frame.empty());
  EXPECT_EQ(f.frames()[1].timestamp_microsec, 200u);
  EXPECT_EQ(f.frames()[1].frame_id, 1);
  ASSERT_FALSE(f.frames()[1].depth_frame.empty());
  EXPECT_EQ(f.frames()[1].depth_frame.at<std::uint16_t>(0, 1), 2);
  EXPECT_EQ(f.frames()[1].horizontal_fov, 60.0f);
  EXPECT_EQ(f.frames()[1].sync_distance, 10u);
  EXPECT_TRUE(f.engine->_tracking_block.subs[0].empty());
  EXPECT_EQ(f.engine->_tracking_block.images[0].size(), 1u);
}

// The distance of 10 equals the threshold of 10, which is not below it, so frame 200 leaves bare
// and the map is dropped from subs.
TEST(PushFrame, DistanceNotBelowTheThresholdAttachesNothingAndDropsTheMap) {
  PairingFixture f(10);
  f.video(100);
  f.video(200);
  f.depth(210);
  f.video(300);
  ASSERT_EQ(f.frames().size(), 2u);
  EXPECT_TRUE(f.frames()[1].depth_frame.empty());
  EXPECT_TRUE(f.engine->_tracking_block.subs[0].empty());
}

// 150 is 50 from both 100 and 200; once 300 arrives, the tie goes to the later frame 200, and 50 <
// 100 lets it attach.
TEST(PushFrame, MapBetweenTwoFramesGoesToTheLaterOne) {
  PairingFixture f(100);
  f.video(100);
  f.video(200);
  f.depth(150);
  EXPECT_TRUE(f.frames().empty());
  f.video(300);
  ASSERT_EQ(f.frames().size(), 2u);
  EXPECT_TRUE(f.frames()[0].depth_frame.empty());
  EXPECT_FALSE(f.frames()[1].depth_frame.empty());
  EXPECT_EQ(f.frames()[1].sync_distance, 50u);
}

// With -1, the test expects the distance 1000000 − 100 = 999900 to pass, which fits the comparison
// being unsigned with -1 wrapping to the largest value; with 50 the same pairing attaches nothing.
TEST(PushFrame, NegativeThresholdComparesUnsignedAndAttachesEveryPair) {
  for (std::int64_t threshold : {std::int64_t{-1}, std::int64_t{50}}) {
    PairingFixture f(threshold);
    f.video(100);
    f.video(200);
    f.depth(1000000);
    f.depth(1000001);
    ASSERT_EQ(f.frames().size(), 1u);
    EXPECT_EQ(f.frames()[0].timestamp_microsec, 100u);
    EXPECT_EQ(f.frames()[0].depth_frame.empty(), threshold != -1);
    if (threshold == -1) {
      EXPECT_EQ(f.frames()[0].sync_distance, 999900u);
    }
  }
}

// A sync limit of 0 passes each video frame straight through, so nothing waits in images and every
// map is discarded.
TEST(PushFrame, LimitZeroSendsEveryVideoFrameOnAndDropsEveryMap) {
  PairingFixture f(1000, 0);
  f.video(100);
  f.depth(100);
  f.video(200);
  ASSERT_EQ(f.frames().size(), 2u);
  EXPECT_TRUE(f.frames()[0].depth_frame.empty());
  EXPECT_TRUE(f.frames()[1].depth_frame.empty());
  EXPECT_TRUE(f.engine->_tracking_block.subs[0].empty());
  EXPECT_TRUE(f.engine->_tracking_block.images[0].empty());
}

// The infrared frame at 105 is 5 from frame 100 and 95 from frame 200, so it attaches to 100 with
// its parameters copied as floats.
TEST(PushFrame, InfraredFramesPairTheSameWay) {
  PairingFixture f(50, 10, true);
  f.video(100);
  f.infrared(105);
  f.video(200);
  ASSERT_EQ(f.frames().size(), 1u);
  ASSERT_FALSE(f.frames()[0].ir_frame.empty());
  EXPECT_TRUE(f.frames()[0].depth_frame.empty());
  EXPECT_EQ(f.frames()[0].ir_frame_parameters[5], 6.0f);
  EXPECT_EQ(f.frames()[0].sync_distance, 5u);
}

// The refused duplicate at 100 still used up id 1, so the next accepted frame gets 2.
TEST(PushFrame, TimestampsMustIncreaseAndTheFrameIdIsUsedUpAllTheSame) {
  PairingFixture f(50);
  EXPECT_EQ(f.video(100), 0);
  EXPECT_EQ(messageOf([&] { f.video(100); }),
            "Assertion 'images.empty() || frame.timestamp_microsec > images.back().timestamp_microsec' failed, "
            "error code: 0xe13d6fa8.");
  EXPECT_EQ(f.video(101), 2);
  // A second map at the same timestamp trips the subs ordering assertion even though the first one
  // is still waiting.
  f.depth(1000);  // waits: no video frame after it yet
  EXPECT_EQ(messageOf([&] { f.depth(1000); }),
            "Assertion 'subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec' failed, error "
            "code: 0xbc449f09.");
}

// A default FrameRecord carries no image, depth map or infrared frame; pushFrame refuses it and
// leaves the queue empty.
TEST(PushFrame, RecordOfNoKindIsRefused) {
  auto engine = makeMembersOnlyEngine(engineTestSettings());
  EXPECT_EQ(codeOf([&] { engine->pushFrame(0, FrameRecord()); }), 0xd45bcb9eu);
  EXPECT_TRUE(engine->_tracking_block.frames_deque[0].empty());
}

// Tracking states of the stub creator record the creation arguments.
struct StubState : TrackingState {
  StubState() : TrackingState(0x1234) {}
  void removeTracks(const std::vector<std::int32_t>&) override {}
  cv::Ptr<TrackingState> clone() const override { return cv::Ptr<TrackingState>(); }
};

// The creator stamps the stream and frame ids it receives, so a test can tell which frame the
// reader built each state for.
zorb::lumivex::korrinvideoworker::TrackingStateCreator stubCreator() {
  return [](std::int32_t stream_id, std::int32_t frame_id) {
    cv::Ptr<TrackingState> s = cv::makePtr<StubState>();
    s->stream_id = stream_id;
    s->frame_id = frame_id;
    return s;
  };
}

TEST(FramesQueueReader, NeedsAStateCreator) {
  auto engine = makeMembersOnlyEngine(engineTestSettings());
  EXPECT_EQ(messageOf([&] { TrackingStateReaderFromFramesQueue(engine.get(), 0, nullptr); }),
            "Assertion 'state_creator' failed, error code: 0xa9878020.");
}

// The reset drops frames 0 to 2, but ids keep counting, so the new frames are 3 to 5. With
// max_frame_delay_store = 1, the history holds the current frame plus at most one earlier frame,
// so its sizes are 1, 2, 2. Only the first state carries reset_tracker, after which the stream's
// reset counter is back to 0.
TEST(FramesQueueReader, HistoryHoldsTheNewestFramesAndResetRequestGoesToOneState) {
  EngineSettings s = engineTestSettings();
  s.max_frame_delay_store = 1;
  auto engine = makeMembersOnlyEngine(s);
  TrackingStateReaderFromFramesQueue reader(engine.get(), 1, stubCreator());
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) engine->addVideoFrame(colourImage(), 1, 1000 + i);
  engine->resetTrackerOnStream(1);  // drops the three waiting frames
  EXPECT_TRUE(engine->_tracking_block.frames_deque[1].empty());
  for (int i = 0; i < 3; ++i) engine->addVideoFrame(colourImage(), 1, 2000 + i);

  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    cv::Ptr<TrackingState> state = reader.read(stop);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->stream_id, 1);
    EXPECT_EQ(state->frame_id, 3 + i);
    EXPECT_EQ(state->frame.frame_id, 3 + i);
    EXPECT_EQ(state->reset_tracker, i == 0);
    ASSERT_EQ(state->last_frames.size(), i == 0 ? 1u : 2u);
    EXPECT_EQ(state->last_frames[0].frame_id, 3 + i);
    if (i > 0) {
      EXPECT_EQ(state->last_frames[1].frame_id, 2 + i);
    }
  }
  EXPECT_EQ(engine->_tracking_block.tracker_reset_requests[1].load(), 0);
}

// With a queue limit of 2 and three frames, the reader is expected to skip to the newest frame (id
// 2) unless stable results are required, in which case all three are read in order; a delay store
// of 0 keeps the history at one frame.
TEST(FramesQueueReader, SmallQueueLimitKeepsOnlyTheNewestUnlessResultsMustBeStable) {
  for (bool stable : {false, true}) {
    EngineSettings s = engineTestSettings();
    s.max_frames_queue_size = 2;
    s.need_stable_results = stable;
    s.max_frame_delay_store = 0;
    auto engine = makeMembersOnlyEngine(s);
    TrackingStateReaderFromFramesQueue reader(engine.get(), 0, stubCreator());
    std::atomic<bool> stop{false};
    for (int i = 0; i < 3; ++i) engine->addVideoFrame(colourImage(), 0, 10 + i);
    std::vector<std::int32_t> ids;
    while (!engine->_tracking_block.frames_deque[0].empty()) {
      cv::Ptr<TrackingState> state = reader.read(stop);
      ids.push_back(state->frame_id);
      EXPECT_EQ(state->last_frames.size(), 1u);
    }
    EXPECT_EQ(ids, stable ? std::vector<std::int32_t>({0, 1, 2}) : std::vector<std::int32_t>({2}));
  }
}

TEST(FramesQueueReader, WaitsForFramesAndWakesOnStop) {
  auto engine = makeMembersOnlyEngine(engineTestSettings());
  TrackingStateReaderFromFramesQueue reader(engine.get(), 0, stubCreator());
  std::atomic<bool> stop{false};
  std::vector<std::int32_t> ids;
  std::atomic<int> taken{0};
  // The consumer reads until read returns a null state, which happens only after stop is set.
  std::thread consumer([&] {
    for (;;) {
      cv::Ptr<TrackingState> state = reader.read(stop);
      if (!state) return;
      ids.push_back(state->frame_id);
      ++taken;
    }
  });
  for (int i = 0; i < 5; ++i) {
    engine->addVideoFrame(colourImage(), 0, 100 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Polls for up to about five seconds until all five frames have been taken, so the stop below
  // cannot cut the reading short.
  for (int i = 0; i < 5000 && taken.load() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Shutdown order: the stop flag, then the wake-up under the queue lock.
  stop.store(true);
  {
    // Notifying while holding the stream-0 queue lock means the reader is either already waiting
    // or will see stop before it waits, so the wake-up is not lost.
    std::lock_guard<std::mutex> lock(engine->_tracking_block.frames_mutexes[0]);
    engine->_tracking_block.frames_conditions[0].notify_all();
  }
  consumer.join();
  EXPECT_EQ(ids, std::vector<std::int32_t>({0, 1, 2, 3, 4}));
  // Once stop is set, read returns a null state at once instead of blocking.
  EXPECT_FALSE(reader.read(stop));
}

// Records the frames that leave the conveyor.
class RecordingFinisher : public zorb::lumivex::korrinvideoworker::ITrackingStateWriter {
 public:
  RecordingFinisher(KorrinVideoWorker* engine, std::mutex& mutex, std::vector<std::int32_t>& finished)
      : _engine(engine), _mutex(mutex), _finished(finished) {}
  // The state goes back into the last slot of stream 0's conveyor even when it is null; only
  // non-null states are recorded, under the shared mutex, because conveyor threads call write.
  void write(const cv::Ptr<TrackingState>& state) override {
    _engine->stream_conveyors[0].conveyor_slots.back() = state;
    if (!state) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _finished.push_back(state->frame_id);
  }

 private:
  KorrinVideoWorker* _engine;
  std::mutex& _mutex;
  std::vector<std::int32_t>& _finished;
};

TEST(FramesQueueReader, TheEnginesFirstConveyorStepReadsAddedFrames) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(1, "fdatracker"));
  std::mutex mutex;
  std::vector<std::int32_t> finished;
  zorb::lumivex::korrinvideoworker::ConveyorParts parts = engine->conveyorParts();
  // Each stage list is replaced by a single no-op stage, so only the reading step and the
  // recording writer do any work.
  for (auto& list : parts.stage_lists) list = {[](TrackingState&) {}};
  KorrinVideoWorker* e = engine.get();
  // The lambda copies the engine pointer and captures the mutex and result vector by reference; it
  // receives a stream index and returns a new writer.
  parts.last_writer = [&, e](std::int32_t) { return std::make_shared<RecordingFinisher>(e, mutex, finished); };
  engine->buildStreamConveyors(parts);
  for (int i = 0; i < 5; ++i) engine->addVideoFrame(colourImage(), 0, 100 + i);
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (finished.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Destroying the engine ends the conveyors before finished is read without the lock; the first
  // three added frames are expected, in order.
  engine.reset();
  EXPECT_EQ(finished, std::vector<std::int32_t>({0, 1, 2}));
}

}  // namespace
}  // namespace lumivex_test
