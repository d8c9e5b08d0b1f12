// Events of the video worker end to end: posts of a test engine, the callback
// thread, the dispatchers with C trampolines, the struct storage fields,
// frame input and pulling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "recognition/template_impl.hpp"
#include "utils/image_transforms.hpp"
#include "videoworker/video_worker.hpp"

// ---------------------------------------------------------------------------
// Allocations that fail on demand. This program's operators new and delete
// pass straight to malloc and free, in every form, so that each release meets
// the allocator of its allocation (also under the sanitizers). A thread that
// arms the count sees its Nth allocation from then on fail, once.

namespace {

thread_local std::size_t t_allocations_until_failure = 0;  // 0: not armed
thread_local bool t_allocation_failed = false;

// Whether this allocation is the one to fail.
bool failThisAllocation() noexcept {
  if (t_allocations_until_failure == 0 || --t_allocations_until_failure != 0) return false;
  t_allocation_failed = true;
  return true;
}

void* allocate(std::size_t size) noexcept {
  if (failThisAllocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (failThisAllocation()) return nullptr;
  void* p = nullptr;
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  return posix_memalign(&p, align, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* allocateOrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Arms the count of this thread for one call: the nth allocation fails.
class AllocationFailure {
 public:
  explicit AllocationFailure(std::size_t nth) {
    t_allocation_failed = false;
    t_allocations_until_failure = nth;
  }
  ~AllocationFailure() { end(); }
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;
  // Disarms; whether an allocation failed.
  bool end() {
    t_allocations_until_failure = 0;
    return t_allocation_failed;
  }
};

// Holds this thread's armed count while it lives: the allocations of the
// application's own code (a test trampoline) are not counted.
class AllocationFailurePause {
 public:
  AllocationFailurePause() : saved_(t_allocations_until_failure) { t_allocations_until_failure = 0; }
  ~AllocationFailurePause() { t_allocations_until_failure = saved_; }
  AllocationFailurePause(const AllocationFailurePause&) = delete;
  AllocationFailurePause& operator=(const AllocationFailurePause&) = delete;

 private:
  std::size_t saved_;
};

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(allocate(size)); }
void* operator new[](std::size_t size) { return allocateOrThrow(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(allocateAligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(allocateAligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::RawSample;
using zorb::lumivex::StructStorage;
using zorb::lumivex::TemplateImpl;
using zorb::lumivex::VideoWorker;
using SearchResult = VideoWorker::SearchResult;

namespace {

class FakeTemplate : public TemplateImpl {
 public:
  FakeTemplate() { ++live; }
  FakeTemplate(const FakeTemplate&) = delete;
  FakeTemplate& operator=(const FakeTemplate&) = delete;
  ~FakeTemplate() override { --live; }
  static inline std::atomic<int> live{0};  // templates alive now

  void getMethodName(zorb::stl_wraps::WrapOStream&, apiException**) override {}
  void save(zorb::stl_wraps::WrapOStream&, apiException**) override {}
};

// What one trampoline call saw, read while the call ran.
struct Seen {
  char kind = 0;  // 'T', 'C', 'M', 'S', 'L'
  std::vector<std::int64_t> fields;
  std::vector<std::uint64_t> counts;  // per list, in argument order
  std::vector<bool> arrays_null;      // per list: both arrays null
  std::vector<void*> first_callbacks; // per list: first function or null
  std::vector<std::int32_t> ints;     // kind-specific extracts
  std::vector<float> floats;
  std::vector<apiObject*> handles;
};

struct Ctx;
using Hook = std::function<void(Ctx&, zorb::stl_wraps::WrapOStream&, StructStorage&)>;

struct Ctx {
  VideoWorker* worker = nullptr;
  std::mutex m;
  std::vector<Seen> seen;
  Hook hook;
  std::size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return seen.size();
  }
};

std::vector<std::int64_t> fieldsOf(const StructStorage& s) {
  std::vector<std::int64_t> f;
  for (int i = 0; i < zorb::max_fields_count; ++i) f.push_back(s.get_int64(i));
  return f;
}

void addList(Seen& s, std::uint64_t count, void* const* f, void* const* u) {
  s.counts.push_back(count);
  s.arrays_null.push_back(f == nullptr && u == nullptr);
  s.first_callbacks.push_back(f ? f[0] : nullptr);
}

void finish(void* err, void* this_vw, void* data, Seen& s) {
  Ctx& ctx = *static_cast<Ctx*>(this_vw);
  StructStorage& storage = *static_cast<StructStorage*>(data);
  s.fields = fieldsOf(storage);
  if (s.kind == 'T') {
    const std::int64_t n = storage.get_int64(2);
    auto* handles = static_cast<apiObject**>(storage.get_pointer(3));
    for (std::int64_t i = 0; i < n; ++i) s.handles.push_back(handles[i]);
    std::int64_t emotions = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int32_t count = static_cast<std::int32_t*>(storage.get_pointer(33))[i];
      s.ints.push_back(count);
      emotions += count;
    }
    for (std::int64_t i = 0; i < n; ++i) s.ints.push_back(static_cast<std::int32_t*>(storage.get_pointer(4))[i]);
    for (std::int64_t i = 0; i < emotions; ++i) {
      s.floats.push_back(static_cast<float*>(storage.get_pointer(34))[i]);
      s.ints.push_back(static_cast<std::int32_t*>(storage.get_pointer(35))[i]);
    }
  } else {
    if (storage.get_pointer(3)) s.handles.push_back(static_cast<apiObject*>(storage.get_pointer(3)));
    if (storage.get_pointer(7)) s.handles.push_back(static_cast<apiObject*>(storage.get_pointer(7)));
  }
  if (s.kind == 'M') {
    const std::int64_t n = storage.get_int64(8);
    for (std::int64_t i = 0; i < n; ++i) {
      s.ints.push_back(static_cast<std::int32_t>(static_cast<std::uint64_t*>(storage.get_pointer(9))[i]));
      s.ints.push_back(static_cast<std::int32_t>(static_cast<std::uint64_t*>(storage.get_pointer(10))[i]));
      s.floats.push_back(static_cast<float*>(storage.get_pointer(11))[i]);
      s.floats.push_back(static_cast<float*>(storage.get_pointer(36))[i]);
    }
  }
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(ctx.m);
    ctx.seen.push_back(s);
    hook = ctx.hook;
  }
  if (hook) hook(ctx, *static_cast<zorb::stl_wraps::WrapOStream*>(err), storage);
}

// C trampolines of the application. Their allocations are not counted by an
// armed allocation failure: they are the application's, not the delivery's.
void trackingTrampoline(void* err, void* vw, void* data, std::uint64_t n, void* const* f, void* const* u,
                        std::int32_t nu, void* const* fu, void* const* uu) {
  AllocationFailurePause application;
  Seen s;
  s.kind = 'T';
  addList(s, n, f, u);
  addList(s, static_cast<std::uint64_t>(nu), fu, uu);
  finish(err, vw, data, s);
}
void templateCreatedTrampoline(void* err, void* vw, void* data, std::uint64_t n, void* const* f, void* const* u,
                               std::int32_t nu, void* const* fu, void* const* uu) {
  AllocationFailurePause application;
  Seen s;
  s.kind = 'C';
  addList(s, n, f, u);
  addList(s, static_cast<std::uint64_t>(nu), fu, uu);
  finish(err, vw, data, s);
}
void trackingLostTrampoline(void* err, void* vw, void* data, std::uint64_t n, void* const* f, void* const* u,
                            std::int32_t nu, void* const* fu, void* const* uu) {
  AllocationFailurePause application;
  Seen s;
  s.kind = 'L';
  addList(s, n, f, u);
  addList(s, static_cast<std::uint64_t>(nu), fu, uu);
  finish(err, vw, data, s);
}
void matchFoundTrampoline(void* err, void* vw, void* data, std::uint64_t n, void* const* f, void* const* u,
                          std::uint64_t ne, void* const* fe, void* const* ue, std::int32_t nu, void* const* fu,
                          void* const* uu) {
  AllocationFailurePause application;
  Seen s;
  s.kind = 'M';
  addList(s, n, f, u);
  addList(s, ne, fe, ue);
  addList(s, static_cast<std::uint64_t>(nu), fu, uu);
  finish(err, vw, data, s);
}
void stiTrampoline(void* err, void* vw, void* data, std::int32_t nu, void* const* fu, void* const* uu) {
  AllocationFailurePause application;
  Seen s;
  s.kind = 'S';
  addList(s, static_cast<std::uint64_t>(nu), fu, uu);
  finish(err, vw, data, s);
}

template <class F>
const void* fp(F f) {
  return reinterpret_cast<const void*>(f);
}

void appCallback() {}
void* const kAppCallback = reinterpret_cast<void*>(&appCallback);

class TestEngine : public VideoWorker {
 public:
  TestEngine()
      : VideoWorker(fp(&trackingTrampoline), fp(&templateCreatedTrampoline), fp(&matchFoundTrampoline),
                    fp(&trackingLostTrampoline), fp(&stiTrampoline)) {}
  // As every engine's: the pulls end first, while all they reach is whole.
  ~TestEngine() override {
    releasePulls();
    stopCallbackThread();
  }

  using VideoWorker::addDepthFrame;
  using VideoWorker::addIRFrame;
  using VideoWorker::addVideoFrame;

  std::string getMethodName() override { return ""; }
  std::int32_t getStreamsCount() override { return 2; }
  std::int32_t getTrackingConveyorSize(std::int32_t) override { return 0; }
  void setDatabase(std::int32_t, std::int32_t, const std::uint64_t*, const std::uint64_t*, const TemplateImpl* const*,
                   const float*) override {}
  void setParameter(const std::string&, double) override {}
  std::int32_t addVideoFrame(const imaget::ImagePtr& image, std::int32_t stream_id, std::uint64_t ts) override {
    NYX_ASSERT(stream_id >= 0 && stream_id < 2, 0xf909fefb);
    frames.push_back(image);
    timestamps.push_back(ts);
    return static_cast<std::int32_t>(frames.size()) + 40;
  }
  void addDepthFrame(const zorb::lumivex::DepthMapRecord& d, std::int32_t, std::uint64_t) override {
    if (d.depth_data_stride_in_bytes < 2 * d.depth_map_cols) throw std::runtime_error("stride");
    depth = d;
  }
  void addIRFrame(const zorb::lumivex::IRFrameRecord& ir, std::int32_t, std::uint64_t) override {
    NYX_ASSERT(ir.ir_frame_data, 0xc43c68ea);
    this->ir = ir;
  }
  std::int32_t zeroQuery() override { return 0; }
  std::int32_t resetStream(std::int32_t) override { return 0; }
  void resetTrackerOnStream(std::int32_t) override {}
  apiObject* makeTemplateHandle(const std::shared_ptr<TemplateImpl>& t) override {
    if (beforeTemplateHandle) beforeTemplateHandle();
    if (templateFails) throw std::runtime_error("no free recognizer");
    EXPECT_TRUE(t);
    return new FakeTemplate;
  }
  void toggleProcessing(std::int32_t, std::int32_t) override {}

  using VideoWorker::deliverMatchFound;
  using VideoWorker::deliverStiPersonOutdated;
  using VideoWorker::deliverTemplateCreated;
  using VideoWorker::deliverTracking;
  using VideoWorker::deliverTrackingLost;
  // What the engine's destructor does first.
  using VideoWorker::releasePulls;

  // Waits until n pulls wait for the first tracking result, each wait being
  // told on the pull gate; false when that has not happened within a minute.
  bool waitForWaitingPulls(int n) {
    std::unique_lock<std::mutex> gate(_loop->pull_gate_mutex);
    return _loop->pull_gate.wait_for(gate, std::chrono::minutes(1), [&] { return _loop->pulls_waiting == n; });
  }
  // A wait for the worker's release to begin, told on the pull gate; false
  // when that has not happened within a minute. It holds the loop state, not
  // the worker: it may run while the release runs.
  std::function<bool()> releaseBegun() const {
    return [loop = _loop] {
      std::unique_lock<std::mutex> gate(loop->pull_gate_mutex);
      return loop->pull_gate.wait_for(gate, std::chrono::minutes(1), [&] { return loop->pulls_released; });
    };
  }

  // The kept tracking record, or an empty one when none is kept.
  const TrackingDelivery& keptTracking() const {
    static const TrackingDelivery none;
    return _kept_tracking ? *_kept_tracking : none;
  }
  // Whether the kept tracking and template-created records are those of the
  // given frames, read under their pool locks.
  bool keptFrames(std::int32_t tracking_frame, std::int32_t template_frame) {
    std::lock_guard<std::mutex> tracking(_tracking_pool_mutex);
    std::lock_guard<std::mutex> created(_template_created_pool_mutex);
    return _kept_tracking && _kept_tracking->filled && _kept_tracking->frame_id == tracking_frame &&
           _kept_template_created && _kept_template_created->filled &&
           _kept_template_created->frame_id == template_frame;
  }
  // Whether a tracking record and a template-created record are kept, read
  // under their pool locks.
  bool trackingAndTemplateKept() {
    std::lock_guard<std::mutex> tracking(_tracking_pool_mutex);
    std::lock_guard<std::mutex> created(_template_created_pool_mutex);
    return _kept_tracking && _kept_tracking->filled && _kept_template_created && _kept_template_created->filled;
  }
  // What the kept template-created or tracking-lost record holds: its id
  // (frame id; track id), whether it was handed out, and its handles.
  struct KeptView {
    bool kept = false;
    std::int32_t id = 0;
    bool handed_out = false;
    std::vector<apiObject*> handles;
    bool operator==(const KeptView& o) const {
      return kept == o.kept && id == o.id && handed_out == o.handed_out && handles == o.handles;
    }
  };
  KeptView keptTemplateCreated() {
    std::lock_guard<std::mutex> pool(_template_created_pool_mutex);
    if (!_kept_template_created) return {};
    const TemplateCreatedDelivery& r = *_kept_template_created;
    return {r.filled, r.frame_id, r.handed_out, {r.sample_handle, r.template_handle}};
  }
  KeptView keptTrackingLost() {
    std::lock_guard<std::mutex> pool(_tracking_lost_pool_mutex);
    if (!_kept_tracking_lost) return {};
    const TrackingLostDelivery& r = *_kept_tracking_lost;
    return {r.filled, r.track_id, r.handed_out, {r.sample_handle, r.template_handle}};
  }
  // Lets a pull waiting for the first tracking result go on, as if one had
  // been kept: ends a wait that would otherwise never end.
  void endWaitsForTracking() { _tracking_kept_filled.store(true); }
  void stop() { stopCallbackThread(); }
  // The record poolTrackResults returns.
  const StructStorage& pullResult() const { return _pull_result; }

  std::atomic<bool> templateFails{false};
  // Run first by every makeTemplateHandle; set while no call can run.
  std::function<void()> beforeTemplateHandle;
  std::vector<imaget::ImagePtr> frames;
  std::vector<std::uint64_t> timestamps;
  zorb::lumivex::DepthMapRecord depth;
  zorb::lumivex::IRFrameRecord ir;
};

struct Caught {
  apiException* raw = nullptr;
  std::unique_ptr<apiException> e;
  apiException** out() { return &raw; }
  apiException* take() {
    e.reset(raw);
    raw = nullptr;
    return e.get();
  }
};

// Waits for a condition that the callback thread makes true; a generous
// deadline only turns a hang into a failure.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

RawSample sample(int id = 3) {
  cv::Mat m(64, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  bool too_small = true;
  RawSample s(imaget::makeImageFromMat(m, false, false), nyx::fitter::NyxKeyPoints(),
              cv::RotatedRect({32, 32}, {30, 30}, 0), id, RawSample::SAMPLE_TYPE_LEFT_PROFILE, too_small,
              nyx::fitter::NyxKeyPoints(), 0, 0, 0, 0.5f, 0.5f);
  EXPECT_FALSE(too_small);
  return s;
}

// A frontal sample with its two eye landmarks.
RawSample frontalSampleWithLandmarks() {
  cv::Mat m(64, 64, CV_8UC3, cv::Scalar(30, 20, 10));
  bool too_small = true;
  RawSample s(imaget::makeImageFromMat(m, false, false), nyx::fitter::keyPointsFromTwoPoints({24, 28}, {40, 28}),
              cv::RotatedRect({32, 32}, {30, 30}, 0), 5, RawSample::SAMPLE_TYPE_FRONTAL, too_small,
              nyx::fitter::NyxKeyPoints(), 0, 0, 0, 0.5f, 0.5f);
  EXPECT_FALSE(too_small);
  return s;
}

VideoWorker::TrackingCallbackSampleData face(std::int32_t emotions, float first) {
  VideoWorker::TrackingCallbackSampleData d;
  d.sample = sample();
  d.quality = first;
  d.weak = emotions % 2 == 1;
  d.emotions_count = emotions;
  d.emotions_set = emotions > 0;
  for (int i = 0; i < 7; ++i) {
    d.emotion_confidences[i] = first + i;
    d.emotion_ids[i] = 10 * emotions + i;
  }
  return d;
}

// An engine with an application context set and a number of
// checkExceptions results to read.
struct Fixture {
  Ctx ctx;
  TestEngine worker;
  Fixture(bool set_this = true) {
    ctx.worker = &worker;
    Caught c;
    if (set_this) worker.setThisVW(&ctx, c.out());
  }
  ~Fixture() {
    worker.stop();
    for (Seen& s : ctx.seen)
      for (apiObject* h : s.handles) delete h;
  }
  // The next stored thread error, or code 0 with an empty message.
  std::pair<std::uint32_t, std::string> nextError() {
    Caught c;
    worker.checkExceptions(c.out());
    if (!c.take()) return {0, ""};
    return {c.e->code, c.e->message};
  }
  std::pair<std::uint32_t, std::string> waitError() {
    std::pair<std::uint32_t, std::string> e;
    waitFor([&] { return (e = nextError()).first != 0; });
    return e;
  }
};

// What a pull result shows: its cells, the cells of each record it points to
// (fields 42 to 46; empty for none) and the handles inside those records.
struct PullView {
  std::vector<std::int64_t> cells;
  std::vector<std::vector<std::int64_t>> records;
  std::vector<apiObject*> handles;
};

PullView viewOf(const StructStorage& result) {
  PullView v;
  v.cells = fieldsOf(result);
  for (int field = 42; field <= 46; ++field) {
    const auto* record = static_cast<const StructStorage*>(result.get_pointer(field));
    v.records.push_back(record ? fieldsOf(*record) : std::vector<std::int64_t>());
    if (record == nullptr) continue;
    if (field == 42) {
      auto* const* samples = static_cast<apiObject* const*>(record->get_pointer(3));
      for (std::int64_t i = 0; i < record->get_int64(2); ++i) v.handles.push_back(samples[i]);
    } else {
      for (int cell : {3, 7})
        if (auto* h = static_cast<apiObject*>(record->get_pointer(cell))) v.handles.push_back(h);
    }
  }
  return v;
}

// What checkExceptions adds to the text of a stored thread error.
constexpr const char* kReported = " wrap code: 0x2433fe99. sdk version: 3.26.0.";

// Lets a number of threads start together.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(m_);
    if (--waiting_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_;
};

}  // namespace

TEST(VideoWorkerDeliveryTest, TrackingWithoutFacesReachesThePlainCallbackWithNullArrays) {
  Fixture f;
  Caught c;
  int user = 0;
  f.worker.addTrackingCallback(kAppCallback, &user, c.out());
  f.worker.postTrackingCallback(1, 9, {});
  ASSERT_TRUE(waitFor([&] { return f.ctx.size() == 1; }));
  const Seen& s = f.ctx.seen[0];
  EXPECT_EQ(s.counts, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(s.arrays_null, (std::vector<bool>{false, true}));
  EXPECT_EQ(s.first_callbacks[0], kAppCallback);
  EXPECT_EQ(s.fields[0], 1);
  EXPECT_EQ(s.fields[1], 9);
  for (int i = 2; i < zorb::max_fields_count; ++i) EXPECT_EQ(s.fields[i], 0) << "field " << i;
  EXPECT_EQ(f.nextError().first, 0u);
}

TEST(VideoWorkerDeliveryTest, PerFaceArraysAndFlattenedEmotions) {
  Fixture f;
  Caught c;
  f.worker.addTrackingCallbackU(kAppCallback, nullptr, c.out());
  f.worker.postTrackingCallback(0, 2, {face(2, 0.5f), face(3, 7.f)});
  f.worker.postTrackingCallback(0, 3, {face(0, 1.f), face(0, 2.f)});
  ASSERT_TRUE(waitFor([&] { return f.ctx.size() == 2; }));
  const Seen& two = f.ctx.seen[0];
  EXPECT_EQ(two.counts, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(two.fields[2], 2);
  ASSERT_EQ(two.handles.size(), 2u);
  EXPECT_NE(two.handles[0], two.handles[1]);
  EXPECT_TRUE(dynamic_cast<RawSample*>(two.handles[0]));
  // counts {2, 3}, weak {0, 1}, then the ids face after face
  EXPECT_EQ(two.ints, (std::vector<std::int32_t>{2, 3, 0, 1, 20, 21, 30, 31, 32}));
  EXPECT_EQ(two.floats, (std::vector<float>{0.5f, 1.5f, 7.f, 8.f, 9.f}));
  const Seen& none = f.ctx.seen[1];
  EXPECT_NE(none.fields[33], 0);
  EXPECT_EQ(none.fields[34], 0);
  EXPECT_EQ(none.fields[35], 0);
  EXPECT_EQ(none.ints, (std::vector<std::int32_t>{0, 0, 0, 0}));
}

TEST(VideoWorkerDeliveryTest, MatchFoundAndShortTimeListsInArgumentOrder) {
  Fixture f;
  Caught c;
  f.worker.addMatchFoundCallback(kAppCallback, nullptr, c.out());
  f.worker.addMatchFoundCallbackExt(kAppCallback, nullptr, c.out());
  f.worker.addMatchFoundCallbackExt(kAppCallback, nullptr, c.out());
  f.worker.addStiPersonOutdatedCallbackU(kAppCallback, nullptr, c.out());
  const auto t = std::make_shared<FakeTemplate>();
  f.worker.postMatchFoundCallback(1, 4, sample(), t, {{7, 70, 0.25, 0.5, 0.75, 0.875}, {8, 80, 1.5, 0, 0, 0.125}},
                                  0.625f);
  f.worker.postStiPersonOutdatedCallback(1, 4, 33);
  ASSERT_TRUE(waitFor([&] { return f.ctx.size() == 2; }));
  const Seen& m = f.ctx.seen[0];
  EXPECT_EQ(m.kind, 'M');
  EXPECT_EQ(m.counts, (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(m.arrays_null, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(m.fields[0], 1);
  EXPECT_EQ(m.fields[1], 4);
  EXPECT_EQ(m.fields[8], 2);
  EXPECT_EQ(f.worker.poolTrackResults(-5, nullptr), nullptr);  // only switches pulling on
  ASSERT_EQ(m.handles.size(), 2u);
  EXPECT_TRUE(dynamic_cast<RawSample*>(m.handles[0]));
  EXPECT_TRUE(dynamic_cast<FakeTemplate*>(m.handles[1]));
  EXPECT_EQ(m.ints, (std::vector<std::int32_t>{7, 70, 8, 80}));
  EXPECT_EQ(m.floats, (std::vector<float>{0.25f, 0.875f, 1.5f, 0.125f}));
  const Seen& s = f.ctx.seen[1];
  EXPECT_EQ(s.kind, 'S');
  EXPECT_EQ(s.counts, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(s.fields[0], 1);
  EXPECT_EQ(s.fields[1], 0);
  EXPECT_EQ(s.fields[26], 33);
}

TEST(VideoWorkerDeliveryTest, FailuresOnTheWayAreStoredWithTheKindsCodes) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {"error text",
       [](Fixture& f) {
         f.ctx.hook = [](Ctx&, zorb::stl_wraps::WrapOStream& err, StructStorage&) { err.write("boom", 4); };
         f.worker.postTrackingCallback(0, 0, {});
       },
       0xfcbd4026, "Error in TrackingCallback: boom wrap code: 0x2433fe99. sdk version: 3.26.0."},
      {"std exception",
       [](Fixture& f) {
         f.ctx.hook = [](Ctx&, zorb::stl_wraps::WrapOStream&, StructStorage&) { throw std::runtime_error("x"); };
         f.worker.postTrackingCallback(0, 0, {});
       },
       0xa2c89cf1, "std::exception in TrackingCallback: x wrap code: 0x2433fe99. sdk version: 3.26.0."},
      {"other", [](Fixture& f) {
         f.ctx.hook = [](Ctx&, zorb::stl_wraps::WrapOStream&, StructStorage&) { throw 5; };
         f.worker.postTrackingLostCallback(0, 0, {});
       },
       0x536bff31, "Error ... in TrackingLostCallback wrap code: 0x2433fe99. sdk version: 3.26.0."},
      {"empty sample",
       [](Fixture& f) { f.worker.postTrackingCallback(0, 0, {VideoWorker::TrackingCallbackSampleData()}); },
       0x856ae3ea,
       "Error in TrackingCallback: Assertion '!samples[j].sample.empty()' failed, error code: 0x856ae3ea. wrap "
       "code: 0x2433fe99. sdk version: 3.26.0."},
      {"no matches",
       [](Fixture& f) { f.worker.postMatchFoundCallback(0, 0, sample(), std::make_shared<FakeTemplate>(), {}, 1); },
       0xaa0a3800,
       "Error in MatchFoundCallback: Assertion 'search_result.size() > 0' failed, error code: 0xaa0a3800. wrap "
       "code: 0x2433fe99. sdk version: 3.26.0."},
      {"template handle",
       [](Fixture& f) {
         f.worker.templateFails = true;
         f.worker.postTemplateCreatedCallback(0, 0, sample(), std::make_shared<FakeTemplate>(), 1);
       },
       0x813b95ac,
       "std::exception in TemplateCreatedCallback: no free recognizer wrap code: 0x2433fe99. sdk version: 3.26.0."},
      {"own kind",
       [](Fixture& f) {
         f.ctx.hook = [](Ctx& ctx, zorb::stl_wraps::WrapOStream&, StructStorage&) {
           Caught other, own;
           // Another kind's list is free; the kind being delivered is not.
           EXPECT_GT(ctx.worker->addTemplateCreatedCallback(kAppCallback, nullptr, other.out()), 0);
           EXPECT_EQ(ctx.worker->addTrackingCallback(kAppCallback, nullptr, own.out()), -1);
           ASSERT_TRUE(own.take());
           throw nyx::utils::rassert::Error(own.e->code, "own kind");
         };
         f.worker.postTrackingCallback(0, 0, {});
       },
       0x5d1c7e02, "Error in TrackingCallback: own kind wrap code: 0x2433fe99. sdk version: 3.26.0."},
  };
  for (const Case& c : cases) {
    Fixture f;
    Caught caught;
    f.worker.addTrackingCallback(kAppCallback, nullptr, caught.out());
    f.worker.addTrackingLostCallback(kAppCallback, nullptr, caught.out());
    f.worker.addMatchFoundCallbackU(kAppCallback, nullptr, caught.out());
    f.worker.addTemplateCreatedCallbackU(kAppCallback, nullptr, caught.out());
    c.act(f);
    const auto e = f.waitError();
    EXPECT_EQ(e.first, c.code) << c.name;
    EXPECT_EQ(e.second, c.message) << c.name;
    EXPECT_EQ(f.nextError().first, 0u) << c.name;
  }
}

TEST(VideoWorkerDeliveryTest, WithoutThisPointerEveryKindStoresItsAssertion) {
  Fixture f(false);
  const auto t = std::make_shared<FakeTemplate>();
  f.worker.postTrackingCallback(0, 0, {});
  f.worker.postTemplateCreatedCallback(0, 0, sample(), t, 1);
  f.worker.postMatchFoundCallback(0, 0, sample(), t, {SearchResult()}, 1);
  f.worker.postStiPersonOutdatedCallback(0, 0, 1);
  f.worker.postTrackingLostCallback(0, 0, {});
  const std::pair<std::uint32_t, const char*> expected[] = {
      {0x6917f499, "Error in TrackingCallback: "},         {0x0e879442, "Error in TemplateCreatedCallback: "},
      {0x36b63f5e, "Error in MatchFoundCallback: "},       {0x5bb53221, "Error in StiPersonOutdatedCallback: "},
      {0x800ebc5d, "Error in TrackingLostCallback: "},
  };
  for (const auto& x : expected) {
    const auto e = f.waitError();
    char tail[80];
    std::snprintf(tail, sizeof tail, "Assertion '_this_vw' failed, error code: 0x%08x.", x.first);
    EXPECT_EQ(e.first, x.first);
    EXPECT_EQ(e.second, std::string(x.second) + tail + " wrap code: 0x2433fe99. sdk version: 3.26.0.");
  }
  EXPECT_EQ(f.ctx.size(), 0u);
}
TEST(VideoWorkerDeliveryTest, FailingCallDoesNotCostTheBatchAndResetFromACallbackFiltersTheQueue) {
  Fixture f;
  std::mutex m;
  std::vector<int> ran;
  std::atomic<bool> posted{false}, started{false};
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard<std::mutex> lock(m);
      ran.push_back(v);
    };
  };
  f.worker.postCall(0, 0, [&] {
    started = true;
    while (!posted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // From the callback thread: no wait for the running batch.
    f.worker.dropStreamCallbacks(0, 5);
    throw std::runtime_error("failed call");
  });
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  f.worker.postCall(0, 3, record(3));
  f.worker.postCall(0, 5, record(5));
  f.worker.postCall(1, 2, record(2));
  f.worker.postCall(0, 7, record(7));
  f.worker.postCall(0, -1, record(-1));
  posted = true;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return ran.size() >= 3;
  }));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(ran, (std::vector<int>{5, 2, 7}));
  }
  const auto e = f.waitError();
  EXPECT_EQ(e.first, 0x3c1d9e47u);
  EXPECT_EQ(e.second, "Error in VideoWorker::callbackThreadFunc: failed call wrap code: 0x2433fe99. sdk version: 3.26.0.");
}

TEST(VideoWorkerDeliveryTest, ResetFromACallbackLeavesOutTheRunningBatchsEarlierFramesOfTheStream) {
  Fixture f;
  std::mutex m;
  std::vector<int> ran;
  std::atomic<bool> posted{false}, started{false};
  auto record = [&](int stream, int frame) {
    std::lock_guard<std::mutex> lock(m);
    ran.push_back(100 * stream + frame);
  };
  // A call that holds the callback thread while the next batch is posted,
  // so that the calls below are taken as one batch.
  f.worker.postCall(1, 0, [&] {
    started = true;
    while (!posted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  f.worker.postCall(0, 1, [&] {
    record(0, 1);
    // Frames 0 to 24 of stream 0 were added before this reset.
    f.worker.dropStreamCallbacks(0, 25);
  });
  for (int frame = 2; frame <= 26; ++frame) {
    f.worker.postCall(0, frame, [&, frame] { record(0, frame); });
    if (frame % 8 == 0) f.worker.postCall(1, frame, [&, frame] { record(1, frame); });
  }
  posted = true;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return !ran.empty() && ran.back() == 26;
  }));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(ran, (std::vector<int>{1, 108, 116, 124, 25, 26}));
  }
  EXPECT_EQ(f.nextError().first, 0u);
}

TEST(VideoWorkerDeliveryTest, AFailedDeliveryReleasesTheHandlesItMade) {
  Fixture f;
  Caught c;
  f.worker.addTrackingCallback(kAppCallback, nullptr, c.out());
  f.worker.addTemplateCreatedCallback(kAppCallback, nullptr, c.out());
  VideoWorker::TrackingCallbackSampleData one = face(0, 1.f), two = face(2, 2.f);
  const imaget::ImagePtr image = one.sample.image();
  two.sample = one.sample;
  const long references = image.use_count();
  struct Case {
    const char* name;
    std::function<void()> post;
    std::uint32_t code;
  } cases[] = {
      // The stream and frame ids are checked when the record is packed,
      // after its sample handles were made.
      {"negative stream id", [&] { f.worker.postTrackingCallback(-1, 4, {one, two}); }, 0xfbd88c6b},
      {"negative frame id", [&] { f.worker.postTrackingCallback(0, -4, {one, two}); }, 0xfbd88c6c},
      // The template handle fails after the sample handle was made.
      {"template handle",
       [&] {
         f.worker.templateFails = true;
         f.worker.postTemplateCreatedCallback(0, 4, one.sample, std::make_shared<FakeTemplate>(), 1);
       },
       0x813b95ac},
  };
  for (const Case& k : cases) {
    for (int i = 0; i < 20; ++i) k.post();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(f.waitError().first, k.code) << k.name;
    // The queued copies go with their batch; no handle keeps the image.
    EXPECT_TRUE(waitFor([&] { return image.use_count() == references; }))
        << k.name << ": " << image.use_count() << " references, " << references << " before";
  }
  EXPECT_EQ(f.ctx.size(), 0u);
  EXPECT_FALSE(f.worker.keptTracking().filled);
}

TEST(VideoWorkerDeliveryTest, FailingCallInTheMiddleOfABatch) {
  Fixture f;
  std::atomic<int> after{0};
  std::atomic<bool> go{false}, started{false};
  f.worker.postCall(0, 0, [&] {
    started = true;
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  f.worker.postCall(0, 1, [] { throw 1; });
  f.worker.postCall(0, 2, std::function<void()>());
  f.worker.postCall(0, 3, [&] { ++after; });
  go = true;
  ASSERT_TRUE(waitFor([&] { return after.load() == 1; }));
  EXPECT_EQ(f.waitError().second, "Error ... in VideoWorker::callbackThreadFunc wrap code: 0x2433fe99. sdk version: 3.26.0.");
  EXPECT_EQ(f.waitError().first, 0x3c1d9e47u);
}

TEST(VideoWorkerDeliveryTest, KeptRecordsReleaseOnlyHandlesNeverHandedOut) {
  Fixture f;
  Caught c;
  const std::int32_t id = f.worker.addTrackingCallback(kAppCallback, nullptr, c.out());
  f.worker.postTrackingCallback(0, 1, {face(0, 1)});
  ASSERT_TRUE(waitFor([&] { return f.ctx.size() == 1; }));
  apiObject* given = f.ctx.seen[0].handles[0];
  f.worker.removeTrackingCallback(id, c.out());
  EXPECT_EQ(f.worker.poolTrackResults(-5, nullptr), nullptr);
  // Pulls until the record of `frame` is kept; pulled handles are released.
  auto pullFrame = [&](std::int64_t frame) {
    return waitFor([&] {
      StructStorage* r = f.worker.poolTrackResults(-5, c.out());
      auto* t = static_cast<StructStorage*>(r->get_pointer(42));
      if (t == nullptr) return false;
      delete static_cast<apiObject**>(t->get_pointer(3))[0];
      return t->get_int64(1) == frame;
    });
  };
  f.worker.postTrackingCallback(0, 2, {face(0, 1)});
  ASSERT_TRUE(pullFrame(2));
  EXPECT_TRUE(apiObject::isLive(given));  // the application's
  apiObject* unsent = f.worker.keptTracking().sample_handles[0];
  EXPECT_TRUE(apiObject::isLive(unsent));
  f.worker.postTrackingCallback(0, 3, {face(0, 1)});
  ASSERT_TRUE(pullFrame(3));
  EXPECT_FALSE(apiObject::isLive(unsent));
  EXPECT_TRUE(apiObject::isLive(given));
  EXPECT_EQ(f.ctx.size(), 1u);
  EXPECT_EQ(f.nextError().first, 0u);
}

TEST(VideoWorkerDeliveryTest, PullingCopiesTheNewestRecordsWithFreshHandles) {
  Fixture f;
  Caught c;
  StructStorage* r = f.worker.poolTrackResults(-5, c.out());
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(c.take());
  for (int field = 42; field <= 46; ++field) EXPECT_EQ(r->get_int64(field), 0) << field;

  VideoWorker::TrackingCallbackLostSampleData lost;
  lost.track_id = 12;
  lost.first_frame_id = 3;
  lost.last_frame_id = 8;
  lost.best_quality = 0.5f;
  f.worker.postTrackingLostCallback(1, 8, lost);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.worker.postTrackingCallback(1, 6, {face(1, 1), face(0, 2)});
  });
  r = f.worker.poolTrackResults(-1, c.out());  // waits for the first tracking result
  poster.join();
  ASSERT_NE(r, nullptr);
  auto* t1 = static_cast<StructStorage*>(r->get_pointer(42));
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1->get_int64(1), 6);
  std::vector<apiObject*> first(static_cast<apiObject**>(t1->get_pointer(3)),
                                static_cast<apiObject**>(t1->get_pointer(3)) + 2);
  auto* l = static_cast<StructStorage*>(r->get_pointer(45));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->get_int64(20), 12);
  EXPECT_EQ(l->get_int64(3), 0);
  EXPECT_EQ(l->get_int64(7), 0);
  EXPECT_EQ(l->get_double(16), 0.5);

  r = f.worker.poolTrackResults(0, c.out());
  auto* t2 = static_cast<StructStorage*>(r->get_pointer(42));
  EXPECT_EQ(t2->get_int64(1), 6);
  std::vector<apiObject*> second(static_cast<apiObject**>(t2->get_pointer(3)),
                                 static_cast<apiObject**>(t2->get_pointer(3)) + 2);
  for (apiObject* h : first) {
    EXPECT_TRUE(apiObject::isLive(h));
    for (apiObject* g : second) EXPECT_NE(h, g);
  }
  EXPECT_EQ(static_cast<std::int32_t*>(t2->get_pointer(4))[0], 1);
  for (apiObject* h : first) delete h;
  for (apiObject* h : second) delete h;

  // A template handle that cannot be made: the pull fails with its wrap code.
  f.worker.postTemplateCreatedCallback(0, 1, sample(), std::make_shared<FakeTemplate>(), 1);
  ASSERT_TRUE(waitFor([&] {
    StructStorage* x = f.worker.poolTrackResults(0, c.out());
    auto* tc = static_cast<StructStorage*>(x->get_pointer(43));
    if (tc == nullptr) return false;
    delete static_cast<apiObject*>(tc->get_pointer(3));
    delete static_cast<apiObject*>(tc->get_pointer(7));
    return true;
  }));
  f.worker.templateFails = true;
  EXPECT_EQ(f.worker.poolTrackResults(0, c.out()), nullptr);
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0xd44c51d2u);
  EXPECT_EQ(c.e->message, "no free recognizer wrap code: 0xd44c51d2. sdk version: 3.26.0.");
  // The tracking copy made before the failure went with the failed pull
  // (AFailedPullReleasesTheHandlesItMade).
}

