/*
 * Tests for VideoWorker: the checks in create() on ini paths and files, the engine factory seam,
 * required trampolines, how operations turn thrown failures into apiException out-parameters,
 * callback ids, queued thread errors and the callback thread. ScriptedEngine is a VideoWorker
 * whose engine operations are set from the tests, so each wrapper can be driven into each failure.
 * Caught receives the exception through the out-parameter each wrapper takes and hands over
 * ownership on take(). IniFiles supplies real files in a temporary directory, and FactoryGuard
 * swaps the process-wide engine factory for the length of a scope.
 */
#include "videoworker/video_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "support/error_capture.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::ConfigOverrides;
using zorb::lumivex::VideoWorker;
using zorb::lumivex::VideoWorkerArgs;

namespace {

// Its address is the non-null pointer passed wherever a trampoline or callback pointer is needed;
// the body is empty.
void trampoline() {}
const void* const kTrampoline = reinterpret_cast<const void*>(&trampoline);

// An engine whose operations follow a script.
class ScriptedEngine : public VideoWorker {
 public:
  // The fifth base argument is the short-time trampoline; passing nullptr builds a worker without
  // it, which is accepted but refuses addStiPersonOutdatedCallbackU. streams is the bound that
  // resetStream checks.
  explicit ScriptedEngine(const void* sti = kTrampoline, std::int32_t streams = 2)
      : VideoWorker(kTrampoline, kTrampoline, kTrampoline, kTrampoline, sti), streams(streams) {}
  // As every engine's: the pulls end first, while all they reach is whole.
  ~ScriptedEngine() override {
    releasePulls();
    stopCallbackThread();
  }

  using VideoWorker::getMethodName;
  using VideoWorker::getStreamsCount;
  using VideoWorker::resetStream;
  using VideoWorker::setParameter;

  std::string getMethodName() override { return method; }
  // failWith picks the failure: 1 throws a std::exception, 2 throws a non-standard value, 3 throws
  // an apiException, and any other value returns streams, so each catch path of the base wrapper
  // can be reached.
  std::int32_t getStreamsCount() override {
    if (failWith == 1) throw std::runtime_error("plain failure");
    if (failWith == 2) throw 42;
    if (failWith == 3) throw apiException(0x77, "passed through");
    return streams;
  }
  std::int32_t getTrackingConveyorSize(std::int32_t) override { return 0; }
  void setDatabase(std::int32_t, std::int32_t, const std::uint64_t*, const std::uint64_t*,
                   const zorb::lumivex::TemplateImpl* const*, const float*) override {}
  void setParameter(const std::string& name, double value) override {
    lastParameter = name;
    lastValue = value;
  }
  std::int32_t addVideoFrame(const imaget::ImagePtr&, std::int32_t, std::uint64_t) override { return 0; }
  void addDepthFrame(const zorb::lumivex::DepthMapRecord&, std::int32_t, std::uint64_t) override {}
  void addIRFrame(const zorb::lumivex::IRFrameRecord&, std::int32_t, std::uint64_t) override {}
  std::int32_t zeroQuery() override { return 0; }
  // With the default 2 streams, id 5 fails this assertion with code 0x0e646c7a, which the wrapper
  // turns into a return of 0; id 1 passes and yields 17.
  std::int32_t resetStream(std::int32_t stream_id) override {
    NYX_ASSERT(stream_id >= 0 && stream_id < streams, 0x0e646c7a);
    return 17;
  }
  void resetTrackerOnStream(std::int32_t) override {}
  zorb::lumivex::apiObject* makeTemplateHandle(const std::shared_ptr<zorb::lumivex::TemplateImpl>&) override {
    return nullptr;
  }
  void toggleProcessing(std::int32_t, std::int32_t) override {}

  // Exposes the loop's dispatch gate mutex so a test can see, via try_lock, whether another thread
  // holds it.
  std::mutex& gate() { return _loop->dispatch_gate_mutex; }

