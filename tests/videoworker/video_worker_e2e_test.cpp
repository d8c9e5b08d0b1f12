// The video worker end to end with real components: the generated
// distribution (FDA tracker with fake detections, FDA fitter, face quality
// model, recognizer, age-gender and emotions analysers), synthetic streams of
// drawn faces, the worker made by the service and driven through the exported
// functions; a worker made by VideoWorker::create and driven through the
// object-interface operations (pulling the newest results among them); the
// "facetracker" engine built and released.
//
// Frames are added in lock step: after frame k of every stream the test
// waits (with a timeout) for the tracking callback of frame k - (conveyor
// size - 1); callbacks are awaited on a condition variable, never by sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumivex/api_object.h"
#include "lumivex/image_helpers.h"
#include "lumivex/raw_sample.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/recognizer.h"
#include "lumivex/struct_storage.h"
#include "lumivex/video_worker.h"
#include "service/lumivex_service.hpp"
#include "support/test_paths.hpp"
#include "support/video_worker_distribution.hpp"
#include "utils/algorithms_cache.hpp"
#include "videoworker/video_worker.hpp"

namespace vwdist = lumivex_test::vwdist;

namespace {

// Drives the worker with two synthetic streams and a mutex-guarded Recorder, then checks the
// recorded order, ids and statuses. The worker calls the trampolines, and each trampoline hands
// the event to every registered application callback with its user data. The application callbacks
// copy fields out of the event's struct storage and release the sample and template handles they
// are given. The one exception is created templates: the Recorder keeps those until it is
// destroyed and the test uses them as database entries. Each test holds the fitter identity and
// declares its Recorder before the worker, so the worker is released first. Thread counts taken
// before creation and after release show that the worker's threads have ended.
constexpr int kWidth = 320, kHeight = 240;
// The timeout of each Recorder::waitFor call, so one step of a stream can wait at most 30 s.
constexpr std::chrono::seconds kTimeout(30);

// Counts the entries of /proc/self/task, one per thread of the process.
std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The names of the process's threads, for failure messages.
std::string threadNames() {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += " " + name;
  }
  return names;
}

// The thread count once a runtime that starts a helper thread with the first
// thread of the process (the thread sanitizer's) has started it.
std::size_t settledThreadCount() {
  // Starting and joining one thread lets such a runtime start its helper before the baseline count
  // is taken.
  std::thread([] {}).join();
  return threadCount();
}

// Whether the thread count comes back to at most `before`. Joined threads are
// gone at once on the host; under a user-mode emulator the emulator's own
// threads come and go and a joined thread may linger a moment, so the count is
// polled for a bounded time.
bool threadsBackTo(std::size_t before) {
  // Polls every 5 ms for up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadCount() > before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each e() call releases the exception of the previous call and returns a fresh out-pointer, so a
// non-null handle after a call means that call failed. message() is empty when there is no
// exception.
struct ApiExc {
  HApiException handle = nullptr;
  ~ApiExc() { LUMIVEX_OBJ(apiObject_destructor)(handle); }
  HApiException* operator()() {
    LUMIVEX_OBJ(apiObject_destructor)(handle);
    handle = nullptr;
    return &handle;
  }
  std::string message() const { return handle ? LUMIVEX_OBJ(apiException_what)(handle) : ""; }
};

// Any exception of the read is released and not reported; the caller gets the value as returned.
std::int64_t intField(void* data, int field) {
  HApiException e = nullptr;
  const std::int64_t v = LUMIVEX_OBJ(StructStorage_get_int64)(static_cast<HStructStorage>(data), field, &e);
  LUMIVEX_OBJ(apiObject_destructor)(e);
  return v;
}
double doubleField(void* data, int field) {
  HApiException e = nullptr;
  const double v = LUMIVEX_OBJ(StructStorage_get_double)(static_cast<HStructStorage>(data), field, &e);
  LUMIVEX_OBJ(apiObject_destructor)(e);
  return v;
}
template <class T>
const T* arrayField(void* data, int field) {
  HApiException e = nullptr;
  void* v = LUMIVEX_OBJ(StructStorage_get_pointer)(static_cast<HStructStorage>(data), field, &e);
  LUMIVEX_OBJ(apiObject_destructor)(e);
  return static_cast<const T*>(v);
}
// Reads a pointer field as an object handle; the caller must release what it gets.
void* handleField(void* data, int field) { return const_cast<void*>(arrayField<void>(data, field)); }
std::int32_t sampleId(void* sample) {
  HApiException e = nullptr;
  const std::int32_t id = LUMIVEX_OBJ(RawSample_getID)(static_cast<HRawSample>(sample), &e);
  LUMIVEX_OBJ(apiObject_destructor)(e);
  return id;
}

// An object of the C interface, released on every way out of a test.
struct Handle {
  void* object = nullptr;
  Handle() = default;
  explicit Handle(void* o) : object(o) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    LUMIVEX_OBJ(apiObject_destructor)(object);
    object = nullptr;
  }
};

