// Soak run of the video worker: N streams of synthetic 640 x 480 frames (a
// drawn face, one of two people, with per-frame noise; away for 10 frames of
// every 90, so tracks end and new ones start) through a worker built from the
// generated test distribution, matching on against a database of 1,000
// generated templates. Every second it prints the frames added and finished
// per second of each stream, the callbacks per second, the resident memory
// and the lengths of the processing and matching queues; then the totals.
//
//   video_worker_soak [--streams N] [--seconds S]    (defaults 4 and 30)
//
// Each stream is fed as fast as the worker takes it, with at most a few
// frames waiting for their tracking callback.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "lumivex/api_object.h"
#include "lumivex/struct_storage.h"
#include "lumivex/video_worker.h"
#include "recognition/cnn_recognizer.hpp"
#include "service/lumivex_service.hpp"
#include "support/test_paths.hpp"
#include "support/video_worker_distribution.hpp"
#include "utils/nyx_key_points.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace {

namespace vwdist = lumivex_test::vwdist;
using zorb::lumivex::korrinvideoworker::KorrinVideoWorker;

// The frame size is also passed to writeDistribution, so the distribution and the drawn frames
// have the same dimensions.
constexpr int kWidth = 640, kHeight = 480;
constexpr int kDatabaseSize = 1000;
// Each stream's frame vector holds these kFramesPerStream face frames at indices 0 to
// kFramesPerStream-1. The one frame without a face follows at index kFramesPerStream.
constexpr int kFramesPerStream = 16;  // pre-drawn frames with the face, played in a loop
// Of every kCycle frames of a stream the last kAway show no face: the track
// ends, is reported lost, and a new one starts when the face is back.
constexpr int kCycle = 90, kAway = 10;
// A feeder sends its next frame only while added minus finished for its stream is below this, so
// at most kWindow frames per stream are in flight.
constexpr int kWindow = 6;            // frames of a stream waiting for their tracking callback

// Counters are shared by the feeder threads, the worker's callbacks and the reporting loop in
// main. added and finished hold one atomic per stream. They are sized once in the constructor and
// never resized, because std::atomic can be neither copied nor moved.
struct Counters {
  explicit Counters(int streams) : added(streams), finished(streams) {}
  std::vector<std::atomic<std::int64_t>> added, finished;
  std::atomic<std::int64_t> callbacks{0};
  std::atomic<std::int64_t> templates{0}, matches{0}, lost{0};
  // finished is incremented while holding m, and the feeders test their window under m. A notify
  // therefore can't fall between a feeder's test and its wait.
  std::mutex m;
  std::condition_variable finished_changed;
};

using AppCallback = void (*)(void* data, void* user_data);

// Reads an int64 field from the struct storage that the worker passes to a callback. Any exception
// handle is released without being checked, so a failed read just returns whatever the getter
// returned.
std::int64_t intField(void* data, int field) {
  HApiException e = nullptr;
  const std::int64_t v = LUMIVEX_OBJ(StructStorage_get_int64)(static_cast<HStructStorage>(data), field, &e);
  LUMIVEX_OBJ(apiObject_destructor)(e);
  return v;
}
// Reads a pointer field the same way as intField, also releasing the exception handle without
// checking it.
void* pointerField(void* data, int field) {
  HApiException e = nullptr;
  void* v = LUMIVEX_OBJ(StructStorage_get_pointer)(static_cast<HStructStorage>(data), field, &e);
  LUMIVEX_OBJ(apiObject_destructor)(e);
  return v;
}

