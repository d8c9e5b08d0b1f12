/*
 * Tests for the worker's per-stream entry points, driven on engines built with members only so
 * that no pipeline thread consumes the queued frames. Calls go in directly, and the tests then
 * read the engine's blocks to check them: frame ids and timestamps, argument checks and the order
 * they run in, deep copies of depth and infrared buffers, parameter rounding, processing toggles,
 * stream resets, and database replacement. The fake template, index and recognizer give
 * `setDatabase` and `makeTemplateHandle` something to build and clone without a real model.
 * `GatedEngine` exposes the callback thread's gate so one test can see when a reset holds it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "support/error_capture.hpp"
#include "utils/image_t.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::DepthMapRecord;
using zorb::lumivex::IRFrameRecord;
using zorb::lumivex::Recognizer;
using zorb::lumivex::ROCCurvePoint;
using zorb::lumivex::Template;
using zorb::lumivex::TemplateImpl;
using zorb::lumivex::TemplatesIndex;
using zorb::lumivex::korrinvideoworker::TrackedFace;

// A 4x4 three-channel image: the smallest frame that passes every image check of `addVideoFrame`,
// which refuses a single-channel image.
imaget::ImagePtr colourImage() { return imaget::makeImageFromMat(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), false, false); }

// A template that carries only an integer, so a test can tell a clone (value + 1000) from its
// source.
class FakeTemplate : public Template {
 public:
  explicit FakeTemplate(int value) : Template(0), value(value) {}
  std::string methodName() const override { return "fake"; }
  void saveImpl(zorb::stl_wraps::WrapOStream&) const override {}
  const int value;
};

// An index over the templates it was made of.
class FakeIndex : public TemplatesIndex {
 public:
  // The base index is told the thread count and the template count; the pointers are kept as
  // given, so a test can compare them with the database's own templates.
  FakeIndex(std::int32_t threads, std::vector<const Template*> templates)
      : TemplatesIndex(threads, static_cast<std::int32_t>(templates.size())), templates(std::move(templates)),
        threads(threads) {}
  std::string methodName() const override { return "fake"; }
  std::uint64_t size() const override { return templates.size(); }
  // The const_cast only matches the base signature; no test writes through the result.
  Template* at(std::uint64_t i) const override { return const_cast<Template*>(templates.at(i)); }
  void reserveSearchMemory(std::int64_t) override {}
  std::vector<const Template*> templates;
  std::int32_t threads;
};

// A recognizer that makes fake indexes (or fails to) and clones templates.
class FakeRecognizer : public Recognizer {
 public:
  TemplatesIndex* createResizableIndex(std::uint64_t, std::int32_t) override { return nullptr; }
  std::string methodName() const override { return "fake method"; }
  Template* processingImpl(const zorb::lumivex::RawSample&) override { return nullptr; }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return nullptr; }
  ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override { return {}; }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  // Throws with a fixed code while `fail_index` is set, so a test can check that `setDatabase`
  // passes the recognizer's error through and keeps the previous index.
  TemplatesIndex* createIndexImpl(std::int32_t threads, std::uint64_t n, const Template* const* t) override {
    if (fail_index.load()) throw NYX_ERROR("index refused", 0x11111111);
    return new FakeIndex(threads, std::vector<const Template*>(t, t + n));
  }
  void searchImpl(bool, std::uint64_t, const Template* const*, TemplatesIndex&, std::int64_t,
                  const SearchResultPtrs&) override {}
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByFARImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByFRRImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double) override { return {}; }
  // The source must be a FakeTemplate: the dynamic_cast result is used without a null check.
  Template* cloneTemplate(const Template* t) override {
    return new FakeTemplate(dynamic_cast<const FakeTemplate*>(t)->value + 1000);
  }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t*, std::int32_t) override {}
  // Atomic because a test flips it from its own thread while the engine may be building an index.
  std::atomic<bool> fail_index{false};
};

// The engine with its callback-thread gate reachable.
struct GatedEngine : KorrinVideoWorker {
  using KorrinVideoWorker::KorrinVideoWorker;
  // As every engine's: the pulls end first, while all they reach is whole.
  ~GatedEngine() override { releasePulls(); }
  // `_loop->dispatch_gate_mutex` is the mutex that `resetStream` holds while it discards
  // callbacks, so a failed try_lock shows that a reset is in progress.
  std::mutex& gate() { return _loop->dispatch_gate_mutex; }
};

// Captures the standard log stream for its lifetime.
struct LogCapture {
  // `text` is declared before `old`, so it is constructed before its buffer is swapped in;
  // reordering the two members would hand clog a buffer that does not exist yet.
  LogCapture() : old(std::clog.rdbuf(text.rdbuf())) {}
  ~LogCapture() { std::clog.rdbuf(old); }
  std::ostringstream text;
  std::streambuf* old;
};

// Frame ids count per stream from 0, so stream 0 gets 0, 1, 2 and stream 1 gets 0, 1, whatever
// order the calls interleave in.
TEST(StreamInterface, FrameIdsPerStreamAndTimestampsDefaultToTheTick) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(2));
  EXPECT_EQ(engine->addVideoFrame(colourImage(), 0, 5), 0);
  EXPECT_EQ(engine->addVideoFrame(colourImage(), 1, 5), 0);
  // uint64_t(-1) means no timestamp: the stored timestamp becomes the frame's tick.
  EXPECT_EQ(engine->addVideoFrame(colourImage(), 0, uint64_t(-1)), 1);
  // Only the -1 marker is replaced; a timestamp of 0 is kept as 0.
  EXPECT_EQ(engine->addVideoFrame(colourImage(), 0, 0), 2);
  EXPECT_EQ(engine->addVideoFrame(colourImage(), 1, 6), 1);
  const auto& q = engine->_tracking_block.frames_deque[0];
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].timestamp_microsec, 5u);
  EXPECT_EQ(q[1].timestamp_microsec, static_cast<std::uint64_t>(q[1].frame_tick));
  EXPECT_GT(q[1].frame_tick, q[0].frame_tick);
  EXPECT_EQ(q[2].timestamp_microsec, 0u);
  EXPECT_EQ(engine->_tracking_block.frames_deque[1].size(), 2u);
}

TEST(StreamInterface, AddVideoFrameChecksInOrder) {
  EngineSettings depth = engineTestSettings(2);
  depth.depth_data_flag = true;
  EngineSettings ir = engineTestSettings(2);
  ir.ir_data_flag = true;
  auto plain = makeMembersOnlyEngine(engineTestSettings(2));
  auto with_depth = makeMembersOnlyEngine(depth);
  auto with_ir = makeMembersOnlyEngine(ir);
  const auto grey = imaget::makeImageFromMat(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), false, false);
  // Stream 2 is out of range for two streams. The stream check runs before the image check,
  // because the null image here is not what gets reported.
  EXPECT_EQ(messageOf([&] { plain->addVideoFrame(nullptr, 2, 0); }),
            "Assertion 'stream_id >= 0 && stream_id < _streams_count' failed (VideoWorker::addVideoFrame got wrong "
            "stream_id ), error code: 0xf909fefb.");
  EXPECT_EQ(messageOf([&] { plain->addVideoFrame(nullptr, 0, 0); }),
            "Assertion 'image' failed (VideoWorker::addVideoFrame error: image not passed ), error code: 0x7ac3f700.");
  // A one-channel image is refused with its own code after the null check.
  EXPECT_EQ(codeOf([&] { plain->addVideoFrame(grey, 0, 0); }), 0x88664a34u);
  // With depth enabled, a missing timestamp is refused, since depth liveness needs real times;
  // infrared has the same rule with another code.
  EXPECT_EQ(messageOf([&] { with_depth->addVideoFrame(colourImage(), 0, uint64_t(-1)); }),
            "Assertion '!_tracking_block.depth_data_flag || timestamp_microsec != uint64_t(-1)' failed (Valid video "
            "frame timestamp is required for Depth Liveness estimation. Make sure that you are passing valid "
            "timestamps to the `addVideoFrame` method.), error code: 0x752187cb.");
  EXPECT_EQ(codeOf([&] { with_ir->addVideoFrame(colourImage(), 0, uint64_t(-1)); }), 0x23d47b00u);
  // Checks before the lock use no frame id.
  EXPECT_EQ(plain->_tracking_block.next_frame_ids[0], 0);
  // None of the refused calls used up a frame id, so the first accepted frame on stream 0 still
  // gets id 0.
  EXPECT_EQ(with_depth->addVideoFrame(colourImage(), 0, 0), 0);
}

// Defaults describe a valid map: 2 rows of 640 pixels, with a stride of 1280 bytes, which is
// exactly 640 uint16 values.
struct DepthCase {
  std::int32_t rows = 2, cols = 640, stride = 1280;
  float unit = 1;
  bool data = true;
};

TEST(StreamInterface, AddDepthFrameChecksAndCopiesRowsAtTheirStride) {
  EngineSettings s = engineTestSettings(2);
  s.depth_data_flag = true;
  s.max_frames_number_to_synch_depth = 10;
  auto engine = makeMembersOnlyEngine(s);
  // The buffer holds 650 values per row, so a stride of up to 1300 bytes stays inside it; each
  // value equals its index, which lets the test see which element landed in each pixel.
  std::vector<std::uint16_t> buffer(2 * 650);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint16_t>(i);
  std::uint64_t ts = 100;
  auto add = [&](const DepthCase& c, std::int32_t stream = 0) {
    DepthMapRecord d;
    d.depth_map_rows = c.rows;
    d.depth_map_cols = c.cols;
    d.depth_unit_in_millimeters = c.unit;
    d.depth_data = c.data ? buffer.data() : nullptr;
    d.depth_data_stride_in_bytes = c.stride;
    engine->addDepthFrame(d, stream, ts++);
  };
  auto off = makeMembersOnlyEngine(engineTestSettings(2));
  // With depth off, the flag is checked before anything else, even before stream id 99.
  EXPECT_EQ(messageOf([&] { off->addDepthFrame(DepthMapRecord(), 99, 1); }),
            "Assertion '_tracking_block.depth_data_flag' failed (VideoWorker::addDepthFrame: non-zero "
            "'depth_data_flag' parameter is required ), error code: 0x0551bd08.");
  // Stream 2 is out of range for two streams.
  EXPECT_EQ(codeOf([&] { add({}, 2); }), 0x3423ad34u);
  EXPECT_EQ(messageOf([&] { add({0, 640, 1280}); }),
            "Assertion 'depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0' failed (Empty depth map "
            "passed ), error code: 0x14ae86fd.");
  // A unit of 0 fails the `> 0` check; NaN fails it as well, since every comparison with NaN is
  // false.
  EXPECT_EQ(messageOf([&] { add({2, 640, 1280, 0}); }),
            "Assertion 'depth_map.depth_unit_in_millimeters > 0' failed, error code: 0x14ae86fd.");
  EXPECT_EQ(codeOf([&] { add({2, 640, 1280, std::nanf("")}); }), 0x14ae86fdu);
  EXPECT_EQ(messageOf([&] { add({2, 640, 1280, 1, false}); }), "Assertion 'depth_map.depth_data' failed, error code: 0xd68552c9.");
  // 1279 is below 640 * 2 bytes; 1281 is large enough but odd, so it fails the requirement that
  // the stride be a multiple of sizeof(uint16_t).
  EXPECT_EQ(messageOf([&] { add({2, 640, 1279}); }),
            "Assertion '(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) sizeof(uint16_t)) "
            "&& (depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0)' failed, error code: 0xaa5898c0.");
  EXPECT_EQ(codeOf([&] { add({2, 640, 1281}); }), 0xaa5898c0u);
  // An otherwise valid map refused only because of the -1 timestamp.
  EXPECT_EQ(messageOf([&] { engine->addDepthFrame(DepthMapRecord{2, 640, 0, 0, 0, 0, 0, 0, 1, buffer.data(), 1280}, 0,
                                                  uint64_t(-1)); }),
            "Assertion 'timestamp_microsec != uint64_t(-1)' failed, error code: 0x84532045.");
  // No refused call queued anything for synchronization.
  EXPECT_TRUE(engine->_tracking_block.subs[0].empty());

  add({2, 640, 1280});
  // A 1300-byte stride means row 1 starts at element 650, so pixel (1, 0) reads 650 and pixel (1,
  // 639) reads 1289, while the 1280-byte case gives 640 and 1279.
  add({2, 640, 1300});
  const auto& subs = engine->_tracking_block.subs[0];
  ASSERT_EQ(subs.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    const cv::Mat& m = subs[k].depth_frame;
    ASSERT_EQ(m.type(), CV_16UC1);
    ASSERT_EQ(m.rows, 2);
    ASSERT_EQ(m.cols, 640);
    const int row_step = k == 0 ? 640 : 650;
    EXPECT_EQ(m.at<std::uint16_t>(0, 639), 639);
    EXPECT_EQ(m.at<std::uint16_t>(1, 0), row_step);
    EXPECT_EQ(m.at<std::uint16_t>(1, 639), row_step + 639);
  }
  // A deep copy: the application's buffer may change afterwards.
  buffer[0] = 9999;
  EXPECT_EQ(subs[0].depth_frame.at<std::uint16_t>(0, 0), 0);
}

TEST(StreamInterface, AddIRFrameTakesADeepCopyOfTheLumaPlane) {
  EngineSettings s = engineTestSettings(2);
  s.ir_data_flag = true;
  s.max_frames_number_to_synch_ir = 10;
  auto engine = makeMembersOnlyEngine(s);
  std::vector<std::uint16_t> buffer(4 * 700, 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
  // Only the first 24 bytes (4 rows x 6 columns, one byte each) are set to 1..24, so the copied
  // plane shows which bytes were read.
  for (int i = 0; i < 4 * 6; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  auto add = [&](std::int32_t rows, std::int32_t cols, std::int32_t stride, std::uint64_t ts = 7) {
    IRFrameRecord r;
    r.ir_frame_rows = rows;
    r.ir_frame_cols = cols;
    r.ir_frame_data = buffer.data();
    r.ir_data_stride_in_bytes = stride;
    r.ir_frame_params[0] = 0.5f;
    engine->addIRFrame(r, 0, ts);
  };
  // With the infrared flag off, the call is refused before its record is looked at.
  EXPECT_EQ(codeOf([&] { makeMembersOnlyEngine(engineTestSettings(2))->addIRFrame(IRFrameRecord(), 0, 1); }),
            0x733738d0u);
  // In order: no rows, a stride of 11 bytes for 6 columns, and a missing timestamp each get their
  // own code.
  EXPECT_EQ(codeOf([&] { add(0, 6, 12); }), 0xd31ed1b6u);
  EXPECT_EQ(codeOf([&] { add(4, 6, 11); }), 0x65075263u);
  EXPECT_EQ(codeOf([&] { add(4, 6, 12, uint64_t(-1)); }), 0x71dd5094u);
  // A width of 641 is refused; only the method name in the message is checked.
  EXPECT_NE(messageOf([&] { add(4, 641, 1282); }).find("KorrinVideoWorker::addIRFrame"), std::string::npos);

  add(4, 6, 100);  // the stride is checked, not used for reading
  const auto& subs = engine->_tracking_block.subs[0];
  ASSERT_EQ(subs.size(), 1u);
  const cv::Mat& m = subs[0].ir_frame;
  ASSERT_EQ(m.type(), CV_8UC1);
  ASSERT_EQ(m.rows, 4);
  ASSERT_EQ(m.cols, 6);
  EXPECT_EQ(m.at<std::uint8_t>(0, 0), 1);
  // Pixel (3, 5) holds byte 3 * 6 + 5 = 23, whose value is 24: rows are read packed at the column
  // count even though the stride given was 100.
  EXPECT_EQ(m.at<std::uint8_t>(3, 5), 24);
  EXPECT_EQ(subs[0].ir_frame_parameters[0], 0.5f);
  bytes[0] = 200;
  EXPECT_EQ(m.at<std::uint8_t>(0, 0), 1);
}

// `search_k` is rounded to the nearest integer and must come out at least 1.
TEST(StreamInterface, SetParameterRoundsAndRefusesOtherValues) {
  auto engine = makeMembersOnlyEngine(engineTestSettings());
  engine->setParameter("search_k", 2.5);
  EXPECT_EQ(engine->_matching_block.search_k.load(), 3);
  // 0.49 rounds to 0, and -3 is negative. NaN, 2147483647.5 (which rounds past INT32_MAX), ±1e300
  // and infinity cannot become a valid int, and all of them get the same `int_value >= 1` message.
  const double bad[] = {0.49, -3, std::nan(""), 2147483647.5, 1e300, -1e300,
                        std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    EXPECT_EQ(messageOf([&] { engine->setParameter("search_k", v); }),
              "Assertion 'int_value >= 1' failed (VideoWorker::setParameter must be not less than one ), error code: "
              "0xd86acfef.")
        << v;
  }
  // The largest value checked that still converts exactly is accepted.
  engine->setParameter("search_k", 2147483646.0);
  EXPECT_EQ(engine->_matching_block.search_k.load(), 2147483646);
  // Parameters other than those allowed at runtime are refused by name.
  EXPECT_EQ(messageOf([&] { engine->setParameter("max_size", 1); }),
            "Error 'VideoWorker::setParameter runtime changing parameter 'max_size' is not supported', error code: "
            "0x2f41d553.");
}

// `toggleProcessing(stream, kind)`: kinds 2, 4 and 6 disable tracking, age-gender and emotions for
// the stream; 1, 3 and 5 enable them again. Other streams are untouched.
TEST(StreamInterface, ToggleKindsSwitchTheirTables) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(2));
  auto& tb = engine->_tracking_block;
  engine->toggleProcessing(1, 2);
  engine->toggleProcessing(1, 4);
  engine->toggleProcessing(1, 6);
  EXPECT_EQ(tb.processing_enabled[1].load(), 0);
  EXPECT_EQ(engine->_age_gender_block.stream_enabled[1].load(), 0);
  EXPECT_EQ(engine->_emotions_block.stream_enabled[1].load(), 0);
  EXPECT_EQ(tb.processing_enabled[0].load(), 1);
  engine->toggleProcessing(1, 1);
  engine->toggleProcessing(1, 3);
  engine->toggleProcessing(1, 5);
  EXPECT_EQ(tb.processing_enabled[1].load(), 1);
  EXPECT_EQ(engine->_age_gender_block.stream_enabled[1].load(), 1);
  EXPECT_EQ(engine->_emotions_block.stream_enabled[1].load(), 1);
  // Kinds outside 1..6 fail an assertion that has no text.
  for (int kind : {0, 7})
    EXPECT_EQ(messageOf([&] { engine->toggleProcessing(0, kind); }), "Assertion failed, error code: 0x87e05853.");
  EXPECT_EQ(messageOf([&] { engine->toggleProcessing(-1, 1); }),
            "Assertion 'stream_id >= 0 && stream_id < _streams_count' failed, error code: 0xfce24805.");
}

TEST(StreamInterface, SmallQueries) {
  auto fda = makeMembersOnlyEngine(engineTestSettings(2, "fdatracker"));
  auto face = makeMembersOnlyEngine(engineTestSettings(2, "facetracker"));
  // The conveyor has 3 stages for "fdatracker" and 4 for "facetracker", and the size is the same
  // for every stream.
  EXPECT_EQ(fda->getTrackingConveyorSize(1), 3);
  EXPECT_EQ(face->getTrackingConveyorSize(0), 4);
  EXPECT_EQ(messageOf([&] { fda->getTrackingConveyorSize(5); }),
            "Assertion 'stream_id >= 0 && stream_id < _streams_count' failed (VideoWorker::getTrackingConveyorSize "
            "got wrong stream_id ), error code: 0xe53607c2.");
  EXPECT_EQ(fda->zeroQuery(), 0);

  EngineSettings none = engineTestSettings();
  none.processing_threads_count = 0;
  // Without processing threads there is no recognizer: the method name is empty, and making a
  // template handle is refused.
  auto without = makeMembersOnlyEngine(none);
  EXPECT_EQ(without->getMethodName(), "");
  EXPECT_EQ(messageOf([&] { without->makeTemplateHandle(nullptr); }),
            "Assertion '_processing_threads_count > 0' failed, error code: 0x13c00e13.");
  EngineSettings one = engineTestSettings();
  one.processing_threads_count = 1;
  auto with = makeMembersOnlyEngine(one);
  // With processing threads but no free recognizer set, both queries fail their assertion.
  EXPECT_EQ(messageOf([&] { with->getMethodName(); }),
            "Assertion '_free_recognizer || _processing_threads_count == 0' failed, error code: 0x866e609f.");
  EXPECT_EQ(messageOf([&] { with->makeTemplateHandle(nullptr); }),
            "Assertion '_free_recognizer' failed, error code: 0xcc83b8aa.");
  with->_free_recognizer = std::make_shared<FakeRecognizer>();
  EXPECT_EQ(with->getMethodName(), "fake method");
  auto t = std::make_shared<FakeTemplate>(5);
  std::unique_ptr<zorb::lumivex::apiObject> clone(with->makeTemplateHandle(t));
  // The handle is the recognizer's clone: 5 + 1000.
  EXPECT_EQ(dynamic_cast<FakeTemplate*>(clone.get())->value, 1005);
}

// A reset while the callback thread is busy drops that stream's queued callbacks, keeps other
// streams' callbacks, and returns a track id threshold one above the stream's highest track id.
TEST(StreamInterface, ResetStreamForgetsTheStreamAndDropsItsEarlierCallbacks) {
  EngineSettings s = engineTestSettings(2);
  s.depth_data_flag = true;
  s.max_frames_number_to_synch_depth = 10;
  auto engine = std::make_unique<GatedEngine>(engineTestArgs(), s, KorrinVideoWorker::MembersOnly{});
  auto& tb = engine->_tracking_block;
  // A stream with no tracks and no frames resets to threshold 0, and resetting it twice changes
  // nothing.
  EXPECT_EQ(engine->resetStream(0), 0);
  EXPECT_EQ(engine->resetStream(0), 0);
  EXPECT_EQ(engine->min_frame_ids[0], 0);

  engine->addVideoFrame(colourImage(), 0, 10);
  engine->addVideoFrame(colourImage(), 0, 20);
  engine->addVideoFrame(colourImage(), 1, 20);
  // The deques are filled by hand so the test can check that a reset clears every per-stream table
  // of stream 0.
  tb.frames_deque[0].push_back(tb.images[0].front());
  tb.subs[0].push_back(tb.images[0].front());
  tb.stream_tracked_faces[0].push_back(std::make_shared<TrackedFace>());
  tb.sti_persons[0].emplace_back();
  tb.active_liveness_estimators[0][3] = nullptr;
  // With the highest track id at 4, the reset will return 5.
  tb.max_track_ids[0] = 4;

  // A running batch of the callback thread; stream 0's calls of frames 0
  // and 1 wait behind it, and one of stream 1.
  std::atomic<bool> started{false}, release{false};
  std::mutex m;
  std::vector<int> ran;
  // The first posted call blocks the callback thread until `release` is set, so the later calls
  // stay queued while the reset runs.
  engine->postCall(1, 0, [&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Each recorded call appends its tag under `m`, since the callback thread and the test read
  // `ran` concurrently.
  auto record = [&](int v) {
    return [&m, &ran, v] {
      std::lock_guard<std::mutex> lock(m);
      ran.push_back(v);
    };
  };
  engine->postCall(0, 0, record(0));
  engine->postCall(0, 1, record(1));
  engine->postCall(1, 1, record(11));
  std::int32_t threshold = -1;
  // The reset runs on another thread because it blocks until the running batch ends.
  std::thread resetter([&] { threshold = engine->resetStream(0); });
  // The resetter takes the gate once its locks are released, then waits
  // for the running batch.
  for (;;) {
    // Polls until the gate can't be taken, which means the resetter holds it; only then is the
    // batch released, so the reset is sure to see the queued calls.
    if (!engine->gate().try_lock()) break;
    engine->gate().unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release = true;
  resetter.join();
  // max_track_ids[0] was 4, so the threshold is 5.
  EXPECT_EQ(threshold, 5);
  engine->postCall(0, 2, record(2));
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (ran.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    // Stream 0's calls for frames 0 and 1 were dropped, stream 1's call ran, and frame 2 of stream
    // 0, posted after the reset, ran too.
    EXPECT_EQ(ran, (std::vector<int>{11, 2}));
  }
  // The stream's minimum frame id becomes its next frame id (2); the untouched stream 1 stays at
  // -1.
  EXPECT_EQ(engine->min_frame_ids[0], 2);
  EXPECT_EQ(engine->min_frame_ids[1], -1);
  EXPECT_TRUE(tb.frames_deque[0].empty());
  EXPECT_TRUE(tb.images[0].empty());
  EXPECT_TRUE(tb.subs[0].empty());
  EXPECT_TRUE(tb.stream_tracked_faces[0].empty());
  EXPECT_TRUE(tb.sti_persons[0].empty());
  EXPECT_TRUE(tb.active_liveness_estimators[0].empty());
  // The highest track id survives the reset, so later track ids stay above the threshold.
  EXPECT_EQ(tb.max_track_ids[0], 4);
  EXPECT_EQ(tb.images[1].size(), 1u);
  // Frame ids continue after a reset rather than restarting at 0.
  EXPECT_EQ(engine->addVideoFrame(colourImage(), 0, 30), 2);
  EXPECT_EQ(messageOf([&] { engine->resetStream(2); }),
            "Assertion 'stream_id >= 0 && stream_id < _streams_count' failed (VideoWorker::resetStream got wrong "
            "stream_id ), error code: 0x0e646c7a.");
}

// With debug logging on, each reset writes a block to clog with its stream id and, for
// `resetStream`, both thresholds, which are 0 for an empty stream.
TEST(StreamInterface, DebugBlocksOfTheResets) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(2));
  engine->debug_log_enabled = true;
  LogCapture log;
  engine->resetTrackerOnStream(1);
  engine->resetStream(1);
  const std::string text = log.text.str();
  EXPECT_NE(text.find("\n VideoWorker::resetTrackerOnStream  --[[\n  - - - time: "), std::string::npos);
  EXPECT_NE(text.find("\n stream_id           : 1\n]]\n"), std::string::npos);
  EXPECT_NE(text.find("\n VideoWorker::resetStream begin --[[\n  - - - time: "), std::string::npos);
  EXPECT_NE(text.find("\n stream_id          : 1\n track_id_threshold : 0\n frame_id_threshold : 0\n]]\n"),
            std::string::npos);
}

// Element ids are 100 + base + i, person ids 200 + base + i, and thresholds 0.5 + i, so entry 2 of
// a base-0 database is (102, 202, 2.5).
struct Database {
  explicit Database(int n, int base = 0) {
    for (int i = 0; i < n; ++i) {
      templates.push_back(std::make_shared<FakeTemplate>(base + i));
      pointers.push_back(templates.back().get());
      element_ids.push_back(100 + base + i);
      person_ids.push_back(200 + base + i);
      thresholds.push_back(0.5f + i);
    }
  }
  // Always passes acceleration 1; `count` may differ from the vectors' size, so that the count
  // checks can be tested.
  void set(KorrinVideoWorker& engine, int count) {
    engine.setDatabase(1, count, element_ids.data(), person_ids.data(), pointers.data(), thresholds.data());
  }
  std::vector<std::shared_ptr<FakeTemplate>> templates;
  std::vector<const TemplateImpl*> pointers;
  std::vector<std::uint64_t> element_ids, person_ids;
  std::vector<float> thresholds;
};

// The debug block is written before the matching-thread assertion, and the refused call does not
// start a matching thread.
TEST(StreamInterface, SetDatabaseWithoutMatchingThreadsChangesNothingAfterItsBlock) {
  EngineSettings s = engineTestSettings();
  s.matching_threads_count = 0;
  auto engine = makeMembersOnlyEngine(s);
  engine->debug_log_enabled = true;
  LogCapture log;
  Database db(1);
  EXPECT_EQ(messageOf([&] { db.set(*engine, 1); }),
            "Assertion '_matching_threads_count > 0' failed (VideoWorker::setDatabase called with no matching threads "
            "), error code: 0xa3518e25.");
  EXPECT_NE(log.text.str().find("\n VideoWorker::setDatabase --[[\n  - - - time: "), std::string::npos);
  EXPECT_NE(log.text.str().find("\n acceleration    : 1\n elements_count  : 1\n]]\n"), std::string::npos);
  // No matching thread was started by the refused call.
  EXPECT_FALSE(engine->_matching_block.matching_thread.joinable());
}

// A successful call builds the index through the recognizer with the matching thread count and
// starts the matching thread. Each failure afterwards leaves the index, the entries and the
// acceleration as they were.
TEST(StreamInterface, SetDatabaseBuildsTheIndexAndKeepsTheOldOneOnEveryFailure) {
  EngineSettings s = engineTestSettings();
  s.matching_threads_count = 3;
  s.processing_threads_count = 1;
  auto engine = makeMembersOnlyEngine(s);
  auto recognizer = std::make_shared<FakeRecognizer>();
  engine->_free_recognizer = recognizer;
  Database db(3);
  db.set(*engine, 3);
  auto& mb = engine->_matching_block;
  ASSERT_EQ(mb.database.size(), 3u);
  EXPECT_EQ(mb.database[2].element_id, 102u);
  EXPECT_EQ(mb.database[2].person_id, 202u);
  EXPECT_EQ(mb.database[2].distance_threshold, 2.5f);
  EXPECT_EQ(mb.acceleration, 1);
  auto* index = dynamic_cast<FakeIndex*>(mb.database_index.get());
  ASSERT_NE(index, nullptr);
  // The index was built with the matching thread count, 3.
  EXPECT_EQ(index->threads, 3);
  EXPECT_EQ(index->templates[1], db.templates[1].get());
  EXPECT_TRUE(mb.matching_thread.joinable());

  // Held so that later failed calls can be shown to leave this exact index in place.
  const std::shared_ptr<TemplatesIndex> kept = mb.database_index;
  Database other(2, 10);
  // In order: a negative count, null element ids with a count of 2, a null template pointer, and
  // an index build that throws. Each gets its own code, and the recognizer's code passes through
  // unchanged.
  EXPECT_EQ(codeOf([&] { other.set(*engine, -1); }), 0x3b7f0e52u);
  EXPECT_EQ(codeOf([&] { engine->setDatabase(0, 2, nullptr, other.person_ids.data(), other.pointers.data(),
                                             other.thresholds.data()); }),
            0x6c2d91a4u);
  other.pointers[1] = nullptr;
  EXPECT_EQ(codeOf([&] { other.set(*engine, 2); }), 0x1f8a6c37u);
  other.pointers[1] = other.templates[1].get();
  recognizer->fail_index = true;
  EXPECT_EQ(codeOf([&] { other.set(*engine, 2); }), 0x11111111u);
  EXPECT_EQ(mb.database_index, kept);
  EXPECT_EQ(mb.database.size(), 3u);
  EXPECT_EQ(mb.acceleration, 1);
  EXPECT_TRUE(mb.matching_thread.joinable());

  recognizer->fail_index = false;
  // An empty database clears both the index and the entries, but the matching thread keeps
  // running.
  engine->setDatabase(0, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(mb.database_index);
  EXPECT_TRUE(mb.database.empty());
  EXPECT_TRUE(mb.matching_thread.joinable());
}

// Two threads replace the database 20 times each; however they interleave, the index and the entry
// list must come from the same call.
TEST(StreamInterface, ConcurrentSetDatabaseCallsAreSerialised) {
  EngineSettings s = engineTestSettings();
  s.matching_threads_count = 1;
  s.processing_threads_count = 1;
  auto engine = makeMembersOnlyEngine(s);
  engine->_free_recognizer = std::make_shared<FakeRecognizer>();
  Database a(2, 0), b(3, 10);
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) a.set(*engine, 2);
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) b.set(*engine, 3);
  });
  t1.join();
  t2.join();
  auto& mb = engine->_matching_block;
  ASSERT_TRUE(mb.database_index);
  // Sizes 2 and 3 differ, so a mix of the two calls would show up here.
  EXPECT_EQ(mb.database_index->size(), mb.database.size());
  EXPECT_TRUE(mb.matching_thread.joinable());
}

}  // namespace
}  // namespace lumivex_test