// What the application saw, recorded by its callbacks.
struct Face {
  // Fields left at -1 were never filled from a tracking result.
  std::int32_t id = -1;
  float quality = 0;
  std::int32_t weak = -1, light_and_blur = -1, angles = -1, face_size = -1, detector_confirmed = -1;
  std::int32_t age_gender_set = 0, emotions_set = 0;
};
struct Tracking {
  std::int32_t stream = -1, frame = -1;
  std::int32_t frames_added = 0;  // frames of the stream whose adding had begun
  std::vector<Face> faces;
};
struct Created {
  std::int32_t seq = 0;  // place among all events
  std::int32_t stream = -1, frame = -1, track = -1;
  double quality = 0;
  void* templ = nullptr;  // owned by the recorder
};
struct Match {
  std::int32_t seq = 0;
  std::int32_t stream = -1, frame = -1, track = -1;
  std::vector<std::uint64_t> persons;
  std::vector<float> distances;
};
struct Lost {
  std::int32_t stream = -1, track = -1, first = -1, last = -1, best_frame = -1;
  double best_quality = 0;
  bool sample = false, templ = false;
};

// Every field is guarded by m. Callbacks append under the lock and then notify_all, and the test
// reads either under the lock or through copy().
struct Recorder {
  std::mutex m;
  std::condition_variable changed;
  std::vector<Tracking> tracking;
  std::vector<Created> created;
  std::vector<Match> matches;
  std::vector<Lost> lost;
  std::int32_t frames_added[2] = {0, 0};
  // Per stream: frames below this id must never be reported again.
  std::int32_t reset_threshold[2] = {-1, -1};
  std::vector<std::string> late;  // callbacks of frames before a reset
  // Created and Match take their seq from this one counter, so a match can be ordered against the
  // templates made before it.
  std::int32_t events = 0;

  ~Recorder() {
    for (Created& c : created) LUMIVEX_OBJ(apiObject_destructor)(c.templ);
  }
  // Returns the predicate's value when it becomes true or when kTimeout runs out. The predicate
  // runs with m held.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, kTimeout, done);
  }
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> lock(m);
    return v;
  }
  // Reads tracking without taking m and returns -1 when the stream has no result yet.
  std::int32_t lastTrackingFrame(std::int32_t stream) const {
    std::int32_t last = -1;
    for (const Tracking& t : tracking)
      if (t.stream == stream) last = std::max(last, t.frame);
    return last;
  }
  // A threshold of -1 flags nothing, and stream ids outside 0 and 1 are ignored.
  void checkLate(const char* kind, std::int32_t stream, std::int32_t frame) {
    if (stream >= 0 && stream < 2 && frame < reset_threshold[stream])
      late.push_back(std::string(kind) + " of stream " + std::to_string(stream) + " frame " + std::to_string(frame));
  }
};

// The application's callbacks, called by the trampolines below with the
// event's struct storage; each takes the handles it is given.
using AppCallback = void (*)(void* data, void* user_data);

// The struct storage is read before locking, so the lock covers only the append. Every array is
// indexed by the face's position i up to the samples count, and each sample handle is released
// once its id has been read.
void onTracking(void* data, void* user) {
  Recorder& r = *static_cast<Recorder*>(user);
  Tracking t;
  t.stream = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_TRACKING_STREAM_ID));
  t.frame = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_TRACKING_FRAME_ID));
  const std::int64_t n = intField(data, LUMIVEX_VW_TRACKING_SAMPLES_COUNT);
  void* const* samples = arrayField<void*>(data, LUMIVEX_VW_TRACKING_SAMPLES);
  const float* quality = arrayField<float>(data, LUMIVEX_VW_TRACKING_QUALITY);
  const std::int32_t* weak = arrayField<std::int32_t>(data, LUMIVEX_VW_TRACKING_WEAK);
  const std::int32_t* light = arrayField<std::int32_t>(data, LUMIVEX_VW_TRACKING_GOOD_LIGHT_AND_BLUR);
  const std::int32_t* angles = arrayField<std::int32_t>(data, LUMIVEX_VW_TRACKING_GOOD_ANGLES);
  const std::int32_t* size = arrayField<std::int32_t>(data, LUMIVEX_VW_TRACKING_GOOD_FACE_SIZE);
  const std::int32_t* confirmed = arrayField<std::int32_t>(data, LUMIVEX_VW_TRACKING_DETECTOR_CONFIRMED);
  const std::int32_t* age_gender = arrayField<std::int32_t>(data, LUMIVEX_VW_TRACKING_AGE_GENDER_SET);
  const std::int32_t* emotions = arrayField<std::int32_t>(data, LUMIVEX_VW_TRACKING_EMOTIONS_SET);
  for (std::int64_t i = 0; i < n; ++i) {
    Face f;
    f.id = sampleId(samples[i]);
    LUMIVEX_OBJ(apiObject_destructor)(samples[i]);
    f.quality = quality[i];
    f.weak = weak[i];
    f.light_and_blur = light[i];
    f.angles = angles[i];
    f.face_size = size[i];
    f.detector_confirmed = confirmed[i];
    f.age_gender_set = age_gender[i];
    f.emotions_set = emotions[i];
    t.faces.push_back(f);
  }
  std::lock_guard<std::mutex> lock(r.m);
  // Snapshot of how many frames of the stream had begun being added when this result arrived;
  // checkStreamTracking compares it with the conveyor size.
  t.frames_added = r.frames_added[t.stream];
  r.checkLate("tracking", t.stream, t.frame);
  r.tracking.push_back(std::move(t));
  r.changed.notify_all();
}

// The track id is the sample's id. The template handle is kept in the record, and ~Recorder
// releases it.
void onTemplateCreated(void* data, void* user) {
  Recorder& r = *static_cast<Recorder*>(user);
  Created c;
  c.stream = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_TEMPLATE_STREAM_ID));
  c.frame = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_TEMPLATE_FRAME_ID));
  void* sample = handleField(data, LUMIVEX_VW_TEMPLATE_SAMPLE);
  c.track = sampleId(sample);
  LUMIVEX_OBJ(apiObject_destructor)(sample);
  c.quality = doubleField(data, LUMIVEX_VW_TEMPLATE_QUALITY);
  c.templ = handleField(data, LUMIVEX_VW_TEMPLATE_TEMPLATE);
  std::lock_guard<std::mutex> lock(r.m);
  r.checkLate("template created", c.stream, c.frame);
  c.seq = r.events++;
  r.created.push_back(c);
  r.changed.notify_all();
}