// Each sample object that the tracking callback carries is destroyed here. The frame then counts
// as finished for its stream. at() throws if the stream id is not below the stream count given to
// Counters.
void onTracking(void* data, void* user) {
  auto& c = *static_cast<Counters*>(user);
  const std::int64_t n = intField(data, LUMIVEX_VW_TRACKING_SAMPLES_COUNT);
  void** samples = static_cast<void**>(pointerField(data, LUMIVEX_VW_TRACKING_SAMPLES));
  for (std::int64_t i = 0; i < n; ++i) LUMIVEX_OBJ(apiObject_destructor)(samples[i]);
  const auto stream = static_cast<std::size_t>(intField(data, LUMIVEX_VW_TRACKING_STREAM_ID));
  ++c.callbacks;
  {
    std::lock_guard<std::mutex> lock(c.m);
    ++c.finished.at(stream);
  }
  // Notifying after the lock is released wakes any feeder of this stream that waits for room in
  // its window.
  c.finished_changed.notify_all();
}
// Template created and match found: a sample and a template.
void releaseTemplateEvent(void* data, void* user) {
  // Both the template-created and match-found events carry a sample and a template object, and
  // this releases both.
  LUMIVEX_OBJ(apiObject_destructor)(pointerField(data, LUMIVEX_VW_TEMPLATE_SAMPLE));
  LUMIVEX_OBJ(apiObject_destructor)(pointerField(data, LUMIVEX_VW_TEMPLATE_TEMPLATE));
  ++static_cast<Counters*>(user)->callbacks;
}
void onTemplateCreated(void* data, void* user) {
  releaseTemplateEvent(data, user);
  ++static_cast<Counters*>(user)->templates;
}
void onMatchFound(void* data, void* user) {
  releaseTemplateEvent(data, user);
  ++static_cast<Counters*>(user)->matches;
}
void onLost(void* data, void* user) {
  // A lost-track event carries its own sample and template pointers, and both are destroyed here.
  LUMIVEX_OBJ(apiObject_destructor)(pointerField(data, LUMIVEX_VW_LOST_SAMPLE));
  LUMIVEX_OBJ(apiObject_destructor)(pointerField(data, LUMIVEX_VW_LOST_TEMPLATE));
  ++static_cast<Counters*>(user)->callbacks;
  ++static_cast<Counters*>(user)->lost;
}

// Calls callback i with user data i for i below n. With n equal to zero, nothing is called.
void callAll(void* data, std::uint64_t n, void* const* callbacks, void* const* user_data) {
  for (std::uint64_t i = 0; i < n; ++i) reinterpret_cast<AppCallback>(callbacks[i])(data, user_data[i]);
}
// The worker calls this with the callback lists registered for an event. The first two arguments
// are ignored. The f/u list is called first and then the f_u/u_u list; n_u is signed and is cast
// before use.
void trampoline(void*, void*, void* data, uint64_t n, void* const* f, void* const* u, int32_t n_u, void* const* f_u,
                void* const* u_u) {
  callAll(data, n, f, u);
  callAll(data, static_cast<std::uint64_t>(n_u), f_u, u_u);
}
// This works like trampoline for match-found events, which carry a third list (n_ext, f_ext,
// u_ext) that is called between the other two.
void matchTrampoline(void*, void*, void* data, uint64_t n, void* const* f, void* const* u, uint64_t n_ext,
                     void* const* f_ext, void* const* u_ext, int32_t n_u, void* const* f_u, void* const* u_u) {
  callAll(data, n, f, u);
  callAll(data, n_ext, f_ext, u_ext);
  callAll(data, static_cast<std::uint64_t>(n_u), f_u, u_u);
}
// The add...CallbackU calls take the callback as a void pointer, so the function pointer is cast
// here.
void* fn(AppCallback f) { return reinterpret_cast<void*>(f); }