  std::int32_t streams;
  std::string method = "12v50";
  int failWith = 0;
  std::string lastParameter;
  double lastValue = 0;
};

// Holder for the apiException** out-parameter: the worker writes a new exception into raw, and
// take() moves it into e (freeing the previous one), clears raw for the next call and returns null
// when nothing was written.
struct Caught {
  std::unique_ptr<apiException> e;
  apiException** out() { return reinterpret_cast<apiException**>(&raw); }
  apiException* raw = nullptr;
  apiException* take() {
    e.reset(raw);
    raw = nullptr;
    return e.get();
  }
};

// Counts write calls and gathers the bytes; the tests use it to show that an empty method name
// still produces exactly one write.
class StringSink : public zorb::stl_wraps::WrapOStream {
 public:
  void write(const char* data, std::size_t size) override {
    ++writes;
    text.append(data, size);
  }
  int writes = 0;
  std::string text;
};

// A directory holding a video-worker ini and a recognizer ini.
struct IniFiles {
  IniFiles() {
    // mkdtemp rewrites the XXXXXX in this local buffer in place, so the result is copied into dir
    // before the buffer goes out of scope.
    char pattern[] = "/tmp/vw_ini_XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~IniFiles() {
    // Files are removed first because rmdir only deletes an empty directory.
    for (const std::string& f : files) std::remove(f.c_str());
    rmdir(dir.c_str());
  }
  std::string write(const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path) << body;
    files.push_back(path);
    return path;
  }
  std::string dir;
  std::vector<std::string> files;
};

// Every callback is the non-null trampoline, both override lists are empty and streams_count is 3;
// only the two ini paths vary between tests.
VideoWorkerArgs argsFor(const char* vw, const char* rec) {
  VideoWorkerArgs a{};
  a.tracking_callback = a.template_created_callback = a.match_found_callback = a.tracking_lost_callback =
      kTrampoline;
  a.video_worker_ini_file = vw;
  a.recognizer_ini_file = rec;
  a.video_worker_overrides = {0, nullptr, nullptr};
  a.recognizer_overrides = {0, nullptr, nullptr};
  a.streams_count = 3;
  return a;
}

struct FactoryGuard {
  VideoWorker::EngineFactory saved;
  // setEngineFactory returns the factory it replaces; the destructor puts it back, so later tests
  // see the original even when an ASSERT ends a test early.
  explicit FactoryGuard(VideoWorker::EngineFactory f) : saved(VideoWorker::setEngineFactory(std::move(f))) {}
  ~FactoryGuard() { VideoWorker::setEngineFactory(saved); }
};

}  // namespace

TEST(VideoWorkerCreateTest, PathChecksComeBeforeTheFile) {
  struct Case {
    const char* vw;
    const char* rec;
    std::uint32_t code;
    const char* message;
  };
  // Cases in the order create() checks them: a null worker path; a null recognizer path (only the
  // code is compared); a path with no slash, 0x9a9b427f; and two paths naming the same directory
  // by different strings, which fail the sdk_path comparison because it compares text, not
  // directories.
  const Case cases[] = {
      {nullptr, nullptr, 0x55a46f96,
       "Assertion 'video_worker_ini_file != __null' failed (error creating VideoWorker: got NULL instead of "
       "video_worker file path ), error code: 0x55a46f96."},
      {"a/b/vw.xml", nullptr, 0x6c894785, nullptr},
      {"vw.xml", "a/b/rec.xml", 0x9a9b427f,
       "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: 0x9a9b427f."},
      {"a/b/vw.xml", "a/c/../b/rec.xml", 0x9684a171,
       "Assertion 'sdk_path == sdk_path2' failed (error creating VideoWorker: config files are from different sdk "
       "directories ), error code: 0x9684a171."},
  };
  for (const Case& c : cases) {
    const VideoWorkerArgs args = argsFor(c.vw, c.rec);
    // Each case calls create twice, once for the code and once for the full message.
    EXPECT_EQ(lumivex_test::codeOf([&] { VideoWorker::create(args); }), c.code);
    if (c.message) {
      EXPECT_EQ(lumivex_test::messageOf([&] { VideoWorker::create(args); }), c.message);
    }
  }
  const VideoWorkerArgs missing = argsFor("/nonexistent_dir_x/vw.xml", "/nonexistent_dir_x/rec.xml");
  const std::string message = lumivex_test::messageOf([&] { VideoWorker::create(missing); });
  // rfind at position 0 is a prefix test: the system error text at the end is not compared.
  EXPECT_EQ(message.rfind("Assertion 'vw_file_storage.isOpened()' failed (error creating VideoWorker: ini file "
                          "'/nonexistent_dir_x/vw.xml' not opened. System error description: ",
                          0),
            0u)
      << message;
  // A file that does not parse did not open: the parse error is the cause.
  IniFiles ini;
  const std::string broken =
      ini.write("broken.yml", "%YAML:1.0\nvideo_worker_impl_name: [\"korrin_video_worker\"\n");
  // The recognizer path shares the directory but is never written; the sdk directory check passes,
  // so the failure has to come from opening the worker file.
  const std::string recognizer = ini.dir + "/rec.xml";
  const VideoWorkerArgs malformed = argsFor(broken.c_str(), recognizer.c_str());
  EXPECT_EQ(lumivex_test::messageOf([&] { VideoWorker::create(malformed); }),
            "Assertion 'vw_file_storage.isOpened()' failed (error creating VideoWorker: ini file '" + broken +
                "' not opened. System error description: " + broken +
                "(2): Missing , between the elements ), error code: 0xfdce632b.");
}