// Stream, frame and sample are read with the template-created field ids. Unlike in
// onTemplateCreated, the template handle is released at once.
void onMatchFound(void* data, void* user) {
  Recorder& r = *static_cast<Recorder*>(user);
  Match m;
  m.stream = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_TEMPLATE_STREAM_ID));
  m.frame = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_TEMPLATE_FRAME_ID));
  void* sample = handleField(data, LUMIVEX_VW_TEMPLATE_SAMPLE);
  m.track = sampleId(sample);
  LUMIVEX_OBJ(apiObject_destructor)(sample);
  LUMIVEX_OBJ(apiObject_destructor)(handleField(data, LUMIVEX_VW_TEMPLATE_TEMPLATE));
  const std::int64_t n = intField(data, LUMIVEX_VW_MATCH_SEARCH_RESULTS_COUNT);
  const std::uint64_t* persons = arrayField<std::uint64_t>(data, LUMIVEX_VW_MATCH_PERSON_ID);
  const float* distances = arrayField<float>(data, LUMIVEX_VW_MATCH_DISTANCE);
  // The person ids and distances are parallel arrays with n entries each.
  for (std::int64_t i = 0; i < n; ++i) {
    m.persons.push_back(persons[i]);
    m.distances.push_back(distances[i]);
  }
  std::lock_guard<std::mutex> lock(r.m);
  r.checkLate("match found", m.stream, m.frame);
  m.seq = r.events++;
  r.matches.push_back(m);
  r.changed.notify_all();
}

// Only whether a sample and a template came with the event is kept; both handles are released
// here.
void onTrackingLost(void* data, void* user) {
  Recorder& r = *static_cast<Recorder*>(user);
  Lost l;
  l.stream = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_LOST_STREAM_ID));
  l.track = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_LOST_TRACK_ID));
  l.first = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_LOST_FIRST_FRAME_ID));
  l.last = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_LOST_LAST_FRAME_ID));
  l.best_frame = static_cast<std::int32_t>(intField(data, LUMIVEX_VW_LOST_BEST_QUALITY_FRAME_ID));
  l.best_quality = doubleField(data, LUMIVEX_VW_LOST_BEST_QUALITY);
  void* sample = handleField(data, LUMIVEX_VW_LOST_SAMPLE);
  void* templ = handleField(data, LUMIVEX_VW_LOST_TEMPLATE);
  l.sample = sample != nullptr;
  l.templ = templ != nullptr;
  LUMIVEX_OBJ(apiObject_destructor)(sample);
  LUMIVEX_OBJ(apiObject_destructor)(templ);
  std::lock_guard<std::mutex> lock(r.m);
  r.lost.push_back(l);
  r.changed.notify_all();
}

// The trampolines: every registered callback of every list gets the event.
void callAll(void* data, std::uint64_t n, void* const* callbacks, void* const* user_data) {
  // Each entry is cast back to the application callback type and called with its own user data.
  for (std::uint64_t i = 0; i < n; ++i) reinterpret_cast<AppCallback>(callbacks[i])(data, user_data[i]);
}
// Calls the first list and then the n_u list; the first two parameters are not used.
void trampoline(void*, void*, void* data, uint64_t n, void* const* f, void* const* u, int32_t n_u, void* const* f_u,
                void* const* u_u) {
  callAll(data, n, f, u);
  callAll(data, static_cast<std::uint64_t>(n_u), f_u, u_u);
}
// Match events carry three lists, called in order: the plain list, the extended list, then the n_u
// list.
void matchTrampoline(void*, void*, void* data, uint64_t n, void* const* f, void* const* u, uint64_t n_ext,
                     void* const* f_ext, void* const* u_ext, int32_t n_u, void* const* f_u, void* const* u_u) {
  callAll(data, n, f, u);
  callAll(data, n_ext, f_ext, u_ext);
  callAll(data, static_cast<std::uint64_t>(n_u), f_u, u_u);
}
// Person-outdated events are ignored.
void stiTrampoline(void*, void*, void*, int32_t, void* const*, void* const*) {}

void* fn(AppCallback f) { return reinterpret_cast<void*>(f); }