// A pull that fails part-way releases every handle it made, and the records
// a successful pull handed out stay as they were: the frame's image is held by
// no handle of a failed pull, while the worker lives and after.
TEST(VideoWorkerDeliveryTest, AFailedPullReleasesTheHandlesItMade) {
  imaget::ImagePtr image;
  {
    Fixture f;
    Caught c;
    VideoWorker::TrackingCallbackSampleData one = face(0, 1.f);
    image = one.sample.image();
    ASSERT_NE(f.worker.poolTrackResults(0, c.out()), nullptr);  // pooling on
    f.worker.postTrackingCallback(0, 4, {one});
    f.worker.postTemplateCreatedCallback(0, 5, one.sample, std::make_shared<FakeTemplate>(), 1);
    ASSERT_TRUE(waitFor([&] { return f.worker.trackingAndTemplateKept(); }));
    // The callback thread ends, and with it the batch of calls it ran and
    // their copies of the sample: from here on only pulls and the test
    // change the image's references.
    f.worker.stop();
    one = VideoWorker::TrackingCallbackSampleData();
    const long kept = image.use_count();

    // A pull that succeeds hands out one sample handle per record.
    StructStorage* r = f.worker.poolTrackResults(0, c.out());
    ASSERT_NE(r, nullptr);
    auto* tracking = static_cast<StructStorage*>(r->get_pointer(42));
    auto* created = static_cast<StructStorage*>(r->get_pointer(43));
    ASSERT_NE(tracking, nullptr);
    ASSERT_NE(created, nullptr);
    apiObject* tracking_sample = static_cast<apiObject**>(tracking->get_pointer(3))[0];
    apiObject* created_sample = static_cast<apiObject*>(created->get_pointer(3));
    apiObject* created_template = static_cast<apiObject*>(created->get_pointer(7));
    const long pulled = image.use_count();
    EXPECT_GT(pulled, kept);

    // The template handle of the template-created record cannot be made.
    f.worker.templateFails = true;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(f.worker.poolTrackResults(0, c.out()), nullptr);
      ASSERT_TRUE(c.take());
      EXPECT_EQ(c.e->code, 0xd44c51d2u);
      EXPECT_EQ(image.use_count(), pulled) << "pull " << i;
    }
    // The result still shows what the successful pull handed out.
    EXPECT_EQ(static_cast<StructStorage*>(r->get_pointer(42)), tracking);
    EXPECT_EQ(static_cast<apiObject**>(tracking->get_pointer(3))[0], tracking_sample);
    EXPECT_EQ(static_cast<apiObject*>(created->get_pointer(3)), created_sample);
    EXPECT_TRUE(apiObject::isLive(tracking_sample));
    EXPECT_TRUE(apiObject::isLive(created_sample));
    delete tracking_sample;
    delete created_sample;
    delete created_template;
    // The two sample handles held the image; the pulled records keep their
    // own copies of the samples.
    EXPECT_EQ(image.use_count(), pulled - 2);
    EXPECT_EQ(f.nextError().first, 0u);
  }
  EXPECT_EQ(image.use_count(), 1);
}

