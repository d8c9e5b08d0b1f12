// The video worker driven through its C interface: made by the service over a
// recording engine, then used through the exports alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capi_test_util.hpp"
#include "lumivex/lumivex_service.h"
#include "lumivex/struct_storage.h"
#include "lumivex/video_worker.h"
#include "recognition/template_impl.hpp"
#include "videoworker/video_worker.hpp"

using capi_test::suffix;
using zorb::lumivex::VideoWorker;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// An engine that records what reaches it.
class RecordingEngine : public VideoWorker {
 public:
  // Hands the service's callbacks straight to the base worker, which owns delivering them.
  explicit RecordingEngine(const EngineArgs& a)
      : VideoWorker(a.tracking_callback, a.template_created_callback, a.match_found_callback,
                    a.tracking_lost_callback, a.sti_person_outdated_callback) {}
  // As every engine's: the pulls end first, while all they reach is whole.
  ~RecordingEngine() override {
    releasePulls();
    stopCallbackThread();
  }
  using VideoWorker::postTrackingCallback;

  std::string getMethodName() override { return method; }
  std::int32_t getStreamsCount() override { return 1; }
  std::int32_t getTrackingConveyorSize(std::int32_t) override { return 0; }
  void setDatabase(std::int32_t, std::int32_t, const std::uint64_t*, const std::uint64_t*,
                   const zorb::lumivex::TemplateImpl* const*, const float*) override {}
  void setParameter(const std::string&, double) override {}
  // Records the frame width and timestamp so the test can check how each export adapted its input;
  // 5 is an arbitrary result the test expects to get back unchanged.
  std::int32_t addVideoFrame(const imaget::ImagePtr& image, std::int32_t, std::uint64_t ts) override {
    frame_cols = image->cols;
    timestamp = ts;
    return 5;
  }
  void addDepthFrame(const zorb::lumivex::DepthMapRecord&, std::int32_t, std::uint64_t) override {}
  void addIRFrame(const zorb::lumivex::IRFrameRecord& r, std::int32_t, std::uint64_t) override {
    // The sixth IR frame parameter lands at index 5; the test passes 6.5f there.
    ir_last_param = r.ir_frame_params[5];
  }
  std::int32_t zeroQuery() override { return 0; }
  std::int32_t resetStream(std::int32_t) override { return 0; }
  void resetTrackerOnStream(std::int32_t) override {}
  zorb::lumivex::apiObject* makeTemplateHandle(const std::shared_ptr<zorb::lumivex::TemplateImpl>&) override {
    return nullptr;
  }
  // Only the mode reaches the engine; the test compares it with what each toggle export derived
  // from its value.
  void toggleProcessing(std::int32_t, std::int32_t mode) override { last_mode = mode; }

  // Whether a pull waits for the first tracking result within a minute, as
  // the pull gate tells.
  bool waitForAWaitingPull() {
    // Waits on the same gate mutex the base worker uses, so the count of waiting pulls is read
    // consistently with its notifications.
    std::unique_lock<std::mutex> gate(_loop->pull_gate_mutex);
    return _loop->pull_gate.wait_for(gate, std::chrono::minutes(1), [&] { return _loop->pulls_waiting == 1; });
  }

  // Public so the test can change the name the worker reports between calls.
  std::string method = "12v50";
  int frame_cols = 0;
  std::uint64_t timestamp = 0;
  float ir_last_param = 0;
  int last_mode = 0;
};

struct App {
  // Counters are atomic because the tracking callback runs on the worker's callback thread, not
  // the test thread.
  std::atomic<int> tracking_calls{0};
  // Starts at -1 so a stored 0 proves the callback ran and read a count.
  std::atomic<std::int64_t> faces{-1};
  std::atomic<std::int64_t> calls_count{-1};
};

void tracking(void* err, void* this_vw, void* data, uint64_t n, void* const*, void* const*, int32_t, void* const*,
              void* const*) {
  // The context pointer is whatever was registered through setThisVW, here an App.
  App& app = *static_cast<App*>(this_vw);
  HApiException e = nullptr;
  // Uses its own local exception place so a failed read here does not touch the test's slot.
  app.faces = LUMIVEX_OBJ(StructStorage_get_int64)(static_cast<HStructStorage>(data),
                                                    LUMIVEX_VW_TRACKING_SAMPLES_COUNT, &e);
  app.calls_count = static_cast<std::int64_t>(n);
  // Writes "e" into the error stream; the later checks show only that byte arrives, so the
  // null-data and null-stream writes add nothing and do not fail.
  LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(err, "e", 1);
  LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(err, nullptr, 3);
  LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(nullptr, "x", 1);
  ++app.tracking_calls;
}
void other(void*, void*, void*, uint64_t, void* const*, void* const*, int32_t, void* const*, void* const*) {}
void match(void*, void*, void*, uint64_t, void* const*, void* const*, uint64_t, void* const*, void* const*, int32_t,
           void* const*, void* const*) {}