// The frames of a stream: stream s shows face s alone.
class Streams {
 public:
  explicit Streams(Recorder& recorder) : recorder_(recorder) {}
  // Frame `index` of stream s shows only face s and is drawn with seed s. The returned reference
  // stays valid only until the next call, because frame_ is overwritten.
  const cv::Mat& frame(std::int32_t stream, std::int32_t index) {
    const bool present[vwdist::kFacesCount] = {stream == 0, stream == 1};
    frame_ = vwdist::drawFrame(kWidth, kHeight, index, stream, present);
    return frame_;
  }
  // Adds the next frame of every stream through `add` (returning the frame
  // id), then waits until the tracking callback of the frame conveyor - 1
  // frames back has come on every stream.
  void step(const std::function<std::int32_t(std::int32_t, const cv::Mat&)>& add, std::int32_t conveyor) {
    for (std::int32_t s = 0; s < 2; ++s) {
      {
        std::lock_guard<std::mutex> lock(recorder_.m);
        // Counted before the add call, so a tracking callback that fires during the add already
        // counts this frame.
        ++recorder_.frames_added[s];
      }
      const std::int32_t id = add(s, frame(s, next_[s]));
      // Frame ids of each stream start at 0 and rise by one per added frame.
      ASSERT_EQ(id, next_[s]) << "stream " << s;
      ++next_[s];
    }
    // For example, with conveyor 3, after frame 5 is added next_ is 6 and the wait is for frame 3.
    // At the start, wanted is negative and below a threshold of -1, so nothing is awaited. Streams
    // whose wanted frame lies below their reset threshold are skipped.
    const bool caught_up = recorder_.waitFor([&] {
      for (std::int32_t s = 0; s < 2; ++s) {
        // Frames added before a stream reset are never reported.
        const std::int32_t wanted = next_[s] - conveyor;
        if (wanted >= recorder_.reset_threshold[s] && recorder_.lastTrackingFrame(s) < wanted) return false;
      }
      return true;
    });
    // The assertion returns only from step, so callers check HasFatalFailure after each step.
    ASSERT_TRUE(caught_up) << "tracking callbacks stopped at frames " << recorder_.lastTrackingFrame(0) << ", "
                           << recorder_.lastTrackingFrame(1);
  }
  std::int32_t next(std::int32_t stream) const { return next_[stream]; }

 private:
  Recorder& recorder_;
  cv::Mat frame_;
  std::int32_t next_[2] = {0, 0};
};

class VideoWorkerE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This suite writes its own distribution directory.
    dist = new vwdist::Distribution(
        vwdist::writeDistribution(lumivex_test::makeTempDir() + "/vw_e2e", kWidth, kHeight));
  }
  static void TearDownTestSuite() {
    delete dist;
    dist = nullptr;
  }
  // The algorithms cache is released after each test, so models loaded by one worker are not
  // reused by the next.
  void TearDown() override { nyx::utils::releaseAlgorithmsCache(); }

  static vwdist::Distribution* dist;
};

vwdist::Distribution* VideoWorkerE2ETest::dist = nullptr;

// Tracking results of one stream: frames in order from 0, the first once
// frame conveyor - 1 had been added, one face per frame, good statuses, a
// computed quality and one track id; returns the track id.
std::int32_t checkStreamTracking(const std::vector<Tracking>& all, std::int32_t stream, std::int32_t conveyor,
                                 std::int32_t up_to_frame) {
  // Results of other streams and of frames after up_to_frame are skipped; every remaining frame
  // must come next in order.
  std::int32_t expected = 0, track = -1;
  for (const Tracking& t : all) {
    if (t.stream != stream || t.frame > up_to_frame) continue;
    EXPECT_EQ(t.frame, expected) << "stream " << stream;
    if (expected == 0) {
      // With conveyor 3, frame 0's result must arrive only once at least three frames of the
      // stream had begun being added.
      EXPECT_GE(t.frames_added, conveyor) << "stream " << stream << ": frame 0 reported too early";
    }
    ++expected;
    EXPECT_EQ(t.faces.size(), 1u) << "stream " << stream << " frame " << t.frame;
    for (const Face& f : t.faces) {
      EXPECT_EQ(f.light_and_blur, 0) << "stream " << stream << " frame " << t.frame;
      EXPECT_EQ(f.angles, 0) << "stream " << stream << " frame " << t.frame;
      EXPECT_EQ(f.face_size, 0) << "stream " << stream << " frame " << t.frame;
      EXPECT_EQ(f.detector_confirmed, 0) << "stream " << stream << " frame " << t.frame;
      EXPECT_EQ(f.weak, 0) << "stream " << stream << " frame " << t.frame;
      // -1e9 is the quality of a face whose quality was not computed.
      EXPECT_NE(f.quality, -1e9f) << "stream " << stream << " frame " << t.frame;
      if (track < 0) track = f.id;
      EXPECT_EQ(f.id, track) << "stream " << stream << " frame " << t.frame;
    }
  }
  EXPECT_EQ(expected, up_to_frame + 1) << "stream " << stream;
  return track;
}