// A pull hands out every copy or changes nothing. The Nth allocation of a
// pull fails, for N = 1, 2, ... until a pull needs fewer: each failed pull
// returns NULL with the pull's code and leaves the result, the records it
// points to, their handles, the frame image's references and the live
// templates as they were; nothing it made stays behind. The records pulled
// carry samples with landmarks, which take allocations of their own when
// copied; the earlier result, when there is one, holds samples without.
TEST(VideoWorkerPullFailureTest, EveryFailingAllocationLeavesTheResultAsItWas) {
  struct Case {
    const char* name;
    bool earlier_result;
  } cases[] = {{"first result", false}, {"replacing an earlier result", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    imaget::ImagePtr image, earlier_image;
    const int templates_at_start = FakeTemplate::live.load();
    {
      Fixture f;
      Caught c;
      StructStorage* const result = f.worker.poolTrackResults(0, c.out());  // pooling on
      ASSERT_NE(result, nullptr);
      std::vector<apiObject*> handed_out;
      if (k.earlier_result) {
        const VideoWorker::TrackingCallbackSampleData earlier = face(0, 1.f);
        earlier_image = earlier.sample.image();
        f.worker.postTrackingCallback(0, 1, {earlier});
        f.worker.postTemplateCreatedCallback(0, 1, earlier.sample, std::make_shared<FakeTemplate>(), 1);
        ASSERT_TRUE(waitFor([&] { return f.worker.keptFrames(1, 1); }));
        ASSERT_EQ(f.worker.poolTrackResults(0, c.out()), result);
        handed_out = viewOf(*result).handles;
        ASSERT_EQ(handed_out.size(), 3u);  // a sample; a sample and a template
      }
      VideoWorker::TrackingCallbackSampleData one = face(2, 1.f);
      one.sample = frontalSampleWithLandmarks();
      image = one.sample.image();
      f.worker.postTrackingCallback(0, 4, {one, one});
      f.worker.postTemplateCreatedCallback(0, 5, one.sample, std::make_shared<FakeTemplate>(), 1);
      ASSERT_TRUE(waitFor([&] { return f.worker.keptFrames(4, 5); }));
      // The callback thread ends, and with it the batch of calls it ran and
      // their copies of the sample: from here on only pulls and the test
      // change the image's references.
      f.worker.stop();
      one = VideoWorker::TrackingCallbackSampleData();

      PullView before = viewOf(*result);
      long references = image.use_count();
      int templates = FakeTemplate::live.load();
      std::size_t failed_pulls = 0;
      bool succeeded = false;
      for (std::size_t n = 1; !succeeded && n <= 100000; ++n) {
        AllocationFailure failure(n);
        StructStorage* const pulled = f.worker.poolTrackResults(0, c.out());
        const bool allocation_failed = failure.end();
        if (pulled != nullptr) {
          // New copies with new handles; the earlier handles stay the
          // application's.
          EXPECT_EQ(pulled, result);
          EXPECT_FALSE(c.take()) << "allocation " << n;
          before = viewOf(*pulled);
          EXPECT_EQ(before.handles.size(), 4u);  // two samples; a sample and a template
          for (apiObject* h : before.handles) {
            EXPECT_EQ(std::count(handed_out.begin(), handed_out.end(), h), 0) << "allocation " << n;
            handed_out.push_back(h);
          }
          references = image.use_count();
          templates = FakeTemplate::live.load();
          succeeded = !allocation_failed;
          continue;
        }
        ++failed_pulls;
        EXPECT_TRUE(allocation_failed) << "allocation " << n;
        ASSERT_TRUE(c.take()) << "allocation " << n;
        EXPECT_EQ(c.e->code, 0xd44c51d2u);
        EXPECT_EQ(c.e->message, "std::bad_alloc wrap code: 0xd44c51d2. sdk version: 3.26.0.");
        const PullView now = viewOf(*result);
        EXPECT_EQ(now.cells, before.cells) << "allocation " << n;
        EXPECT_EQ(now.records, before.records) << "allocation " << n;
        EXPECT_EQ(now.handles, before.handles) << "allocation " << n;
        EXPECT_EQ(image.use_count(), references) << "allocation " << n;
        EXPECT_EQ(FakeTemplate::live.load(), templates) << "allocation " << n;
        for (apiObject* h : handed_out) EXPECT_TRUE(apiObject::isLive(h)) << "allocation " << n;
      }
      EXPECT_TRUE(succeeded);
      EXPECT_GT(failed_pulls, 0u);
      for (apiObject* h : handed_out) delete h;
      EXPECT_EQ(f.nextError().first, 0u);
    }
    EXPECT_EQ(image.use_count(), 1);
    if (earlier_image) {
      EXPECT_EQ(earlier_image.use_count(), 1);
    }
    EXPECT_EQ(FakeTemplate::live.load(), templates_at_start);
  }
}

// Pulls made at once from two threads, while tracking records keep arriving,
// take turns: every pull succeeds, the worker's memory stays sound (the
// sanitizer builds check it) and each pull's handles are released once. With
// a template-created record kept, every pull makes a template handle; the
// engine's makeTemplateHandle runs inside the pull before it hands anything
// out, and reads there the result of the pull before and releases its
// handles, as an application does between two pulls.
TEST(VideoWorkerPullRaceTest, OverlappingPullsTakeTurns) {
  constexpr int kPullsPerThread = 200;
  imaget::ImagePtr image;
  const int templates_at_start = FakeTemplate::live.load();
  {
    Fixture f;
    Caught c;
    const VideoWorker::TrackingCallbackSampleData one = face(2, 1.f);
    image = one.sample.image();
    ASSERT_NE(f.worker.poolTrackResults(0, c.out()), nullptr);  // pooling on
    f.worker.postTrackingCallback(0, 0, {one, one});
    f.worker.postTemplateCreatedCallback(0, 0, one.sample, std::make_shared<FakeTemplate>(), 1);
    ASSERT_TRUE(waitFor([&] { return f.worker.trackingAndTemplateKept(); }));

    // Every pull succeeds, so each result is released once: by the pull
    // after it, the last one below.
    int results_released = 0;
    auto releaseResult = [&] {
      const StructStorage& result = f.worker.pullResult();
      if (result.get_pointer(42) == nullptr) return;  // the result of the first pull above
      ++results_released;
      const PullView view = viewOf(result);
      EXPECT_EQ(view.handles.size(), 4u);
      for (apiObject* h : view.handles) delete h;
    };
    f.worker.beforeTemplateHandle = releaseResult;

    StartLine start(2);
    std::atomic<int> failed_pulls{0};
    auto pull = [&](std::int32_t first_frame) {
      Caught mine;
      start.arriveAndWait();
      for (int i = 0; i < kPullsPerThread; ++i) {
        f.worker.postTrackingCallback(0, first_frame + i, {one, one});
        if (f.worker.poolTrackResults(0, mine.out()) == nullptr) {
          ++failed_pulls;
          mine.take();
        }
      }
    };
    std::thread first(pull, 1), second(pull, 1 + kPullsPerThread);
    first.join();
    second.join();
    f.worker.beforeTemplateHandle = nullptr;
    releaseResult();
    EXPECT_EQ(failed_pulls.load(), 0);
    EXPECT_EQ(results_released, 2 * kPullsPerThread);
    EXPECT_EQ(f.nextError().first, 0u);
  }
  EXPECT_EQ(image.use_count(), 1);
  EXPECT_EQ(FakeTemplate::live.load(), templates_at_start);
}

// A delivery keeps its record whole or not at all. The Nth allocation of a
// delivery fails, for N = 1, 2, ... until a delivery needs fewer; the
// delivery runs on the callback thread, which counts its allocations (those
// of the application's trampoline aside). The kept record is the previous one
// as it was or the new one whole, each with its own handles and its own
// handed-out flag, in both directions: the previous record went to a callback
// and the new one is kept for pulling only, or the other way round. No handle
// is released twice (the application's stay live; the sanitizer builds check
// the rest) and none leaks: once the worker and the application have released
// theirs, the samples' images and the templates have no other holder.
TEST(VideoWorkerKeepFailureTest, EveryFailingAllocationKeepsAWholeRecord) {
  using KeptView = TestEngine::KeptView;
  struct Kind {
    const char* name;
    // What a failed allocation of the delivery is stored as: the kind's code
    // and text for a standard exception.
    std::uint32_t code;
    const char* stored;
    // Runs the kind's dispatcher for an event of the given id, sample and
    // template, on the callback thread.
    std::function<void(TestEngine&, std::int32_t, const RawSample&, const std::shared_ptr<FakeTemplate>&)> deliver;
    std::function<KeptView(TestEngine&)> kept;
    std::function<std::int32_t(TestEngine&)> addCallback;
    std::function<void(TestEngine&, std::int32_t)> removeCallback;
  };
  const Kind kinds[] = {
      {"template created", 0x813b95ac, "std::exception in TemplateCreatedCallback: std::bad_alloc",
       [](TestEngine& w, std::int32_t id, const RawSample& sample, const std::shared_ptr<FakeTemplate>& t) {
         w.deliverTemplateCreated(0, id, sample, 0.5f, t);
       },
       [](TestEngine& w) { return w.keptTemplateCreated(); },
       [](TestEngine& w) {
         Caught c;
         return w.addTemplateCreatedCallback(kAppCallback, nullptr, c.out());
       },
       [](TestEngine& w, std::int32_t id) {
         Caught c;
         w.removeTemplateCreatedCallback(id, c.out());
       }},
      {"tracking lost", 0xbd54f1a6, "std::exception in TrackingLostCallback: std::bad_alloc",
       [](TestEngine& w, std::int32_t id, const RawSample& sample, const std::shared_ptr<FakeTemplate>& t) {
         // The event is the engine's: its allocations are not the delivery's.
         const VideoWorker::TrackingCallbackLostSampleData lost = [&] {
           AllocationFailurePause event;
           VideoWorker::TrackingCallbackLostSampleData l;
           l.track_id = id;
           l.best_quality_sample = sample;
           l.best_quality_template = t;
           return l;
         }();
         w.deliverTrackingLost(0, lost);
       },
       [](TestEngine& w) { return w.keptTrackingLost(); },
       [](TestEngine& w) {
         Caught c;
         return w.addTrackingLostCallback(kAppCallback, nullptr, c.out());
       },
       [](TestEngine& w, std::int32_t id) {
         Caught c;
         w.removeTrackingLostCallback(id, c.out());
       }},
  };
  struct Direction {
    const char* name;
    bool previous_to_callback;  // else the new record goes to the callback
  } directions[] = {{"previous record handed out, new one kept for pulling", true},
                    {"previous record kept for pulling, new one handed out", false}};

  for (const Kind& kind : kinds) {
    for (const Direction& d : directions) {
      SCOPED_TRACE(std::string(kind.name) + ": " + d.name);
      std::size_t failed_deliveries = 0;
      bool whole_delivery = false;
      for (std::size_t n = 1; !whole_delivery && n <= 10000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const int templates_at_start = FakeTemplate::live.load();
        imaget::ImagePtr previous_image, new_image;
        {
          RawSample previous_sample = sample();
          RawSample new_sample = frontalSampleWithLandmarks();
          previous_image = previous_sample.image();
          new_image = new_sample.image();
          Fixture f;
          Caught c;
          ASSERT_NE(f.worker.poolTrackResults(-5, c.out()), nullptr);  // pooling on, nothing kept yet
          // Runs a call on the callback thread and waits until it and the
          // storing of what it throws are over.
          auto onCallbackThread = [&](std::function<void()> call) {
            std::atomic<bool> done{false};
            f.worker.postCall(0, 0, std::move(call));
            f.worker.postCall(0, 0, [&] { done = true; });
            return waitFor([&] { return done.load(); });
          };

          std::int32_t callback = 0;
          if (d.previous_to_callback) callback = kind.addCallback(f.worker);
          ASSERT_TRUE(onCallbackThread([&] {
            kind.deliver(f.worker, 1, previous_sample, std::make_shared<FakeTemplate>());
          }));
          ASSERT_EQ(f.nextError().first, 0u);
          if (d.previous_to_callback) {
            kind.removeCallback(f.worker, callback);
            ASSERT_EQ(f.ctx.size(), 1u);
          } else {
            kind.addCallback(f.worker);
            ASSERT_EQ(f.ctx.size(), 0u);
          }
          const KeptView previous = kind.kept(f.worker);
          ASSERT_TRUE(previous.kept);
          ASSERT_EQ(previous.handed_out, d.previous_to_callback);
          ASSERT_EQ(previous.handles.size(), 2u);
          for (apiObject* h : previous.handles) ASSERT_NE(h, nullptr);
          if (d.previous_to_callback) {
            ASSERT_EQ(f.ctx.seen[0].handles, previous.handles);
          }

          const auto new_template = std::make_shared<FakeTemplate>();
          bool allocation_failed = false;
          ASSERT_TRUE(onCallbackThread([&] {
            AllocationFailure failure(n);
            struct Disarm {
              AllocationFailure& failure;
              bool& failed;
              ~Disarm() { failed = failure.end(); }
            } disarm{failure, allocation_failed};
            kind.deliver(f.worker, 2, new_sample, new_template);
          }));
          // A failed allocation fails the delivery, which stores the failure;
          // or it is one the delivery goes on without (the registry of error
          // streams leaves a stream it cannot record unrecorded).
          const std::pair<std::uint32_t, std::string> error = f.nextError();
          if (error.first != 0) {
            ++failed_deliveries;
            EXPECT_TRUE(allocation_failed);
            EXPECT_EQ(error.first, kind.code) << error.second;
            EXPECT_EQ(error.second, std::string(kind.stored) + kReported);
          }
          whole_delivery = !allocation_failed;

          const KeptView now = kind.kept(f.worker);
          ASSERT_TRUE(now.kept);
          if (now.id == 1) {
            // The previous record, as it was.
            EXPECT_NE(error.first, 0u);
            EXPECT_EQ(now, previous);
            for (apiObject* h : previous.handles) EXPECT_TRUE(apiObject::isLive(h));
          } else {
            // The new record, whole: its own live handles, its own flag.
            EXPECT_EQ(now.id, 2);
            EXPECT_EQ(now.handed_out, !d.previous_to_callback);
            ASSERT_EQ(now.handles.size(), 2u);
            for (apiObject* h : now.handles) {
              EXPECT_TRUE(apiObject::isLive(h));
              EXPECT_EQ(std::count(previous.handles.begin(), previous.handles.end(), h), 0);
            }
            // The previous handles: the application's stay; those never
            // handed out went with their record.
            for (apiObject* h : previous.handles) EXPECT_EQ(apiObject::isLive(h), d.previous_to_callback);
          }
          // Every handle the callbacks received is the application's and is
          // released by the fixture; the worker releases the rest.
          if (!d.previous_to_callback && f.ctx.size() == 1) {
            EXPECT_EQ(now.id, 2);
            EXPECT_EQ(f.ctx.seen[0].handles, now.handles);
          }
        }
        EXPECT_EQ(previous_image.use_count(), 1);
        EXPECT_EQ(new_image.use_count(), 1);
        EXPECT_EQ(FakeTemplate::live.load(), templates_at_start);
      }
      EXPECT_TRUE(whole_delivery);
      EXPECT_GT(failed_deliveries, 0u);
    }
  }
}

// A pull from inside a callback, before any tracking result is kept, with a
// timeout that would wait (without limit, or long): only the thread running
// the callback delivers tracking results, so the pull does not wait and
// returns what is kept, as a pull whose wait ran out. Should it wait, the
// bounded wait below fails, and the test ends the pull's wait so that the
// worker can still be released.
TEST(VideoWorkerPullInCallbackTest, APullInsideACallbackDoesNotWait) {
  for (const std::int32_t timeout : {-1, 3600 * 1000}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout));
    Fixture f;
    Caught c;
    f.worker.addTemplateCreatedCallback(kAppCallback, nullptr, c.out());
    std::atomic<bool> pulled{false};
    bool failed = true;
    std::int64_t tracking_field = -1;
    std::int64_t template_frame = -1;
    std::vector<apiObject*> pulled_handles;
    f.ctx.hook = [&](Ctx&, zorb::stl_wraps::WrapOStream&, StructStorage&) {
      Caught mine;
      StructStorage* const r = f.worker.poolTrackResults(timeout, mine.out());
      failed = r == nullptr || mine.take() != nullptr;
      if (r != nullptr) {
        tracking_field = r->get_int64(42);
        if (auto* created = static_cast<StructStorage*>(r->get_pointer(43))) {
          template_frame = created->get_int64(1);
          pulled_handles = {static_cast<apiObject*>(created->get_pointer(3)),
                            static_cast<apiObject*>(created->get_pointer(7))};
        }
      }
      pulled = true;
    };
    f.worker.postTemplateCreatedCallback(0, 7, sample(), std::make_shared<FakeTemplate>(), 1);
    const bool returned = waitFor([&] { return pulled.load(); });
    if (!returned) {
      f.worker.endWaitsForTracking();
      ASSERT_TRUE(waitFor([&] { return pulled.load(); }));
    }
    EXPECT_TRUE(returned) << "the pull inside the callback waited";
    EXPECT_FALSE(failed);
    EXPECT_EQ(tracking_field, 0);  // no tracking result kept
    // The event being delivered is kept before its callback runs; the pull
    // copies it with handles of its own.
    EXPECT_EQ(template_frame, 7);
    ASSERT_EQ(f.ctx.size(), 1u);
    ASSERT_EQ(pulled_handles.size(), 2u);
    for (apiObject* h : pulled_handles) {
      EXPECT_TRUE(apiObject::isLive(h));
      EXPECT_EQ(std::count(f.ctx.seen[0].handles.begin(), f.ctx.seen[0].handles.end(), h), 0);
      delete h;
    }
    EXPECT_EQ(f.nextError().first, 0u);
  }
}