TEST(VideoWorkerCreateTest, ImplementationNameAndTheEngineSeam) {
  IniFiles ini;
  // A well-formed file lacking video_worker_impl_name fails with 0x628918ef before any engine is
  // looked up.
  const std::string bad = ini.write("bad.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<x>1</x>\n</opencv_storage>\n");
  const std::string good = ini.write(
      "vw.xml",
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n<video_worker_impl_name>korrin_video_worker</video_worker_impl_name>\n"
      "<need_stable_results>1</need_stable_results>\n</opencv_storage>\n");
  const std::string rec = ini.write("rec.xml", "");
  EXPECT_EQ(lumivex_test::messageOf([&] { VideoWorker::create(argsFor(bad.c_str(), rec.c_str())); }),
            "Error 'error creating VideoWorker: wrong video_worker_impl_name', error code: 0x628918ef.");
  {
    // An empty EngineFactory means no engine is registered; create reports 0x6b1e0c57 rather than
    // calling it.
    FactoryGuard none{VideoWorker::EngineFactory()};
    EXPECT_EQ(lumivex_test::codeOf([&] { VideoWorker::create(argsFor(good.c_str(), rec.c_str())); }), 0x6b1e0c57u);
  }
  VideoWorker::EngineArgs seen{};
  std::string seen_sdk, seen_rec;
  double overridden = 0;
  // Records what create hands the factory; need_stable_results is 1 in the file and 5 in the
  // overrides, so reading 5 here shows the overrides are applied to the config before the factory
  // runs.
  FactoryGuard engine{[&](const VideoWorker::EngineArgs& a) -> VideoWorker* {
    seen = a;
    seen_sdk = a.sdk_path;
    seen_rec = a.recognizer_ini_file;
    overridden = a.config->getDouble("need_stable_results");
    return new ScriptedEngine(a.sti_person_outdated_callback, a.streams_count);
  }};
  VideoWorkerArgs args = argsFor(good.c_str(), rec.c_str());
  const char* keys[] = {"need_stable_results"};
  const double values[] = {5.0};
  args.video_worker_overrides = {1, keys, values};
  std::unique_ptr<VideoWorker> worker(VideoWorker::create(args));
  ASSERT_TRUE(worker);
  // The sdk path is the ini file's directory followed by two levels up.
  EXPECT_EQ(seen_sdk, ini.dir + "/../../");
  EXPECT_EQ(seen_rec, rec);
  EXPECT_EQ(overridden, 5.0);
  EXPECT_EQ(seen.streams_count, 3);
  Caught c;
  // The streams count reaches the engine from args.streams_count through EngineArgs, so the
  // wrapper returns 3.
  EXPECT_EQ(worker->getStreamsCount(c.out()), 3);
}