TEST_F(VideoWorkerE2ETest, TwoStreamsThroughTheExportsTrackMatchAndReset) {
  const vwdist::ScopedFdaFitterIdentity identity(dist->fda_mini_hash);
  // Taken before the service exists, so the final check covers every thread the service and the
  // worker start.
  const std::size_t threads_before = settledThreadCount();
  ApiExc e;
  Recorder recorder;
  const Handle service_handle(
      LUMIVEX_OBJ(LumivexService_constructor2)((dist->root + "conf/facerec").c_str(), 0, nullptr, e()));
  const auto service = static_cast<HLumivexService>(service_handle.object);
  ASSERT_NE(service, nullptr) << e.message();
  const Handle recognizer_handle(LUMIVEX_OBJ(LumivexService_createRecognizer2)(
      service, dist->recognizer_ini.c_str(), 0, nullptr, nullptr, 1, 0, 1, e()));
  const auto recognizer = static_cast<HRecognizer>(recognizer_handle.object);
  ASSERT_NE(recognizer, nullptr) << e.message();

  // Released before the recorder its callbacks write into.
  Handle worker_handle(LUMIVEX_OBJ(LumivexService_createVideoWorker_sti_age_gender_emotions)(
      service, reinterpret_cast<void*>(&trampoline), reinterpret_cast<void*>(&trampoline),
      reinterpret_cast<void*>(&matchTrampoline), reinterpret_cast<void*>(&trampoline),
      reinterpret_cast<void*>(&stiTrampoline), dist->video_worker_ini.c_str(), 0, 0.f, 0.f, nullptr, nullptr,
      dist->recognizer_ini.c_str(), 0, nullptr, nullptr, 2, 1, 1, 0, 1, 1, e()));
  const auto worker = static_cast<HVideoWorker>(worker_handle.object);
  ASSERT_NE(worker, nullptr) << e.message();
  LUMIVEX_OBJ(VideoWorker_setThisVW)(worker, &recorder, e());
  ASSERT_EQ(e.handle, nullptr) << e.message();
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_getStreamsCount)(worker, e()), 2);
  // The conveyor size of stream 0 sets how far behind the newest added frame step waits.
  const std::int32_t conveyor = LUMIVEX_OBJ(VideoWorker_getTrackingConveyorSize)(worker, 0, e());
  EXPECT_EQ(conveyor, 3);
  EXPECT_GT(LUMIVEX_OBJ(VideoWorker_addTrackingCallbackU)(worker, fn(&onTracking), &recorder, e()), 0);
  EXPECT_GT(LUMIVEX_OBJ(VideoWorker_addTemplateCreatedCallbackU)(worker, fn(&onTemplateCreated), &recorder, e()), 0);
  EXPECT_GT(LUMIVEX_OBJ(VideoWorker_addMatchFoundCallbackU)(worker, fn(&onMatchFound), &recorder, e()), 0);
  EXPECT_GT(LUMIVEX_OBJ(VideoWorker_addTrackingLostCallbackU)(worker, fn(&onTrackingLost), &recorder, e()), 0);
  ASSERT_EQ(e.handle, nullptr) << e.message();

  Streams streams(recorder);
  // Adds a 320x240 BGR frame to stream s and returns the worker's frame id, or leaves an exception
  // in e.
  const auto add = [&](std::int32_t s, const cv::Mat& frame) {
    return LUMIVEX_OBJ(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols, frame.rows, LUMIVEX_FORMAT_BGR, s,
                                                  e());
  };

  // 1. Tracking, until each stream has a template and a face got its age,
  // gender and emotions.
  const auto templateOf = [&](std::int32_t stream) -> const Created* {
    for (const Created& c : recorder.created)
      if (c.stream == stream) return &c;
    return nullptr;
  };
  // Up to 200 steps. The loop stops once both streams have a template, some face has both
  // age-gender and emotions set, and at least nine steps have run.
  for (int i = 0; i < 200; ++i) {
    streams.step(add, conveyor);
    if (HasFatalFailure()) {
      // Before leaving on a fatal failure, any exception raised on a worker thread is added to the
      // report.
      LUMIVEX_OBJ(VideoWorker_checkExceptions)(worker, e());
      if (e.handle != nullptr) ADD_FAILURE() << "worker thread error: " << e.message();
      return;
    }
    std::lock_guard<std::mutex> lock(recorder.m);
    bool estimated = false;
    for (const Tracking& t : recorder.tracking)
      for (const Face& f : t.faces) estimated = estimated || (f.age_gender_set && f.emotions_set);
    if (templateOf(0) && templateOf(1) && estimated && i >= 8) break;
  }
  const std::vector<Tracking> first_run = recorder.copy(recorder.tracking);
  // The last frame whose result step has awaited on both streams. For example, 9 steps with
  // conveyor 3 gives frame 6, so frames 0 to 6 are checked.
  const std::int32_t checked_up_to = std::min(streams.next(0), streams.next(1)) - conveyor;
  const std::int32_t track0 = checkStreamTracking(first_run, 0, conveyor, checked_up_to);
  const std::int32_t track1 = checkStreamTracking(first_run, 1, conveyor, checked_up_to);
  // These handles stay owned by the recorder and serve as the database's templates.
  void* person_templates[2];
  {
    std::lock_guard<std::mutex> lock(recorder.m);
    ASSERT_NE(templateOf(0), nullptr);
    ASSERT_NE(templateOf(1), nullptr);
    EXPECT_EQ(templateOf(0)->track, track0);
    EXPECT_EQ(templateOf(1)->track, track1);
    person_templates[0] = templateOf(0)->templ;
    person_templates[1] = templateOf(1)->templ;
  }
  bool estimated = false;
  for (const Tracking& t : first_run)
    for (const Face& f : t.faces) estimated = estimated || (f.age_gender_set && f.emotions_set);
  EXPECT_TRUE(estimated) << "no face got its age, gender and emotions";

  // 2. The database: person 1 from stream 0, person 2 from stream 1, each
  // with a threshold half the distance between them.
  double between = -1, far = 0, frr = 0, score = 0;
  // `between` is the distance between the two persons' first templates, and it must be positive.
  LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(recognizer, static_cast<HTemplate>(person_templates[0]),
                                         static_cast<HTemplate>(person_templates[1]), &between, &far, &frr, &score,
                                         e());
  ASSERT_GT(between, 0) << e.message();
  const std::uint64_t element_ids[2] = {11, 12}, person_ids[2] = {1, 2};
  // For example, between = 0.8 gives each person a threshold of 0.4.
  const float thresholds[2] = {static_cast<float>(between / 2), static_cast<float>(between / 2)};
  LUMIVEX_OBJ(VideoWorker_setDatabase)(worker, 0, 2, element_ids, person_ids, person_templates, thresholds, e());
  ASSERT_EQ(e.handle, nullptr) << e.message();

  // 3. A tracker reset on stream 1: the old track is lost (with its best
  // sample and template), a new one follows. Matches come on both streams.
  LUMIVEX_OBJ(VideoWorker_resetTrackerOnStream)(worker, 1, e());
  ASSERT_EQ(e.handle, nullptr) << e.message();
  // The first frame of stream 1 added after the reset.
  const std::int32_t reset_from = streams.next(1);
  const auto lostOn = [&](std::int32_t stream) {
    std::vector<Lost> found;
    for (const Lost& l : recorder.lost)
      if (l.stream == stream) found.push_back(l);
    return found;
  };
  const auto matched = [&](std::int32_t stream, std::int32_t track) {
    for (const Match& m : recorder.matches)
      if (m.stream == stream && (track < 0 || m.track == track)) return true;
    return false;
  };
  std::int32_t new_track1 = -1;
  for (int i = 0; i < 200; ++i) {
    streams.step(add, conveyor);
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> lock(recorder.m);
    for (const Tracking& t : recorder.tracking)
      if (t.stream == 1 && t.frame >= reset_from + conveyor && !t.faces.empty()) new_track1 = t.faces[0].id;
    // Stops once stream 0 has any match, the new stream 1 track has a match, and stream 1 has
    // reported a lost track.
    if (matched(0, -1) && new_track1 >= 0 && matched(1, new_track1) && !lostOn(1).empty()) break;
  }
  {
    std::lock_guard<std::mutex> lock(recorder.m);
    // A list of every template and match, for the failure message.
    std::string seen;
    for (const Created& c : recorder.created)
      seen += " created " + std::to_string(c.stream) + "/" + std::to_string(c.frame) + "/" + std::to_string(c.track);
    for (const Match& m : recorder.matches)
      seen += " match " + std::to_string(m.stream) + "/" + std::to_string(m.frame) + "/" + std::to_string(m.track);
    ASSERT_TRUE(matched(0, -1)) << seen << " between " << between;
    ASSERT_GE(new_track1, 0);
    EXPECT_NE(new_track1, track1);
    ASSERT_TRUE(matched(1, new_track1));
    for (const Match& m : recorder.matches) {
      EXPECT_FALSE(m.persons.empty()) << "stream " << m.stream << " frame " << m.frame;
      // Person ids were chosen as stream + 1, so stream 0 must match only person 1 and stream 1
      // only person 2.
      for (std::uint64_t p : m.persons) EXPECT_EQ(p, static_cast<std::uint64_t>(m.stream + 1)) << m.frame;
    }
    const std::vector<Lost> lost1 = lostOn(1);
    ASSERT_EQ(lost1.size(), 1u);
    EXPECT_EQ(lost1[0].track, track1);
    EXPECT_TRUE(lost1[0].sample);
    EXPECT_TRUE(lost1[0].templ);
    EXPECT_EQ(lost1[0].first, 0);
    EXPECT_LT(lost1[0].last, reset_from);
    // The new track's first match comes once
    // consecutive_match_count_for_match_found_callback (2) of its templates
    // were made, and shows the sample of one of them.
    const Match* first_match = nullptr;
    // The assertion above guarantees that such a match exists.
    for (const Match& m : recorder.matches)
      if (m.stream == 1 && m.track == new_track1 && !first_match) first_match = &m;
    std::vector<std::int32_t> template_frames;
    for (const Created& c : recorder.created)
      if (c.stream == 1 && c.track == new_track1 && c.seq < first_match->seq) template_frames.push_back(c.frame);
    EXPECT_GE(template_frames.size(), 2u);
    EXPECT_NE(std::find(template_frames.begin(), template_frames.end(), first_match->frame), template_frames.end());
    // Every stream 1 result after the reset is of the new track.
    for (const Tracking& t : recorder.tracking) {
      // No track other than the new one may appear from the reset frame on.
      if (t.stream != 1 || t.frame < reset_from) continue;
      for (const Face& f : t.faces) EXPECT_EQ(f.id, new_track1) << t.frame;
    }
  }

  // 4. resetStream(0): the track id threshold lies above every earlier
  // track id of stream 0, and no callback of an earlier frame follows.
  std::int32_t max_track0 = -1;
  {
    std::lock_guard<std::mutex> lock(recorder.m);
    for (const Tracking& t : recorder.tracking)
      if (t.stream == 0)
        for (const Face& f : t.faces) max_track0 = std::max(max_track0, f.id);
  }
  // resetStream returns the lowest track id the stream will use from now on.
  const std::int32_t threshold = LUMIVEX_OBJ(VideoWorker_resetStream)(worker, 0, e());
  ASSERT_EQ(e.handle, nullptr) << e.message();
  EXPECT_GT(threshold, max_track0);
  {
    std::lock_guard<std::mutex> lock(recorder.m);
    // Set once resetStream has returned. Any later callback for a stream 0 frame before this one
    // is recorded as late.
    recorder.reset_threshold[0] = streams.next(0);
  }
  // Eight steps: the first conveyor steps await nothing on stream 0, because the awaited frame is
  // still below the threshold.
  for (int i = 0; i < 8; ++i) {
    streams.step(add, conveyor);
    if (HasFatalFailure()) return;
  }
  {
    std::lock_guard<std::mutex> lock(recorder.m);
    // front() is evaluated only when the expectation fails, that is, when `late` is not empty.
    EXPECT_TRUE(recorder.late.empty()) << recorder.late.front();
    std::int32_t after = -1;
    for (const Tracking& t : recorder.tracking)
      if (t.stream == 0 && t.frame >= recorder.reset_threshold[0] && !t.faces.empty()) after = t.faces[0].id;
    EXPECT_GE(after, threshold);
  }

  // 5. No thread failed; releasing the worker ends all its threads.
  LUMIVEX_OBJ(VideoWorker_checkExceptions)(worker, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  // Releasing the worker here, before the recorder is destroyed, ends its callbacks; the thread
  // count is then polled.
  worker_handle.reset();
  EXPECT_TRUE(threadsBackTo(threads_before)) << threadNames();
}

