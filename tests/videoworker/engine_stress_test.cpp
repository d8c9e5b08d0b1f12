// The whole engine over stand-in components under concurrent control calls,
// for both tracker types: two streams are fed frames while other threads
// reset the streams and their trackers, replace the database, change
// search_k and toggle processing and the estimators. Nothing may deadlock,
// and once the calls stop and the faces leave the frames, every tracked face
// must end with a tracking-lost report: the counts of template processing and
// pending matching of every face come back to 0 on every path (tasks
// dropped, trimmed, purged after a reset, failed, matched).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine_fixture.hpp"
#include "fake_engine_components.hpp"
#include "lumivex/video_worker.h"
#include "sample/struct_storage.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::korrinvideoworker::TrackedFace;
using zorb::lumivex::korrinvideoworker::TrackerPackFDATracker;

// What the callback thread saw, shared with the test through `this_vw`.
struct Seen {
  // Guards both fields below, which callback threads write and the test reads.
  std::mutex mutex;
  // -1 until a tracking callback arrives for that stream; only the two streams the test creates
  // are kept.
  std::int64_t last_tracked_frame[2] = {-1, -1};
  // A set, so repeated reports for the same track collapse into one entry.
  std::set<std::pair<std::int64_t, std::int64_t>> lost;  // stream id, track id
};

void trackingTrampoline(void*, void* this_vw, void* data, std::uint64_t, void* const*, void* const*, std::int32_t,
                        void* const*, void* const*) {
  Seen& seen = *static_cast<Seen*>(this_vw);
  const auto& storage = *static_cast<zorb::lumivex::StructStorage*>(data);
  const std::int64_t stream = storage.get_int64(LUMIVEX_VW_TRACKING_STREAM_ID);
  const std::int64_t frame = storage.get_int64(LUMIVEX_VW_TRACKING_FRAME_ID);
  std::lock_guard<std::mutex> lock(seen.mutex);
  // Keeps the highest frame seen; out-of-order callbacks never lower it.
  if (stream >= 0 && stream < 2 && frame > seen.last_tracked_frame[stream]) seen.last_tracked_frame[stream] = frame;
}

void trackingLostTrampoline(void*, void* this_vw, void* data, std::uint64_t, void* const*, void* const*,
                            std::int32_t, void* const*, void* const*) {
  Seen& seen = *static_cast<Seen*>(this_vw);
  const auto& storage = *static_cast<zorb::lumivex::StructStorage*>(data);
  std::lock_guard<std::mutex> lock(seen.mutex);
  seen.lost.emplace(storage.get_int64(LUMIVEX_VW_LOST_STREAM_ID), storage.get_int64(LUMIVEX_VW_LOST_TRACK_ID));
}

// No-op callbacks that still fill every callback slot.
void otherTrampoline(void*, void*, void*, std::uint64_t, void* const*, void* const*, std::int32_t, void* const*,
                     void* const*) {}
void matchFoundTrampoline(void*, void*, void*, std::uint64_t, void* const*, void* const*, std::uint64_t,
                          void* const*, void* const*, std::int32_t, void* const*, void* const*) {}
void stiTrampoline(void*, void*, void*, std::int32_t, void* const*, void* const*) {}
void appCallback() {}

// Turns a function pointer into the const void* that EngineArgs stores.
template <class F>
const void* fp(F f) {
  return reinterpret_cast<const void*>(f);
}

// Gathers the apiException pointer that engine calls receive through out(). take moves it into a
// unique_ptr and resets raw, so each check starts from null, and an empty result means no error.
struct Caught {
  zorb::lumivex::apiException* raw = nullptr;
  zorb::lumivex::apiException** out() { return &raw; }
  std::unique_ptr<zorb::lumivex::apiException> take() {
    std::unique_ptr<zorb::lumivex::apiException> e(raw);
    raw = nullptr;
    return e;
  }
};

// The stand-in fitter whose faces stop being visible once `gone` is set:
// every track fails the trackers' visibility check from then on.
class VanishingFitter : public fake_components::PlacingFitter {
 public:
  cv::Ptr<nyx::fitter::IShape> fitWithPrior(imaget::ImagePtr image, cv::RotatedRect rect,
                                            nyx::fitter::NyxKeyPoints key_points,
                                            const nyx::fitter::Pose& pose) override {
    // Places the shape as the base fitter does; before gone is set, the result is returned as is.
    const cv::Ptr<nyx::fitter::IShape> placed = PlacingFitter::fitWithPrior(image, rect, key_points, pose);
    if (!gone.load()) return placed;
    // Once gone is set, rebuilds the shape with every field copied except the last, which is set
    // to 0; dynamic_cast throws if the placed shape is not a Shape.
    const auto& shape = dynamic_cast<const Shape&>(*placed);
    return cv::makePtr<Shape>(shape.getRect(), shape.getPoints(), shape.getPose(), shape.pointsVisibility(),
                              shape.topDirection(), shape.frontDirection(), shape.fitterId(), 0.f);
  }
  std::atomic<bool> gone{false};
};