TEST(VideoWorkerTest, TrampolinesAreRequiredExceptTheShortTimeOne) {
  struct Case {
    int missing;
    std::uint32_t code;
  };
  // Each case nulls one of the four required trampolines, and each position has its own error
  // code.
  for (const Case c : {Case{0, 0x9a50692a}, Case{1, 0xa32b4bef}, Case{2, 0x2a314fd1}, Case{3, 0xa54cb09f}}) {
    const void* t[4] = {kTrampoline, kTrampoline, kTrampoline, kTrampoline};
    t[c.missing] = nullptr;
    // Built through the base directly.
    class Direct : public VideoWorker {
     public:
      explicit Direct(const void* const* t) : VideoWorker(t[0], t[1], t[2], t[3], nullptr) {}
      ~Direct() override { releasePulls(); }
      std::string getMethodName() override { return ""; }
      std::int32_t getStreamsCount() override { return 0; }
      std::int32_t getTrackingConveyorSize(std::int32_t) override { return 0; }
      void setDatabase(std::int32_t, std::int32_t, const std::uint64_t*, const std::uint64_t*,
                       const zorb::lumivex::TemplateImpl* const*, const float*) override {}
      void setParameter(const std::string&, double) override {}
      std::int32_t addVideoFrame(const imaget::ImagePtr&, std::int32_t, std::uint64_t) override { return 0; }
      void addDepthFrame(const zorb::lumivex::DepthMapRecord&, std::int32_t, std::uint64_t) override {}
      void addIRFrame(const zorb::lumivex::IRFrameRecord&, std::int32_t, std::uint64_t) override {}
      std::int32_t zeroQuery() override { return 0; }
      std::int32_t resetStream(std::int32_t) override { return 0; }
      void resetTrackerOnStream(std::int32_t) override {}
      zorb::lumivex::apiObject* makeTemplateHandle(const std::shared_ptr<zorb::lumivex::TemplateImpl>&) override {
        return nullptr;
      }
      void toggleProcessing(std::int32_t, std::int32_t) override {}
    };
    // Construction runs inside codeOf so the base constructor's throw is captured.
    EXPECT_EQ(lumivex_test::codeOf([&] { Direct d(t); }), c.code);
  }
  // A null short-time trampoline alone is allowed.
  EXPECT_NO_THROW(ScriptedEngine(nullptr));
}