// The args of VideoWorker::create with the test's trampolines.
zorb::lumivex::VideoWorkerArgs createArgs(const std::string& video_worker_ini, const std::string& recognizer_ini,
                                          std::int32_t processing_threads, std::int32_t matching_threads) {
  // Value-initialised, so every field not set below is zero. The two ini paths point into the
  // caller's strings, which must outlive the create call.
  zorb::lumivex::VideoWorkerArgs a{};
  a.tracking_callback = reinterpret_cast<const void*>(&trampoline);
  a.template_created_callback = reinterpret_cast<const void*>(&trampoline);
  a.match_found_callback = reinterpret_cast<const void*>(&matchTrampoline);
  a.tracking_lost_callback = reinterpret_cast<const void*>(&trampoline);
  a.sti_person_outdated_callback = reinterpret_cast<const void*>(&stiTrampoline);
  a.video_worker_ini_file = video_worker_ini.c_str();
  a.video_worker_overrides = {0, nullptr, nullptr};
  a.recognizer_ini_file = recognizer_ini.c_str();
  a.recognizer_overrides = {0, nullptr, nullptr};
  a.streams_count = 2;
  a.processing_threads_count = processing_threads;
  a.matching_threads_count = matching_threads;
  return a;
}

// The same pattern as ApiExc for the C++ interface: each call deletes the previous exception.
struct Caught {
  zorb::lumivex::apiException* raw = nullptr;
  ~Caught() { delete raw; }
  zorb::lumivex::apiException** operator()() {
    delete raw;
    raw = nullptr;
    return &raw;
  }
  std::string message() const { return raw ? raw->message : ""; }
};