// The second field of /proc/self/statm is the resident size in pages. For example, 51200 pages of
// 4096 bytes give 200.0 MB. If the file can't be read, resident stays 0 and the result is 0 MB.
double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// 1,000 templates of the distribution's recognizer, made from noise crops of
// different brightness.
std::vector<std::unique_ptr<zorb::lumivex::Template>> databaseTemplates(const std::string& recognizer_ini) {
  std::unique_ptr<zorb::lumivex::Recognizer> recognizer(
      zorb::lumivex::createRecognizer(recognizer_ini.c_str(), 0, nullptr, nullptr, false));
  std::vector<std::unique_ptr<zorb::lumivex::Template>> templates;
  // The seed is fixed, so each run builds the same database.
  cv::RNG rng(2024);
  // Every crop uses the same eye positions and face rectangle; only the noise and its mean differ.
  const nyx::fitter::NyxKeyPoints eyes = nyx::fitter::keyPointsFromTwoPoints({70, 80}, {140, 82});
  for (int i = 0; i < kDatabaseSize; ++i) {
    cv::Mat image(220, 220, CV_8UC1);
    // The mean rises with i, from 20 at i = 0 to 20 + 999*215/1000 = 234 at i = 999. Integer
    // division truncates 214.785 to 214.
    const int mean = 20 + (i * 215) / kDatabaseSize;
    // Normal noise with a standard deviation of 20 is saturated into 0..255 for this 8-bit image.
    rng.fill(image, cv::RNG::NORMAL, mean, 20);
    bool too_small = false;
    const zorb::lumivex::RawSample sample(imaget::makeImageFromMat(image, false, false), eyes,
                                          cv::RotatedRect({110, 110}, {120, 120}, 0), 0, 0, too_small,
                                          nyx::fitter::NyxKeyPoints(), 0, 0, 0, 1.f, 1.f);
    zorb::lumivex::apiException* e = nullptr;
    // The template returned by processing is owned by the vector. The first error exits the whole
    // program.
    templates.emplace_back(recognizer->processing(&sample, &e));
    if (e != nullptr) {
      std::fprintf(stderr, "template %d: %s\n", i, e->message.c_str());
      std::exit(1);
    }
  }
  return templates;
}

struct QueueLengths {
  std::size_t processing = 0, matching = 0;
};
// Reads the internal queue sizes of the engine, each under its own mutex. The two counts are
// therefore taken at slightly different moments. If the worker is not a KorrinVideoWorker, the
// dynamic_cast gives null and both counts stay 0.
QueueLengths queueLengths(KorrinVideoWorker* engine) {
  QueueLengths q;
  if (engine == nullptr) return q;
  {
    std::lock_guard<std::mutex> lock(engine->_processing_block.queue_mutex);
    q.processing = engine->_processing_block.processing_task.size();
  }
  {
    std::lock_guard<std::mutex> lock(engine->_matching_block.matching_queue_mutex);
    q.matching = engine->_matching_block.matching_queue.size();
  }
  return q;
}