// A delivery whose Nth allocation fails, for N = 1, 2, ... until a delivery
// needs fewer, with callbacks registered in every list of its kind, so that
// the delivery copies each list for the trampoline: every failure, those of
// the copies included, is stored under the kind's own code and text.
TEST(VideoWorkerKeepFailureTest, EveryKindStoresAFailedAllocationUnderItsOwnCode) {
  const std::vector<VideoWorker::TrackingCallbackSampleData> faces{face(2, 1.f), face(0, 2.f)};
  const RawSample one = sample();
  const std::vector<SearchResult> found{{11, 12, 0.5, 0.1, 0.2, 0.9}};
  VideoWorker::TrackingCallbackLostSampleData lost;
  lost.track_id = 4;
  lost.best_quality_sample = one;
  lost.best_quality_template = std::make_shared<FakeTemplate>();
  const std::shared_ptr<TemplateImpl> templ = std::make_shared<FakeTemplate>();
  using Add = std::int32_t (VideoWorker::*)(const void*, void*, apiException**);
  struct Kind {
    const char* name;
    std::uint32_t code;
    const char* stored;
    std::vector<Add> lists;
    std::function<void(TestEngine&)> deliver;
  };
  const Kind kinds[] = {
      {"tracking", 0xa2c89cf1, "std::exception in TrackingCallback: std::bad_alloc",
       {&VideoWorker::addTrackingCallback, &VideoWorker::addTrackingCallbackU},
       [&](TestEngine& w) { w.deliverTracking(0, 1, faces); }},
      {"template created", 0x813b95ac, "std::exception in TemplateCreatedCallback: std::bad_alloc",
       {&VideoWorker::addTemplateCreatedCallback, &VideoWorker::addTemplateCreatedCallbackU},
       [&](TestEngine& w) { w.deliverTemplateCreated(0, 1, one, 0.5f, templ); }},
      {"match found", 0x842b1c46, "std::exception in MatchFoundCallback: std::bad_alloc",
       {&VideoWorker::addMatchFoundCallback, &VideoWorker::addMatchFoundCallbackExt,
        &VideoWorker::addMatchFoundCallbackU},
       [&](TestEngine& w) { w.deliverMatchFound(0, 1, one, 0.5f, templ, found); }},
      {"STI person outdated", 0xc99cc31d, "std::exception in StiPersonOutdatedCallback: std::bad_alloc",
       {&VideoWorker::addStiPersonOutdatedCallbackU},
       [&](TestEngine& w) { w.deliverStiPersonOutdated(0, 9); }},
      {"tracking lost", 0xbd54f1a6, "std::exception in TrackingLostCallback: std::bad_alloc",
       {&VideoWorker::addTrackingLostCallback, &VideoWorker::addTrackingLostCallbackU},
       [&](TestEngine& w) { w.deliverTrackingLost(0, lost); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Fixture f;
    Caught c;
    for (Add add : kind.lists) ASSERT_GT((f.worker.*add)(kAppCallback, nullptr, c.out()), 0);
    std::size_t failed_deliveries = 0;
    bool whole_delivery = false;
    for (std::size_t n = 1; !whole_delivery && n <= 10000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      bool allocation_failed = false;
      std::atomic<bool> done{false};
      f.worker.postCall(0, 0, [&] {
        AllocationFailure failure(n);
        kind.deliver(f.worker);
        allocation_failed = failure.end();
      });
      f.worker.postCall(0, 0, [&] { done = true; });
      ASSERT_TRUE(waitFor([&] { return done.load(); }));
      const std::pair<std::uint32_t, std::string> error = f.nextError();
      if (error.first != 0) {
        ++failed_deliveries;
        EXPECT_TRUE(allocation_failed);
        EXPECT_EQ(error.first, kind.code) << error.second;
        EXPECT_EQ(error.second, std::string(kind.stored) + kReported);
      }
      EXPECT_EQ(f.nextError().first, 0u);
      whole_delivery = !allocation_failed;
    }
    EXPECT_TRUE(whole_delivery);
    EXPECT_GT(failed_deliveries, 0u);
  }
}

namespace {

// What a pull run on a thread of its own and the worker's release report.
// Shared with the threads, so that a thread left running after a failed
// bound reads nothing of the test's.
struct PullAndRelease {
  std::mutex m;
  std::condition_variable cv;
  bool pulled = false;
  bool released = false;
  StructStorage* result = nullptr;
  std::unique_ptr<apiException> failure;

  // Pulls on a new thread.
  static std::thread pull(VideoWorker* worker, std::int32_t timeout, std::shared_ptr<PullAndRelease> out) {
    return std::thread([worker, timeout, out] {
      apiException* failure = nullptr;
      StructStorage* const result = worker->poolTrackResults(timeout, &failure);
      std::lock_guard<std::mutex> lock(out->m);
      out->pulled = true;
      out->result = result;
      out->failure.reset(failure);
      out->cv.notify_all();
    });
  }
  // Releases the worker on a new thread.
  static std::thread release(VideoWorker* worker, std::shared_ptr<PullAndRelease> out) {
    return std::thread([worker, out] {
      delete worker;
      std::lock_guard<std::mutex> lock(out->m);
      out->released = true;
      out->cv.notify_all();
    });
  }
  // Whether what is asked for has happened within a minute.
  bool waitForEnd(bool and_released) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return pulled && (released || !and_released); });
  }  // Whether the pull and the release both ended within a minute: their
  // threads are joined, or else left to themselves.
  bool joinBoth(std::thread& puller, std::thread& releaser) {
    if (!waitForEnd(true)) {
      puller.detach();
      releaser.detach();
      return false;
    }
    puller.join();
    releaser.join();
    return true;
  }
};