// The scripted detector that also confirms faces ("facetracker" packs ask),
// until `gone` is set.
class ConfirmingDetector : public fake_components::ScriptedDetector {
 public:
  bool checkFace(const imaget::ImagePtr&, const cv::Point2f&, const cv::Point2f&,
                 const nyx::LbfDetectorParams&) override {
    // Confirms every face until gone is set, then refuses them all.
    return !gone.load();
  }
  std::atomic<bool> gone{false};
};

// The shared stand-ins with the vanishing fitter and the confirming detector.
struct StressComponents : FakeEngineComponents {
  // Runs the base loader, then makes the confirming detector the one the components hold and
  // return; run later locks components.detector, and that is this object.
  fake_components::CachedDetector loadDetector(const std::string& path) override {
    FakeEngineComponents::loadDetector(path);
    detector = confirming;
    return {std::make_shared<int>(0), confirming};
  }
  cv::Ptr<ConfirmingDetector> confirming = cv::makePtr<ConfirmingDetector>();
  // Same for the fitter: the base call runs, then the vanishing fitter becomes components.fitter
  // and is returned.
  cv::Ptr<nyx::fitter::IFitter> createFitter(const EngineSettings& settings) override {
    FakeEngineComponents::createFitter(settings);
    return fitter = vanishing;
  }
  cv::Ptr<VanishingFitter> vanishing = cv::makePtr<VanishingFitter>();
};

class EngineStress : public ::testing::Test {
 protected:
  // Unsets the debug variable so no creation block is written; share/fq.bin backs the
  // face_quality_model key of the base file.
  void SetUp() override {
    unsetenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
    char pattern[] = "/tmp/vw_stress_XXXXXX";
    dir = mkdtemp(pattern);
    mkdir((dir + "/share").c_str(), 0700);
    std::ofstream(dir + "/share/fq.bin") << "model";
  }
  void TearDown() override {
    std::remove((dir + "/share/fq.bin").c_str());
    std::remove((dir + "/vw.xml").c_str());
    rmdir((dir + "/share").c_str());
    rmdir(dir.c_str());
  }

  // Both tracker types share the base keys plus estimator configs. The facetracker branch adds
  // exactly one fitter file (fda_file), a detector file and sizes, which its read needs.
  std::unique_ptr<KorrinVideoWorker> build(FakeEngineComponents& components, bool facetracker) {
    EngineFileKeys keys = engineFileKeys();
    keys["max_tracking_face_size"] = "10000";
    keys["weak_tracks_in_tracking_callback"] = "1";
    keys["search_k"] = "2";
    keys["max_frames_queue_size"] = "5";
    // Small queues, so that trimming drops tasks and templates.
    keys["processing_queue_size_limit"] = "2";
    keys["matching_queue_size_limit"] = "2";
    keys["age_gender_estimator_config"] = "\"ag.xml\"";
    keys["emotions_estimator_config"] = "\"em.xml\"";
    if (facetracker) {
      keys["tracker_type"] = "\"facetracker\"";
      keys["fda_file"] = "\"share/fda.bin\"";
      keys["lbf_detector_file"] = "\"share/lbf.xml\"";
      keys["min_size"] = "20";
      keys["max_size"] = "400";
      keys["min_neighbors"] = "2";
      keys["min_detection_period"] = "0.01";
      keys["move_detection_threshold"] = "5";
      keys["max_detection_period"] = "0.05";
      keys["max_occlusion_count_wait"] = "2";
      keys["max_occlusion_time_wait"] = "0.2";
    }
    writeEngineFile(dir + "/vw.xml", keys);
    storage.open(dir + "/vw.xml", cv::FileStorage::READ);
    config = std::make_unique<nyx::utils::OverridableConfig>(&storage);
    VideoWorker::EngineArgs args{};
    args.tracking_callback = fp(&trackingTrampoline);
    args.template_created_callback = fp(&otherTrampoline);
    args.match_found_callback = fp(&matchFoundTrampoline);
    args.tracking_lost_callback = fp(&trackingLostTrampoline);
    args.sti_person_outdated_callback = fp(&stiTrampoline);
    // The engine gets the config's address, so the fixture member must outlive the engine; run
    // resets the engine before returning.
    args.config = config.get();
    args.recognizer_ini_file = "rec.xml";
    args.sdk_path = dir + "/";
    args.streams_count = 2;
    // Two processing threads, one matching thread and one thread for each estimator, so every
    // queue has a consumer for the control calls to race with.
    args.processing_threads_count = 2;
    args.matching_threads_count = 1;
    args.age_gender_threads_count = 1;
    args.emotions_threads_count = 1;
    return std::make_unique<KorrinVideoWorker>(args, components);
  }