TEST(VideoWorkerTest, OperationsWrapTheirFailures) {
  ScriptedEngine worker;
  Caught c;
  int anchor = 0;
  // setThisVW rejects null, then accepts a pointer once; a later call fails with '!_this_vw', so
  // the pointer can be set only once. Each wrapped failure gets this operation's wrap code
  // 0xbacc7d2b and the sdk version appended.
  worker.setThisVW(nullptr, c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0x6a3d4b59u);
  EXPECT_EQ(c.e->message,
            "Assertion 'this_vw' failed, error code: 0x6a3d4b59. wrap code: 0xbacc7d2b. sdk version: 3.26.0.");
  worker.setThisVW(&anchor, c.out());
  EXPECT_FALSE(c.take());
  EXPECT_EQ(worker.thisVW(), &anchor);
  worker.setThisVW(nullptr, c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->message,
            "Assertion '!_this_vw' failed, error code: 0x1a6c4fb1. wrap code: 0xbacc7d2b. sdk version: 3.26.0.");

  // The cast selects the const char* overload: a null name is rejected, while an empty string
  // reaches the engine unchanged.
  worker.setParameter(static_cast<const char*>(nullptr), 1.0, c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->message,
            "Assertion 'param_name' failed (parameter name cannot be empty ), error code: 0x812e44db. wrap code: "
            "0xb7f41ac2. sdk version: 3.26.0.");
  worker.setParameter("", 2.0, c.out());
  EXPECT_FALSE(c.take());
  EXPECT_EQ(worker.lastValue, 2.0);

  // The engine's assertion is caught and the wrapper returns 0 with the engine's code kept.
  EXPECT_EQ(worker.resetStream(5, c.out()), 0);
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0x0e646c7au);
  EXPECT_EQ(worker.resetStream(1, c.out()), 17);

  struct Failure {
    int kind;
    std::uint32_t code;
    const char* message;
  };
  // A std::exception keeps its what() text and takes the wrap code as its code; any other thrown
  // value gets a generic message; an apiException comes through with its own code and message,
  // nothing appended.
  for (const Failure f : {Failure{1, 0x523c49dc, "plain failure wrap code: 0x523c49dc. sdk version: 3.26.0."},
                          Failure{2, 0x523c49dc, "Error: '...' exception, wrap code: 0x523c49dc. sdk version: 3.26.0."},
                          Failure{3, 0x77, "passed through"}}) {
    worker.failWith = f.kind;
    EXPECT_EQ(worker.getStreamsCount(c.out()), -1);
    ASSERT_TRUE(c.take());
    EXPECT_EQ(c.e->code, f.code);
    EXPECT_EQ(c.e->message, f.message);
  }
  // No place for an exception: nothing is done, the value on failure comes back.
  worker.failWith = 0;
  EXPECT_EQ(worker.getStreamsCount(nullptr), -1);

  StringSink sink;
  worker.method = "";
  // Even an empty name is written once.
  worker.getMethodName(&sink, c.out());
  EXPECT_FALSE(c.take());
  EXPECT_EQ(sink.writes, 1);
  worker.method = "9v300";
  worker.getMethodName(&sink, c.out());
  EXPECT_EQ(sink.text, "9v300");
}

TEST(VideoWorkerTest, CallbackIdsAndRemoval) {
  ScriptedEngine worker;
  Caught c;
  int data = 0;
  // Ids come from one counter shared by every kind: 1, 2, 3 here, and after 2 is removed the next
  // is 4, so ids are not reused.
  EXPECT_EQ(worker.addTrackingCallback(kTrampoline, &data, c.out()), 1);
  EXPECT_EQ(worker.addMatchFoundCallback(kTrampoline, &data, c.out()), 2);
  EXPECT_EQ(worker.addTrackingCallbackU(kTrampoline, &data, c.out()), 3);
  worker.removeMatchFoundCallback(2, c.out());
  EXPECT_FALSE(c.take());
  EXPECT_EQ(worker.addTemplateCreatedCallback(kTrampoline, &data, c.out()), 4);
  worker.removeTrackingCallback(3, c.out());
  EXPECT_FALSE(c.take());
  // The second removal of id 3 finds nothing and fails with 0x94674f71.
  worker.removeTrackingCallback(3, c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0x94674f71u);
  EXPECT_EQ(c.e->message,
            "Assertion 'found_n >= 0 && found_j >= 0' failed (VideoWorker::removeCallback got wrong callback_id ), "
            "error code: 0x94674f71. wrap code: 0xdb0807db. sdk version: 3.26.0.");
  EXPECT_EQ(worker.addMatchFoundCallbackExt(kTrampoline, &data, c.out()), 5);
  // Id 5 exists but was added as a match-found callback, so removal through the tracking-lost list
  // fails while removal through the match-found list succeeds.
  worker.removeTrackingLostCallback(5, c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0x94674f71u);
  worker.removeMatchFoundCallback(5, c.out());
  EXPECT_FALSE(c.take());

  ScriptedEngine no_sti(nullptr);
  EXPECT_EQ(no_sti.addStiPersonOutdatedCallbackU(kTrampoline, &data, c.out()), -1);
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0x3118a89au);
  // The failed short-time registration took no id: the next one is still 1.
  EXPECT_EQ(no_sti.addTrackingLostCallbackU(kTrampoline, &data, c.out()), 1);

  std::vector<VideoWorker::CallbackEntry> list = {{kTrampoline, &data, 1}, {nullptr, nullptr, 2}, {kTrampoline, nullptr, 3}};
  std::vector<void*> callbacks;
  std::vector<void*> user_data;
  // Ids are dropped and callback and user-data pointers are split into parallel vectors in list
  // order, nulls kept.
  VideoWorker::splitCallbacks(list, callbacks, user_data);
  EXPECT_EQ(callbacks, (std::vector<void*>{const_cast<void*>(kTrampoline), nullptr, const_cast<void*>(kTrampoline)}));
  EXPECT_EQ(user_data, (std::vector<void*>{&data, nullptr, nullptr}));
}