// Keeps a template-created record for pulling only: pulling on, no callback.
void keepTemplateCreatedForPulling(TestEngine& worker, const RawSample& s) {
  Caught c;
  ASSERT_NE(worker.poolTrackResults(-5, c.out()), nullptr);  // nothing kept yet: no handles
  worker.postTemplateCreatedCallback(0, 7, s, std::make_shared<FakeTemplate>(), 1);
  ASSERT_TRUE(waitFor([&] { return worker.keptTemplateCreated().kept; }));
}

}  // namespace

// A worker released while another thread's pull waits for the first tracking
// result, without limit or for an hour: the release ends the wait, the pull
// returns the worker's result without a failure, as a pull whose wait ran out
// does, and the release frees the worker only after the pull has left it (the
// sanitizer builds check that nothing of it is read afterwards). The test
// learns that the pull waits from the pull gate, never from a sleep. A record
// kept meanwhile is not copied into a result that no one can read once the
// release returns: no handle is left behind.
TEST(VideoWorkerPullReleaseTest, AReleaseEndsAWaitingPullAndFreesTheWorkerAfterIt) {
  struct Case {
    const char* name;
    std::int32_t timeout;
    bool template_kept;
  } cases[] = {{"no limit, nothing kept", -1, false},
               {"no limit, a template-created record kept", -1, true},
               {"an hour, a template-created record kept", 3600 * 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int templates_at_start = FakeTemplate::live.load();
    imaget::ImagePtr image;
    auto out = std::make_shared<PullAndRelease>();
    auto* worker = new TestEngine;
    Caught caught;
    worker->setThisVW(out.get(), caught.out());  // no callback is registered: never called
    const StructStorage* const worker_result = &worker->pullResult();
    if (c.template_kept) {
      const RawSample s = sample();
      image = s.image();
      keepTemplateCreatedForPulling(*worker, s);
    }
    std::thread puller = PullAndRelease::pull(worker, c.timeout, out);
    EXPECT_TRUE(worker->waitForWaitingPulls(1)) << "the pull did not wait";
    std::thread releaser = PullAndRelease::release(worker, out);
    if (!out->joinBoth(puller, releaser)) FAIL() << "the pull or the release did not end";
    EXPECT_EQ(out->result, worker_result);
    EXPECT_EQ(out->failure, nullptr);
    if (image) {
      EXPECT_EQ(image.use_count(), 1);
    }
    EXPECT_EQ(FakeTemplate::live.load(), templates_at_start);
  }
}

// Once the release has begun (the engine's destructor begins it before it
// takes anything down), a pull returns at once, whatever its timeout, with
// the result as it stood: nothing kept is copied.
TEST(VideoWorkerPullReleaseTest, APullBegunAfterTheReleaseBeganReturnsAtOnce) {
  for (const std::int32_t timeout : {-1, 3600 * 1000}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout));
    const int templates_at_start = FakeTemplate::live.load();
    auto out = std::make_shared<PullAndRelease>();
    auto worker = std::make_unique<TestEngine>();
    Caught caught;
    worker->setThisVW(out.get(), caught.out());  // no callback is registered: never called
    keepTemplateCreatedForPulling(*worker, sample());
    worker->releasePulls();
    std::thread puller = PullAndRelease::pull(worker.get(), timeout, out);
    if (!out->waitForEnd(false)) {
      // Left to the waiting pull, which may never end.
      puller.detach();
      static_cast<void>(worker.release());
      FAIL() << "the pull waited";
    }
    puller.join();
    EXPECT_EQ(out->result, &worker->pullResult());
    EXPECT_EQ(out->failure, nullptr);
    EXPECT_EQ(worker->pullResult().get_pointer(LUMIVEX_VW_PULLED_TEMPLATE_CREATED), nullptr);
    worker.reset();
    EXPECT_EQ(FakeTemplate::live.load(), templates_at_start);
  }
}