  std::string dir;
  cv::FileStorage storage;
  std::unique_ptr<nyx::utils::OverridableConfig> config;
  // The whole run for one tracker type.
  void run(bool facetracker);
};

void EngineStress::run(bool facetracker) {
  StressComponents components;
  // A typed handle, so gone can be set after the faces have been tracked.
  const cv::Ptr<VanishingFitter> fitter = components.vanishing;
  components.fitter = fitter;
  // Four faces, one in each quarter of the frame.
  components.fda_faces = {fake_components::fdaFace(0.25f, 0.3f, 0.2f), fake_components::fdaFace(0.75f, 0.3f, 0.2f),
                          fake_components::fdaFace(0.25f, 0.7f, 0.2f), fake_components::fdaFace(0.75f, 0.7f, 0.2f)};
  std::unique_ptr<KorrinVideoWorker> engine = build(components, facetracker);
  if (facetracker) {
    // The detector's face list is changed under its own mutex, the same way the faces are cleared
    // later.
    std::lock_guard<std::mutex> lock(components.detector->mutex);
    components.detector->faces = {nyx::detector::DetectedFace(cv::Rect(40, 40, 80, 80)),
                                  nyx::detector::DetectedFace(cv::Rect(200, 120, 80, 80))};
  }
  Seen seen;
  Caught c;
  // Set before the callbacks are added, so every callback gets &seen as this_vw.
  engine->setThisVW(&seen, c.out());
  ASSERT_FALSE(c.take());
  void* const app = reinterpret_cast<void*>(&appCallback);
  engine->addTrackingCallbackU(app, nullptr, c.out());
  engine->addTrackingLostCallbackU(app, nullptr, c.out());
  engine->addTemplateCreatedCallbackU(app, nullptr, c.out());
  engine->addMatchFoundCallbackU(app, nullptr, c.out());
  ASSERT_FALSE(c.take());

  cv::Mat frame(240, 320, CV_8UC3);
  cv::randu(frame, 0, 255);
  cv::GaussianBlur(frame, frame, cv::Size(0, 0), 2.0);
  // A blurred random frame, shared by every feed on both streams.
  const imaget::ImagePtr image = imaget::makeImageFromMat(frame, false, false);

  // One database element near the frames' faces (found), one far away.
  const fake_components::VectorTemplate far("fake_method", {1000.f, 1000.f, 1000.f});
  const cv::Scalar mean = cv::mean(frame);
  // The close template is the frame's mean colour. With thresholds 1000 and 1, only it is meant to
  // match; the arrays are parallel by index.
  const fake_components::VectorTemplate close(
      "fake_method", {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2])});
  const zorb::lumivex::TemplateImpl* templates[] = {&close, &far};
  const std::uint64_t element_ids[] = {1, 2};
  const std::uint64_t person_ids[] = {10, 20};
  const float thresholds[] = {1000.f, 1.f};

  std::atomic<bool> stop{false};
  std::uint64_t timestamps[2] = {0, 0};
  // Continues each stream's timestamps from where its feeder thread stopped, 40000 per frame, so
  // timestamps keep rising. Returns the id that last_fed records.
  auto feed = [&](int s) {
    timestamps[s] += 40000;
    return engine->addVideoFrame(image, s, timestamps[s]);
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    // One feeder per stream, one frame about every 2 ms; each writes its final timestamp before
    // the join.
    threads.emplace_back([&, s] {
      std::uint64_t t = 0;
      while (!stop.load()) {
        t += 40000;
        engine->addVideoFrame(image, s, t);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      timestamps[s] = t;
    });
  }
  threads.emplace_back([&] {
    // A fixed seed repeats the choice sequence, though not the timing. Modes run from 1 to 6 and
    // search_k from 1 to 3; the database alternates between two elements and an empty set.
    std::mt19937 rng(7);
    while (!stop.load()) {
      const int s = static_cast<int>(rng() % 2);
      switch (rng() % 6) {
        case 0: engine->resetStream(s); break;
        case 1: engine->resetTrackerOnStream(s); break;
        case 2: engine->toggleProcessing(s, 1 + static_cast<int>(rng() % 6)); break;
        case 3: engine->setParameter("search_k", 1 + rng() % 3); break;
        case 4: engine->setDatabase(0, 2, element_ids, person_ids, templates, thresholds); break;
        default: engine->setDatabase(1, 0, nullptr, nullptr, nullptr, nullptr); break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
    }
  });
  threads.emplace_back([&] {
    // Another caller of the same operations, so that they also meet each other.
    while (!stop.load()) {
      engine->setDatabase(0, 2, element_ids, person_ids, templates, thresholds);
      engine->resetStream(1);
      engine->resetTrackerOnStream(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  // About 1.5 s of contention; then stop and join every thread before the end phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop.store(true);
  for (std::thread& t : threads) t.join();

  // Processing and both estimators back on; the database with a match.
  for (int s = 0; s < 2; ++s)
    for (int mode : {1, 3, 5}) engine->toggleProcessing(s, mode);
  engine->setDatabase(0, 2, element_ids, person_ids, templates, thresholds);

  auto finished_up_to = [&](int s) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.last_tracked_frame[s];
  };
  // Reads the engine's per-stream track list under that stream's mutex.
  auto tracked = [&](int s) {
    std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[s]);
    return engine->_tracking_block.stream_tracked_faces[s].size();
  };
  // Faces on both streams, then they leave the frames.
  for (int i = 0; tracked(0) == 0 || tracked(1) == 0; ++i) {
    // 5000 rounds of at least 4 ms cap each wait at about 20 s, turning a hang into a failure.
    ASSERT_LT(i, 5000) << "no faces tracked";
    for (int s = 0; s < 2; ++s) feed(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  // From here the fitter makes every face fail the visibility check and the detector confirms
  // none; the facetracker detector also finds none.
  fitter->gone.store(true);
  components.confirming->gone.store(true);
  if (facetracker) {
    std::lock_guard<std::mutex> lock(components.detector->mutex);
    components.detector->faces.clear();
  }

  // The faces tracked now must all end.
  std::vector<std::pair<int, std::shared_ptr<TrackedFace>>> faces;
  for (int s = 0; s < 2; ++s) {
    std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[s]);
    for (const auto& face : engine->_tracking_block.stream_tracked_faces[s]) faces.emplace_back(s, face);
  }
  ASSERT_FALSE(faces.empty());
  auto remaining = [&] {
    std::size_t n = 0;
    for (int s = 0; s < 2; ++s) {
      std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[s]);
      n += engine->_tracking_block.stream_tracked_faces[s].size();
    }
    return n;
  };
  std::int32_t last_fed[2] = {-1, -1};
  // Frames drive the trackers, so faces can only end while frames keep being fed.
  for (int i = 0; remaining() > 0; ++i) {
    ASSERT_LT(i, 5000) << remaining() << " faces never end";
    for (int s = 0; s < 2; ++s) last_fed[s] = feed(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  // Every face ended at the finishing of a frame fed so far; its report runs
  // before the tracking callback of any later frame.
  for (int i = 0; finished_up_to(0) <= last_fed[0] || finished_up_to(1) <= last_fed[1]; ++i) {
    ASSERT_LT(i, 5000) << "no later frame finished";
    for (int s = 0; s < 2; ++s) feed(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    for (const auto& sf : faces) {
      // Both counters must be back at 0 whatever path each task took during the stress phase.
      EXPECT_EQ(sf.second->in_template_processing.load(), 0) << sf.second->track_id;
      EXPECT_EQ(sf.second->pending_matching_count.load(), 0) << sf.second->track_id;
      EXPECT_TRUE(seen.lost.count({sf.first, sf.second->track_id}))
          << "no tracking-lost report of track " << sf.second->track_id << " of stream " << sf.first;
    }
  }
  // The worker threads met no failure.
  engine->checkExceptions(c.out());
  const std::unique_ptr<zorb::lumivex::apiException> error = c.take();
  EXPECT_FALSE(error) << (error ? error->message : std::string());
  // Destroys the engine while seen, declared after it, is still alive; otherwise seen would be
  // destroyed first while engine threads might still call into it.
  engine.reset();
}

// The whole run with the fdatracker keys.
TEST_F(EngineStress, ControlCallsAgainstRunningFdaTrackerStreamsNeitherDeadlockNorKeepFacesFromEnding) {
  run(false);
}

// The whole run with the facetracker keys, which adds detector confirmation.
TEST_F(EngineStress, ControlCallsAgainstRunningFaceTrackerStreamsNeitherDeadlockNorKeepFacesFromEnding) {
  run(true);
}

}  // namespace
}  // namespace lumivex_test