// Collects all the text written to the stream into `text`.
class NameSink : public zorb::stl_wraps::WrapOStream {
 public:
  void write(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

TEST_F(VideoWorkerE2ETest, AWorkerOfVideoWorkerCreateThroughTheInterfaceOperations) {
  const vwdist::ScopedFdaFitterIdentity identity(dist->fda_mini_hash);
  const std::size_t threads_before = settledThreadCount();
  Recorder recorder;
  Caught e;
  std::unique_ptr<zorb::lumivex::VideoWorker> worker(
      zorb::lumivex::VideoWorker::create(createArgs(dist->video_worker_ini, dist->recognizer_ini, 1, 1)));
  ASSERT_NE(worker, nullptr);
  worker->setThisVW(&recorder, e());
  NameSink name;
  worker->getMethodName(&name, e());
  EXPECT_EQ(name.text, "Method_6");
  EXPECT_EQ(worker->getStreamsCount(e()), 2);
  // The conveyor size is read for stream 1 here; the ini is expected to give 3.
  const std::int32_t conveyor = worker->getTrackingConveyorSize(1, e());
  EXPECT_EQ(conveyor, 3);
  EXPECT_GT(worker->addTrackingCallbackU(fn(&onTracking), &recorder, e()), 0);
  EXPECT_GT(worker->addTemplateCreatedCallbackU(fn(&onTemplateCreated), &recorder, e()), 0);
  ASSERT_EQ(e.raw, nullptr) << e.message();
  // Pulling switched on before any frame: nothing to pull yet.
  zorb::lumivex::StructStorage* pulled = worker->poolTrackResults(-2, e());
  ASSERT_NE(pulled, nullptr) << e.message();
  EXPECT_EQ(pulled->get_pointer(LUMIVEX_VW_PULLED_TRACKING), nullptr);

  Streams streams(recorder);
  const auto add = [&](std::int32_t s, const cv::Mat& frame) {
    return worker->addVideoFrame(frame.data, frame.cols, frame.rows, 2, false, 0, 0, 0, 0, s, ~0ull, e());
  };
  for (int i = 0; i < 12; ++i) {
    streams.step(add, conveyor);
    if (HasFatalFailure()) return;
  }
  // The newest tracking result, pulled with a handle of its own.
  pulled = worker->poolTrackResults(-2, e());
  ASSERT_NE(pulled, nullptr) << e.message();
  void* newest = pulled->get_pointer(LUMIVEX_VW_PULLED_TRACKING);
  ASSERT_NE(newest, nullptr);
  // Step had awaited frame 12 - 3 = 9, so the newest pulled frame is at least 9.
  EXPECT_GE(intField(newest, LUMIVEX_VW_TRACKING_FRAME_ID), 12 - conveyor);
  ASSERT_EQ(intField(newest, LUMIVEX_VW_TRACKING_SAMPLES_COUNT), 1);
  // The pulled sample handle is released once its id has been read.
  void* pulled_sample = arrayField<void*>(newest, LUMIVEX_VW_TRACKING_SAMPLES)[0];
  EXPECT_GE(sampleId(pulled_sample), 0);
  LUMIVEX_OBJ(apiObject_destructor)(pulled_sample);
  // The template-created part is optional; when present, its sample and template handles are
  // released.
  if (void* created = pulled->get_pointer(LUMIVEX_VW_PULLED_TEMPLATE_CREATED)) {
    LUMIVEX_OBJ(apiObject_destructor)(handleField(created, LUMIVEX_VW_TEMPLATE_SAMPLE));
    LUMIVEX_OBJ(apiObject_destructor)(handleField(created, LUMIVEX_VW_TEMPLATE_TEMPLATE));
  }
  // Processing switched off on stream 1: no template of it after the
  // switch's first full conveyor pass.
  worker->toggleProcessing(1, 2, e());  // mode 2: off
  ASSERT_EQ(e.raw, nullptr) << e.message();
  // The first stream 1 frame added after processing was switched off.
  const std::int32_t off_from = streams.next(1);
  for (int i = 0; i < 12; ++i) {
    streams.step(add, conveyor);
    if (HasFatalFailure()) return;
  }
  const std::vector<Tracking> tracking = recorder.copy(recorder.tracking);
  // The last frame awaited on both streams: 24 - 3 = 21.
  const std::int32_t up_to = streams.next(0) - conveyor;
  checkStreamTracking(tracking, 0, conveyor, up_to);
  checkStreamTracking(tracking, 1, conveyor, up_to);
  {
    std::lock_guard<std::mutex> lock(recorder.m);
    std::set<std::int32_t> streams_with_templates;
    for (const Created& c : recorder.created) {
      streams_with_templates.insert(c.stream);
      if (c.stream == 1) {
        EXPECT_LT(c.frame, off_from) << "a template of stream 1 after processing was switched off";
      }
    }
    // Both streams must have made templates, stream 1 only before the switch.
    EXPECT_EQ(streams_with_templates.size(), 2u);
  }
  worker->checkExceptions(e());
  EXPECT_EQ(e.raw, nullptr) << e.message();
  worker.reset();
  EXPECT_TRUE(threadsBackTo(threads_before)) << threadNames();
}

TEST_F(VideoWorkerE2ETest, FacetrackerEngineRunsTwoStreamsAndIsReleased) {
  const vwdist::ScopedFdaFitterIdentity identity(dist->fda_mini_hash);
  const std::size_t threads_before = settledThreadCount();
  Recorder recorder;
  Caught e;
  std::unique_ptr<zorb::lumivex::VideoWorker> worker(
      zorb::lumivex::VideoWorker::create(createArgs(dist->facetracker_ini, dist->recognizer_ini, 1, 1)));
  ASSERT_NE(worker, nullptr);
  worker->setThisVW(&recorder, e());
  const std::int32_t conveyor = worker->getTrackingConveyorSize(0, e());
  // The facetracker ini is expected to give a conveyor of 4.
  EXPECT_EQ(conveyor, 4);
  EXPECT_GT(worker->addTrackingCallbackU(fn(&onTracking), &recorder, e()), 0);
  Streams streams(recorder);
  const auto add = [&](std::int32_t s, const cv::Mat& frame) {
    return worker->addVideoFrame(frame.data, frame.cols, frame.rows, 2, false, 0, 0, 0, 0, s, ~0ull, e());
  };
  for (int i = 0; i < 20; ++i) {
    streams.step(add, conveyor);
    if (HasFatalFailure()) return;
  }
  const std::vector<Tracking> tracking = recorder.copy(recorder.tracking);
  for (std::int32_t s = 0; s < 2; ++s) {
    std::int32_t expected = 0;
    for (const Tracking& t : tracking)
      if (t.stream == s) {
        EXPECT_EQ(t.frame, expected++) << "stream " << s;
      }
    // The last step awaited frame 20 - 4 = 16, so frames 0 to 16 make 17 results.
    EXPECT_EQ(expected, 20 - conveyor + 1) << "stream " << s;
  }
  worker->checkExceptions(e());
  EXPECT_EQ(e.raw, nullptr) << e.message();
  worker.reset();
  EXPECT_TRUE(threadsBackTo(threads_before)) << threadNames();
}

TEST_F(VideoWorkerE2ETest, ReleasedWhileItsStreamsAreStillFinishingFrames) {
  // Frames queued faster than the streams finish them: the release stops
  // the processing threads while the conveyors still queue template tasks.
  const vwdist::ScopedFdaFitterIdentity identity(dist->fda_mini_hash);
  const std::size_t threads_before = settledThreadCount();
  // Three rounds, each with its own recorder and worker.
  for (int round = 0; round < 3; ++round) {
    Recorder recorder;
    Caught e;
    std::unique_ptr<zorb::lumivex::VideoWorker> worker(
        zorb::lumivex::VideoWorker::create(createArgs(dist->video_worker_ini, dist->recognizer_ini, 1, 1)));
    ASSERT_NE(worker, nullptr);
    worker->setThisVW(&recorder, e());
    EXPECT_GT(worker->addTemplateCreatedCallbackU(fn(&onTemplateCreated), &recorder, e()), 0);
    Streams streams(recorder);
    // Forty frames per stream are added without waiting for any callback; each add must return the
    // frame's index.
    for (std::int32_t k = 0; k < 40; ++k)
      for (std::int32_t s = 0; s < 2; ++s) {
        const cv::Mat& frame = streams.frame(s, k);
        EXPECT_EQ(worker->addVideoFrame(frame.data, frame.cols, frame.rows, 2, false, 0, 0, 0, 0, s, ~0ull, e()), k);
      }
    // The release happens only after the first template, so it comes while work is still in
    // flight.
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.created.empty(); }));
    worker.reset();
  }
  // Checked once, after all three workers have been released.
  EXPECT_TRUE(threadsBackTo(threads_before)) << threadNames();
}

}  // namespace