// A pull that did not wait (a tracking result was kept), caught by the
// release while it makes its handles: it was inside before the release
// began, so the release waits for it, and it then releases every handle it
// made and returns as a pull the release ended does (the worker's result, no
// failure): no template handle and no reference to the frame's image is left
// behind. The pull is held inside the engine's first makeTemplateHandle until
// the release has begun (told by the pull gate, never a sleep); the second
// template handle it makes after that is the engine's work, the engine still
// whole: its destructor ends the pulls before anything of it goes.
TEST(VideoWorkerPullReleaseTest, APullCaughtMakingHandlesByTheReleaseLeavesNoHandle) {
  const int templates_at_start = FakeTemplate::live.load();
  imaget::ImagePtr image;
  auto out = std::make_shared<PullAndRelease>();
  auto* worker = new TestEngine;
  Caught caught;
  worker->setThisVW(out.get(), caught.out());  // no callback is registered: never called
  const StructStorage* const worker_result = &worker->pullResult();
  {
    // Kept: a tracking record (one sample), a template-created record and a
    // tracking-lost record (a sample and a template each).
    VideoWorker::TrackingCallbackSampleData one = face(0, 1.f);
    image = one.sample.image();
    ASSERT_NE(worker->poolTrackResults(-5, caught.out()), nullptr);  // pulling on
    VideoWorker::TrackingCallbackLostSampleData lost;
    lost.track_id = 12;
    lost.best_quality_sample = one.sample;
    lost.best_quality_template = std::make_shared<FakeTemplate>();
    worker->postTrackingCallback(0, 4, {one});
    worker->postTemplateCreatedCallback(0, 5, one.sample, std::make_shared<FakeTemplate>(), 1);
    worker->postTrackingLostCallback(0, 6, lost);
    ASSERT_TRUE(waitFor([&] { return worker->trackingAndTemplateKept() && worker->keptTrackingLost().kept; }));
    // The callback thread ends, and with it the batch of calls it ran.
    worker->stop();
  }

  // The first makeTemplateHandle of the pull holds it until told to go on.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool go = false;
    int template_handles = 0;
  };
  auto hold = std::make_shared<Hold>();
  worker->beforeTemplateHandle = [hold] {
    std::unique_lock<std::mutex> lock(hold->m);
    if (++hold->template_handles > 1) return;
    hold->inside = true;
    hold->cv.notify_all();
    hold->cv.wait_for(lock, std::chrono::minutes(1), [&] { return hold->go; });
  };
  const std::function<bool()> release_begun = worker->releaseBegun();

  std::thread puller = PullAndRelease::pull(worker, -1, out);
  bool held;
  {
    std::unique_lock<std::mutex> lock(hold->m);
    held = hold->cv.wait_for(lock, std::chrono::minutes(1), [&] { return hold->inside; });
  }
  std::thread releaser;
  bool begun = false;
  if (held) {
    releaser = PullAndRelease::release(worker, out);
    begun = release_begun();
  }
  {
    std::lock_guard<std::mutex> lock(hold->m);
    hold->go = true;
    hold->cv.notify_all();
  }
  if (!held) {
    puller.join();
    delete worker;
    FAIL() << "the pull made no template handle";
  }
  if (!out->joinBoth(puller, releaser)) FAIL() << "the pull or the release did not end";
  EXPECT_TRUE(begun) << "the release did not begin";
  {
    std::lock_guard<std::mutex> lock(hold->m);
    EXPECT_EQ(hold->template_handles, 2);  // template created, tracking lost
  }
  EXPECT_EQ(out->result, worker_result);
  EXPECT_EQ(out->failure, nullptr);
  EXPECT_EQ(FakeTemplate::live.load(), templates_at_start);
  EXPECT_EQ(image.use_count(), 1);
}