// Returns exit status 2 for any bad argument.
int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--streams N] [--seconds S]   (N >= 1, default 4; S >= 1, default 30)\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 4, seconds = 30;
  // Each option needs a value that strtol consumes completely and that lies in 1..100000. An empty
  // value leaves end at its start, parses to 0 and is rejected. If an option is repeated, the last
  // value wins.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--streams" || arg == "--seconds") && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1 || value > 100000) return usage(argv[0]);
      (arg == "--streams" ? streams : seconds) = static_cast<int>(value);
    } else {
      return usage(argv[0]);
    }
  }
  // The stream count is further capped at 64, and this is checked after all arguments are parsed.
  if (streams > 64) return usage(argv[0]);

  const vwdist::Distribution dist =
      vwdist::writeDistribution(lumivex_test::makeTempDir() + "/video_worker_soak", kWidth, kHeight);
  // The fitter identity object lives until main returns, so it stays in place for the worker's
  // whole lifetime.
  const vwdist::ScopedFdaFitterIdentity identity(dist.fda_mini_hash);

  // Pre-drawn frames: stream s shows face s % 2 alone; the last one shows
  // no face.
  std::vector<std::vector<cv::Mat>> frames(static_cast<std::size_t>(streams));
  for (int s = 0; s < streams; ++s) {
    // Even streams show only face 0 and odd streams only face 1. Any entries beyond the two given
    // are false.
    const bool present[vwdist::kFacesCount] = {s % 2 == 0, s % 2 == 1};
    const bool none[vwdist::kFacesCount] = {false, false};
    for (int k = 0; k < kFramesPerStream; ++k)
      frames[static_cast<std::size_t>(s)].push_back(vwdist::drawFrame(kWidth, kHeight, k, s, present));
    frames[static_cast<std::size_t>(s)].push_back(vwdist::drawFrame(kWidth, kHeight, 0, s, none));
  }
  // Counters and the templates are declared before the worker, so both outlive it even without the
  // explicit reset at the end.
  const auto templates = databaseTemplates(dist.recognizer_ini);

  Counters counters(streams);
  zorb::lumivex::VideoWorkerArgs args{};
  // Tracking, template-created and lost events share trampoline. Match-found uses matchTrampoline
  // because of its extra callback list.
  args.tracking_callback = reinterpret_cast<const void*>(&trampoline);
  args.template_created_callback = reinterpret_cast<const void*>(&trampoline);
  args.match_found_callback = reinterpret_cast<const void*>(&matchTrampoline);
  args.tracking_lost_callback = reinterpret_cast<const void*>(&trampoline);
  args.sti_person_outdated_callback = nullptr;
  args.video_worker_ini_file = dist.video_worker_ini.c_str();
  args.video_worker_overrides = {0, nullptr, nullptr};
  args.recognizer_ini_file = dist.recognizer_ini.c_str();
  args.recognizer_overrides = {0, nullptr, nullptr};
  args.streams_count = streams;
  args.processing_threads_count = 2;
  args.matching_threads_count = 1;
  args.age_gender_threads_count = 1;
  args.emotions_threads_count = 1;

  std::unique_ptr<zorb::lumivex::VideoWorker> worker;
  try {
    worker.reset(zorb::lumivex::VideoWorker::create(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "video worker not created: %s\n", e.what());
    return 1;
  }
  auto* engine = dynamic_cast<KorrinVideoWorker*>(worker.get());
  zorb::lumivex::apiException* error = nullptr;
  // error is shared by several calls and checked only once after them. check reports whatever
  // message was left in it and exits.
  const auto check = [&](const char* what) {
    if (error == nullptr) return;
    std::fprintf(stderr, "%s: %s\n", what, error->message.c_str());
    std::exit(1);
  };
  worker->setThisVW(&counters, &error);
  worker->addTrackingCallbackU(fn(&onTracking), &counters, &error);
  worker->addTemplateCreatedCallbackU(fn(&onTemplateCreated), &counters, &error);
  worker->addMatchFoundCallbackU(fn(&onMatchFound), &counters, &error);
  worker->addTrackingLostCallbackU(fn(&onLost), &counters, &error);
  check("callbacks");
  {
    std::vector<std::uint64_t> element_ids, person_ids;
    std::vector<const zorb::lumivex::TemplateImpl*> list;
    std::vector<float> thresholds;
    // Element id and person id are both i, and every entry gets the same threshold of 0.001.
    for (int i = 0; i < kDatabaseSize; ++i) {
      element_ids.push_back(static_cast<std::uint64_t>(i));
      person_ids.push_back(static_cast<std::uint64_t>(i));
      list.push_back(templates[static_cast<std::size_t>(i)].get());
      thresholds.push_back(0.001f);
    }
    worker->setDatabase(0, kDatabaseSize, element_ids.data(), person_ids.data(), list.data(), thresholds.data(),
                        &error);
    check("setDatabase");
  }

  std::printf("video worker soak: %d streams of %d x %d frames for %d s, database of %d templates\n", streams, kWidth,
              kHeight, seconds, kDatabaseSize);
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  for (int s = 0; s < streams; ++s) {
    // s is captured by value and everything else by reference, so these threads must be joined
    // before main's locals go away.
    feeders.emplace_back([&, s] {
      const auto i = static_cast<std::size_t>(s);
      zorb::lumivex::apiException* e = nullptr;
      for (std::int64_t k = 0; !stop.load(); ++k) {
        {
          std::unique_lock<std::mutex> lock(counters.m);
          // The 100 ms timeout lets a feeder see stop even without a notification. The predicate
          // ends the wait early once its stream has room in the window.
          counters.finished_changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
            return stop.load() || counters.added[i].load() - counters.finished[i].load() < kWindow;
          });
          if (stop.load()) break;
          // If the wait timed out with the window still full, no frame is sent in this turn.
          if (counters.added[i].load() - counters.finished[i].load() >= kWindow) continue;
        }
        // With kCycle 90 and kAway 10, turns k = 80..89 of each cycle send the faceless frame at
        // index kFramesPerStream.
        const bool away = k % kCycle >= kCycle - kAway;
        const cv::Mat& frame = frames[i][static_cast<std::size_t>(away ? kFramesPerStream : k % kFramesPerStream)];
        // added is counted before the call, so the frame is already in the window if its tracking
        // callback runs before addVideoFrame returns.
        ++counters.added[i];
        worker->addVideoFrame(frame.data, frame.cols, frame.rows, 2, false, 0, 0, 0, 0, s, ~0ull, &e);
        // An error from addVideoFrame is printed and freed, and the stream goes on feeding.
        if (e != nullptr) {
          std::fprintf(stderr, "stream %d: %s\n", s, e->message.c_str());
          delete e;
          e = nullptr;
        }
      }
    });
  }

  // These hold the totals from the previous second, so each printed figure is a one-second
  // difference.
  std::vector<std::int64_t> last_added(static_cast<std::size_t>(streams), 0),
      last_finished(static_cast<std::size_t>(streams), 0);
  std::int64_t last_callbacks = 0;
  double rss_at_10 = 0, rss_end = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int second = 1; second <= seconds; ++second) {
    // Sleeping until start plus a whole number of seconds keeps the reports on a fixed grid
    // instead of adding up loop overhead.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    std::string added = "added/s", finished = "finished/s";
    for (int s = 0; s < streams; ++s) {
      const auto i = static_cast<std::size_t>(s);
      const std::int64_t a = counters.added[i].load(), f = counters.finished[i].load();
      added += " " + std::to_string(a - last_added[i]);
      finished += " " + std::to_string(f - last_finished[i]);
      last_added[i] = a;
      last_finished[i] = f;
    }
    const std::int64_t callbacks = counters.callbacks.load();
    const QueueLengths q = queueLengths(engine);
    rss_end = residentMegabytes();
    // The resident size at 10 s serves as the baseline for the growth figure. Runs shorter than 10
    // s leave it at 0.
    if (second == 10) rss_at_10 = rss_end;
    std::printf("%4d s  %s  %s  callbacks/s %lld  rss %.1f MB  processing queue %zu  matching queue %zu\n", second,
                added.c_str(), finished.c_str(), static_cast<long long>(callbacks - last_callbacks), rss_end,
                q.processing, q.matching);
    std::fflush(stdout);
    last_callbacks = callbacks;
  }
  // Setting stop and then notifying wakes feeders that are waiting on a full window, so the joins
  // don't wait out the 100 ms timeout.
  stop.store(true);
  counters.finished_changed.notify_all();
  for (std::thread& t : feeders) t.join();
  // The elapsed time is measured after the joins, so per-second totals are divided by slightly
  // more than seconds.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("totals over %.1f s:\n", elapsed);
  for (int s = 0; s < streams; ++s) {
    const auto i = static_cast<std::size_t>(s);
    std::printf("  stream %d: %lld frames added, %lld finished, %.1f frames/s\n", s,
                static_cast<long long>(counters.added[i].load()), static_cast<long long>(counters.finished[i].load()),
                static_cast<double>(counters.finished[i].load()) / elapsed);
  }
  std::printf("  callbacks: %lld (%.1f/s); templates created %lld, matches found %lld, tracks lost %lld\n",
              static_cast<long long>(counters.callbacks.load()),
              static_cast<double>(counters.callbacks.load()) / elapsed,
              static_cast<long long>(counters.templates.load()), static_cast<long long>(counters.matches.load()),
              static_cast<long long>(counters.lost.load()));
  // The growth is relative to the 10 s figure. For example, 200.0 MB at 10 s and 203.0 MB at the
  // end print +1.50 %.
  if (rss_at_10 > 0)
    std::printf("  resident memory: %.1f MB at 10 s, %.1f MB at the end (%+.2f %%)\n", rss_at_10, rss_end,
                100.0 * (rss_end - rss_at_10) / rss_at_10);
  else
    std::printf("  resident memory: %.1f MB at the end\n", rss_end);

  // Any failed check before this point has exited, so error is null here unless checkExceptions
  // sets it with an error from a worker thread.
  worker->checkExceptions(&error);
  int status = 0;
  if (error != nullptr) {
    std::fprintf(stderr, "worker thread error: %s\n", error->message.c_str());
    delete error;
    status = 1;
  }
  // The worker is destroyed here, while the counters that its callbacks use are still alive.
  worker.reset();
  return status;
}