void collect(void* stream, const void* data, uint64_t size) {
  auto* calls = static_cast<std::vector<std::string>*>(stream);
  calls->emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Polls every millisecond for up to 20 seconds and returns false on timeout, so a stuck callback
// fails the test instead of hanging it.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

TEST(VideoWorkerCapiTest, AWorkerDrivenThroughTheExports) {
  // mkdtemp rewrites the XXXXXX in place, so the array must be writable.
  char pattern[] = "/tmp/vw_capi_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string vw_ini = dir + "/vw.xml", rec_ini = dir + "/rec.xml";
  // The worker config names an implementation; the empty recognizer config exists only so the path
  // is valid.
  std::ofstream(vw_ini) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                           "<video_worker_impl_name>korrin_video_worker</video_worker_impl_name>\n</opencv_storage>\n";
  std::ofstream(rec_ini) << "";
  RecordingEngine* engine = nullptr;
  // The replaced factory is kept so it can be restored at the end; the lambda records the created
  // engine so the test can inspect it.
  VideoWorker::EngineFactory previous = VideoWorker::setEngineFactory(
      [&](const VideoWorker::EngineArgs& a) -> VideoWorker* { return engine = new RecordingEngine(a); });

  ApiExc e;
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)("conf", 0, nullptr, e());
  ASSERT_NE(service, nullptr);
  // Without the extra callbacks and the worker config path, creation fails and returns null with
  // an error in the slot.
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_createVideoWorker)(service, reinterpret_cast<void*>(&tracking), nullptr,
                                                          nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                          rec_ini.c_str(), 1, 1, 1, e()),
            nullptr);
  EXPECT_EQ(e.code(), 0x55a46f96u);
  EXPECT_NE(e.message().find(suffix(0xd5802f51)), std::string::npos) << e.message();
  auto w = static_cast<HVideoWorker>(LUMIVEX_OBJ(LumivexService_createVideoWorker)(
      service, reinterpret_cast<void*>(&tracking), reinterpret_cast<void*>(&other), reinterpret_cast<void*>(&match),
      reinterpret_cast<void*>(&other), vw_ini.c_str(), 0, nullptr, nullptr, rec_ini.c_str(), 1, 1, 1, e()));
  ASSERT_NE(w, nullptr) << e.message();
  ASSERT_NE(engine, nullptr);

  App app, second;
  LUMIVEX_OBJ(VideoWorker_setThisVW)(w, &app, e());
  EXPECT_EQ(e.handle, nullptr);
  // A second context pointer is refused once one has been set.
  LUMIVEX_OBJ(VideoWorker_setThisVW)(w, &second, e());
  EXPECT_EQ(e.code(), 0x1a6c4fb1u);

  // Method name: a null stream never reaches the worker; an empty name is one write of 0 bytes.
  std::vector<std::string> writes;
  // The null stream is rejected before the engine is asked for its name.
  LUMIVEX_OBJ(VideoWorker_getMethodName)(w, nullptr, &collect, e());
  EXPECT_EQ(e.code(), 0xd3d44e52u);
  EXPECT_EQ(e.message(), "Assertion 'stream' failed, error code: 0xd3d44e52." + suffix(0x0b4bd807));
  engine->method = "";
  LUMIVEX_OBJ(VideoWorker_getMethodName)(w, &writes, &collect, e());
  EXPECT_EQ(e.handle, nullptr);
  EXPECT_EQ(writes, (std::vector<std::string>{""}));

  // Frames: the adapting bodies.
  std::vector<unsigned char> rgb(640 * 480 * 3, 1);
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_addVideoFrame)(w, rgb.data(), 640, 480, 1, 0, e()), 5);
  // A frame added without a timestamp reaches the engine with an all-ones timestamp.
  EXPECT_EQ(engine->timestamp, ~0ull);
  EXPECT_EQ(engine->frame_cols, 640);
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp_with_crop)(w, rgb.data(), 100, 50, 1, 7, 2, 2, 640, 480,
                                                                          0, 9, e()),
            5);
  EXPECT_EQ(engine->frame_cols, 100);  // 7 means a crop
  EXPECT_EQ(engine->timestamp, 9u);
  // Changing only the fifth argument from 1 to 0 makes the frame rejected with -1.
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_addVideoFrame)(w, rgb.data(), 640, 480, 0, 0, e()), -1);
  EXPECT_EQ(e.code(), 0xa0556b37u);
  std::vector<std::uint16_t> ir(12);
  LUMIVEX_OBJ(VideoWorker_addIRFrame)(w, 3, 4, 1, 2, 3, 4, 5, 6.5f, ir.data(), 8, 0, 1, e());
  EXPECT_EQ(engine->ir_last_param, 6.5f);

  struct Toggle {
    bool processing;
    int32_t value, mode;
  } toggles[] = {{true, 0, 2}, {true, 1, 1}, {true, 9, 1}, {false, 5, 5}};
  for (const Toggle& t : toggles) {
    if (t.processing)
      LUMIVEX_OBJ(VideoWorker_toggleProcessing)(w, 0, t.value, e());
    else
      LUMIVEX_OBJ(VideoWorker_toggleSomething)(w, 0, t.value, e());
    EXPECT_EQ(engine->last_mode, t.mode) << t.value;
  }
  // A null parameter name is rejected.
  LUMIVEX_OBJ(VideoWorker_setParameter)(w, nullptr, 1.0, e());
  EXPECT_EQ(e.code(), 0x812e44dbu);

  // Registration ids, removal twice.
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_addTrackingCallback)(w, reinterpret_cast<void*>(&other), nullptr, e()), 1);
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_addMatchFoundCallbackExt)(w, reinterpret_cast<void*>(&other), nullptr, e()), 2);
  LUMIVEX_OBJ(VideoWorker_removeMatchFoundCallback)(w, 2, e());
  EXPECT_EQ(e.handle, nullptr);
  // Removing the same id again fails because it is no longer registered.
  LUMIVEX_OBJ(VideoWorker_removeMatchFoundCallback)(w, 2, e());
  EXPECT_EQ(e.code(), 0x94674f71u);
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_addStiPersonOutdatedCallbackU)(w, reinterpret_cast<void*>(&other), nullptr, e()),
            -1);
  EXPECT_EQ(e.code(), 0x3118a89au);

  // Pulling switched on without an exception slot; then an event.
  EXPECT_EQ(LUMIVEX_OBJ(VideoWorker_poolTrackResults)(w, -5, nullptr), nullptr);
  // Frame id 3 posted here is what the pulled tracking record must report below.
  engine->postTrackingCallback(0, 3, {});
  ASSERT_TRUE(waitFor([&] { return app.tracking_calls.load() == 1; }));
  // No samples were posted, so the count read inside the callback is 0.
  EXPECT_EQ(app.faces.load(), 0);
  EXPECT_EQ(app.calls_count.load(), 1);
  // Errors written by the callback surface only through checkExceptions, and asynchronously, so
  // the check is retried until one appears.
  ASSERT_TRUE(waitFor([&] {
    LUMIVEX_OBJ(VideoWorker_checkExceptions)(w, e());
    return e.handle != nullptr;
  }));
  EXPECT_EQ(e.code(), 0xfcbd4026u);
  EXPECT_EQ(e.message(), "Error in TrackingCallback: e" + suffix(0x2433fe99));
  // The error is reported once; a second check finds nothing.
  LUMIVEX_OBJ(VideoWorker_checkExceptions)(w, e());
  EXPECT_EQ(e.handle, nullptr);
  auto pulled = static_cast<HStructStorage>(LUMIVEX_OBJ(VideoWorker_poolTrackResults)(w, 0, e()));
  ASSERT_NE(pulled, nullptr);
  auto tracking_record = static_cast<HStructStorage>(
      LUMIVEX_OBJ(StructStorage_get_pointer)(pulled, LUMIVEX_VW_PULLED_TRACKING, e()));
  ASSERT_NE(tracking_record, nullptr);
  EXPECT_EQ(LUMIVEX_OBJ(StructStorage_get_int64)(tracking_record, LUMIVEX_VW_TRACKING_FRAME_ID, e()), 3);
  // Only a tracking event was posted, so the pulled result has no match-found record.
  EXPECT_EQ(LUMIVEX_OBJ(StructStorage_get_pointer)(pulled, LUMIVEX_VW_PULLED_MATCH_FOUND, e()), nullptr);

  // The worker is released before the service that created it, and the factory is restored
  // afterwards so other tests get the usual engine.
  LUMIVEX_OBJ(apiObject_destructor)(w);
  LUMIVEX_OBJ(apiObject_destructor)(service);
  VideoWorker::setEngineFactory(previous);
  std::remove(vw_ini.c_str());
  std::remove(rec_ini.c_str());
  rmdir(dir.c_str());
}