TEST(VideoWorkerTest, ThreadErrorsComeBackOneAtATime) {
  ScriptedEngine worker;
  Caught c;
  // An error with code 0 takes the given code 0x1234 and gets the context as prefix; the second
  // keeps its own code 0x55; an std exception with empty what() leaves the context alone. Each
  // comes back with wrap code 0x2433fe99.
  worker.storeThreadError(nyx::utils::rassert::Error(0, "x"), 0x1234, "ctx: ");
  worker.storeThreadError(nyx::utils::rassert::Error(0x55, "y"), 0x1234, "ctx: ");
  worker.storeThreadStdException(std::runtime_error(""), 0x66, "only context");
  // One stored error is returned per call, oldest first; after three calls the queue is empty.
  worker.checkExceptions(c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0x1234u);
  EXPECT_EQ(c.e->message, "ctx: x wrap code: 0x2433fe99. sdk version: 3.26.0.");
  worker.checkExceptions(c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0x55u);
  worker.checkExceptions(c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->message, "only context wrap code: 0x2433fe99. sdk version: 3.26.0.");
  worker.checkExceptions(c.out());
  EXPECT_FALSE(c.take());
}

TEST(VideoWorkerTest, CallbackThreadRunsPostedCallsInOrderAndDropsResetStreams) {
  ScriptedEngine worker;
  std::mutex m;
  std::vector<int> ran;
  std::atomic<int> count{0};
  std::atomic<bool> started{false}, release{false};
  std::thread::id callback_thread;
  // Returns a closure that records v and the running thread's id under m.
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard<std::mutex> lock(m);
      ran.push_back(v);
      callback_thread = std::this_thread::get_id();
      ++count;
    };
  };
  // A first call holds the batch open while the queue is arranged.
  worker.postCall(0, 0, [&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record(0)();
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  worker.postCall(0, 1, record(1));
  worker.postCall(1, 1, record(2));
  // With dropStreamCallbacks(0, 5), the stream-0 calls tagged 1 and 4 are expected to be dropped,
  // while the one tagged 5, the stream-1 call and the already running call 0 still run.
  worker.postCall(0, 5, record(3));
  worker.postCall(0, 4, record(4));
  std::thread dropper([&] { worker.dropStreamCallbacks(0, 5); });
  // The running batch holds only the dispatch lock: a taken gate is the
  // dropper's, which now waits for the batch to end.
  for (;;) {
    if (!worker.gate().try_lock()) break;
    worker.gate().unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release = true;
  dropper.join();
  // Waits up to about five seconds for the three expected calls.
  for (int i = 0; i < 5000 && count.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 3}));
  // Posted calls run on a thread other than the one that posted them.
  EXPECT_NE(callback_thread, std::this_thread::get_id());
}

TEST(VideoWorkerTest, ReleasedFromInsideItsOwnCallback) {
  auto* worker = new ScriptedEngine;
  std::atomic<bool> done{false}, second_posted{false};
  // The release waits until the second call is posted: after it, the worker
  // is gone and no call may be posted to it any more.
  worker->postCall(0, 0, [worker, &done, &second_posted] {
    while (!second_posted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete worker;
    done = true;
  });
  // Posted before the release, this call must be discarded by the destructor running on the
  // callback thread.
  worker->postCall(0, 1, [] { ADD_FAILURE() << "a call after the release ran"; });
  second_posted = true;
  for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
  // Gives the callback thread time to show the discarded call does not run after the delete.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}