TEST(VideoWorkerDeliveryTest, ReleasedFromInsideItsOwnTrackingCallback) {
  auto ctx = std::make_shared<Ctx>();
  auto* worker = new TestEngine;
  ctx->worker = worker;
  Caught c;
  worker->setThisVW(ctx.get(), c.out());
  worker->addTrackingCallback(kAppCallback, nullptr, c.out());
  std::atomic<bool> done{false};
  ctx->hook = [&done](Ctx& x, zorb::stl_wraps::WrapOStream& err, StructStorage&) {
    delete x.worker;
    err.write("after release", 13);
    done = true;
  };
  worker->postTrackingCallback(0, 0, {face(0, 1)});
  worker->postTrackingCallback(0, 1, {});
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ctx->size(), 1u);
  for (apiObject* h : ctx->seen[0].handles) delete h;
}

TEST(VideoWorkerDeliveryTest, DestroyedWithEventsInFlight) {
  Caught c;
  for (int round = 0; round < 3; ++round) {
    Ctx ctx;
    auto worker = std::make_unique<TestEngine>();
    ctx.worker = worker.get();
    worker->setThisVW(&ctx, c.out());
    if (round > 0) worker->addTemplateCreatedCallback(kAppCallback, nullptr, c.out());
    if (round > 1) worker->poolTrackResults(-5, c.out());
    const auto t = std::make_shared<FakeTemplate>();
    for (int i = 0; i < 40; ++i) worker->postTemplateCreatedCallback(0, i, sample(), t, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    worker.reset();
    for (Seen& s : ctx.seen)
      for (apiObject* h : s.handles) delete h;
  }
}

TEST(VideoWorkerFrameTest, ColourFramesAreCopiedAndChecked) {
  Fixture f;
  std::vector<unsigned char> rgb(640 * 480 * 3, 7);
  Caught c;
  EXPECT_EQ(f.worker.addVideoFrame(rgb.data(), 640, 480, 1, false, -1, -1, -1, -1, 1, 55, c.out()), 41);
  EXPECT_FALSE(c.take());
  rgb[0] = 99;
  ASSERT_EQ(f.worker.frames.size(), 1u);
  EXPECT_EQ(f.worker.frames[0]->getOriginal().at<cv::Vec3b>(0, 0)[0], 7);
  EXPECT_EQ(f.worker.timestamps[0], 55u);
  EXPECT_EQ(f.worker.addVideoFrame(rgb.data(), 100, 50, 2, true, 10, 20, 640, 480, 0, ~0ull, c.out()), 42);
  EXPECT_EQ(f.worker.frames[1]->cols, 100);
  EXPECT_EQ(f.worker.frames[1]->rows, 50);

  struct Case {
    int w, h, format;
    bool crop;
    int ox, oy, dw, dh, stream;
    std::uint32_t code;
    const char* message_start;
  } cases[] = {
      {640, 480, 0, false, -1, -1, -1, -1, 0, 0xa0556b37, "Assertion 'format == irawimage::FORMAT_RGB"},
      {100, 50, 1, true, 600, 0, 640, 480, 0, 0x9d4f50b3, nullptr},
      {100, 50, 3, true, 11, 0, 640, 480, 0, 0x197970bb, nullptr},
      {640, 480, 1, false, -1, -1, -1, -1, 2, 0xf909fefb, nullptr},
  };
  for (const Case& k : cases) {
    const std::size_t before = f.worker.frames.size();
    EXPECT_EQ(f.worker.addVideoFrame(rgb.data(), k.w, k.h, k.format, k.crop, k.ox, k.oy, k.dw, k.dh, k.stream, 0,
                                     c.out()),
              -1);
    ASSERT_TRUE(c.take()) << k.code;
    EXPECT_EQ(c.e->code, k.code);
    if (k.message_start) {
      EXPECT_EQ(c.e->message.rfind(k.message_start, 0), 0u) << c.e->message;
    }
    EXPECT_NE(c.e->message.find("wrap code: 0x576b4a64."), std::string::npos);
    EXPECT_EQ(f.worker.frames.size(), before);
  }
  // The same odd offset is fine for RGB.
  EXPECT_EQ(f.worker.addVideoFrame(rgb.data(), 100, 50, 1, true, 11, 0, 640, 480, 0, 0, c.out()), 43);
}

TEST(VideoWorkerFrameTest, DepthAndInfraredRecordsCarryTheArguments) {
  Fixture f;
  Caught c;
  std::vector<std::uint16_t> data(4 * 3);
  f.worker.addDepthFrame(3, 4, 1.5f, 2.5f, 0.5f, 0.25f, 60, 45, 1, data.data(), 8, 0, 9, c.out());
  EXPECT_FALSE(c.take());
  EXPECT_EQ(f.worker.depth.depth_map_rows, 3);
  EXPECT_EQ(f.worker.depth.depth_map_2_image_offset_y, 2.5f);
  EXPECT_EQ(f.worker.depth.depth_map_2_image_scale_y, 0.25f);
  EXPECT_EQ(f.worker.depth.vertical_fov, 45);
  EXPECT_EQ(f.worker.depth.depth_data, data.data());
  f.worker.addDepthFrame(3, 4, 0, 0, 1, 1, 60, 45, 1, data.data(), 4, 0, 9, c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0xba8dee39u);
  const float params[6] = {1, 2, 3, 4, 5, 6};
  f.worker.addIRFrame(3, 4, params, data.data(), 8, 0, 9, c.out());
  EXPECT_FALSE(c.take());
  EXPECT_EQ(f.worker.ir.ir_frame_params[5], 6);
  EXPECT_EQ(f.worker.ir.ir_data_stride_in_bytes, 8);
  f.worker.addIRFrame(3, 4, params, nullptr, 8, 0, 9, c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0xc43c68eau);
  EXPECT_NE(c.e->message.find("wrap code: 0xf6f1a6d0."), std::string::npos);
}