// A worker released through apiObject_destructor while another thread's pull
// through the export waits without limit for the first tracking result: the
// release ends the wait, the pull returns without a failure, and the worker is
// freed once the pull has left it (the sanitizer builds check that nothing of
// it is read afterwards).
TEST(VideoWorkerCapiTest, AReleaseEndsAPullWaitingWithoutLimit) {
  char pattern[] = "/tmp/vw_capi_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string vw_ini = dir + "/vw.xml", rec_ini = dir + "/rec.xml";
  std::ofstream(vw_ini) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                           "<video_worker_impl_name>korrin_video_worker</video_worker_impl_name>\n</opencv_storage>\n";
  std::ofstream(rec_ini) << "";
  RecordingEngine* engine = nullptr;
  VideoWorker::EngineFactory previous = VideoWorker::setEngineFactory(
      [&](const VideoWorker::EngineArgs& a) -> VideoWorker* { return engine = new RecordingEngine(a); });
  ApiExc e;
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)("conf", 0, nullptr, e());
  ASSERT_NE(service, nullptr);
  auto w = static_cast<HVideoWorker>(LUMIVEX_OBJ(LumivexService_createVideoWorker)(
      service, reinterpret_cast<void*>(&tracking), reinterpret_cast<void*>(&other), reinterpret_cast<void*>(&match),
      reinterpret_cast<void*>(&other), vw_ini.c_str(), 0, nullptr, nullptr, rec_ini.c_str(), 1, 1, 1, e()));
  ASSERT_NE(w, nullptr) << e.message();
  ASSERT_NE(engine, nullptr);

  // What the pulling and the releasing threads report; shared with them, so
  // that a thread left running after a failed bound reads nothing of the test's.
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool pulled = false, released = false;
    void* result = nullptr;
    HApiException failure = nullptr;
  };
  auto out = std::make_shared<Outcome>();
  std::thread puller([w, out] {
    HApiException failure = nullptr;
    // Passing -1 makes the pull wait without limit; it has its own exception place so its result
    // can be compared after the threads end.
    void* const result = LUMIVEX_OBJ(VideoWorker_poolTrackResults)(w, -1, &failure);
    std::lock_guard<std::mutex> lock(out->m);
    out->pulled = true;
    out->result = result;
    out->failure = failure;
    out->cv.notify_all();
  });
  // The release starts only once the pull is known to be waiting, so it really interrupts a wait
  // rather than racing ahead of it.
  EXPECT_TRUE(engine->waitForAWaitingPull()) << "the pull did not wait";
  std::thread releaser([w, out] {
    LUMIVEX_OBJ(apiObject_destructor)(w);
    std::lock_guard<std::mutex> lock(out->m);
    out->released = true;
    out->cv.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(out->m);
    // Both flags must be set: the pull returning and the destructor returning.
    ended = out->cv.wait_for(lock, std::chrono::minutes(1), [&] { return out->pulled && out->released; });
  }
  if (!ended) {
    // Joining a stuck thread would hang the run, so on timeout both are detached before failing.
    puller.detach();
    releaser.detach();
    FAIL() << "the pull or the release did not end";
  }
  puller.join();
  releaser.join();
  // The interrupted pull still returns a result object, with no failure set.
  EXPECT_NE(out->result, nullptr);
  EXPECT_EQ(out->failure, nullptr);
  LUMIVEX_OBJ(apiObject_destructor)(out->failure);

  LUMIVEX_OBJ(apiObject_destructor)(service);
  VideoWorker::setEngineFactory(previous);
  std::remove(vw_ini.c_str());
  std::remove(rec_ini.c_str());
  rmdir(dir.c_str());
}
