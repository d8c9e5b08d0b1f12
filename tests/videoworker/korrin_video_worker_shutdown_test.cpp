// Releasing the engine while its callback thread delivers: a delivery that
// makes a template handle uses the engine's free recognizer, which must
// outlive every delivery; a callback that sets the database meanwhile starts
// no thread behind the release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine_fixture.hpp"
#include "fake_engine_components.hpp"

namespace lumivex_test {
namespace {

std::atomic<bool> cloning{false};
std::atomic<bool> released_while_cloning{false};

// Its template copies take a while; it notes being released meanwhile.
class SlowCloningRecognizer : public fake_components::VectorRecognizer {
 public:
  ~SlowCloningRecognizer() override {
    if (cloning.load()) released_while_cloning.store(true);
  }
  zorb::lumivex::Template* cloneTemplate(const zorb::lumivex::Template* t) override {
    cloning.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    zorb::lumivex::Template* copy = VectorRecognizer::cloneTemplate(t);
    cloning.store(false);
    return copy;
  }
};

void lostTrampoline(void*, void*, void*, std::uint64_t, void* const*, void* const*, std::int32_t, void* const*,
                    void* const*) {}
void appCallback() {}

TEST(KorrinVideoWorkerShutdown, TheFreeRecognizerOutlivesADeliveryRunningAtRelease) {
  EngineSettings settings = engineTestSettings(1);
  settings.processing_threads_count = 1;
  VideoWorker::EngineArgs args = engineTestArgs();
  args.tracking_lost_callback = reinterpret_cast<const void*>(&lostTrampoline);
  auto engine = std::make_unique<KorrinVideoWorker>(args, settings, KorrinVideoWorker::MembersOnly{});
  engine->_free_recognizer = std::make_shared<SlowCloningRecognizer>();
  int this_vw = 0;
  zorb::lumivex::apiException* error = nullptr;
  engine->setThisVW(&this_vw, &error);
  engine->addTrackingLostCallbackU(reinterpret_cast<void*>(&appCallback), nullptr, &error);
  ASSERT_EQ(error, nullptr);

  VideoWorker::TrackingCallbackLostSampleData lost;
  lost.track_id = 1;
  lost.best_quality_template = std::make_shared<fake_components::VectorTemplate>(
      "fake_method", std::vector<float>{1.f, 2.f, 3.f});
  engine->postTrackingLostCallback(0, 0, lost);
  while (!cloning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine.reset();
  EXPECT_FALSE(released_while_cloning.load());
}

std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(KorrinVideoWorkerShutdown, ACallbackSettingTheDatabaseDuringTheReleaseIsRefusedAndLeavesNoThread) {
  // A thread started and joined first: a runtime that starts a helper thread
  // with the process's first thread (the thread sanitizer's) has done so.
  std::thread([] {}).join();
  const std::size_t threads_before = threadCount();
  EngineSettings settings = engineTestSettings(1);
  settings.matching_threads_count = 1;
  std::unique_ptr<KorrinVideoWorker> engine = makeMembersOnlyEngine(settings);
  VideoWorker& worker = *engine;
  std::atomic<int> accepted{0};
  std::uint32_t refused_code = 0;
  std::string refused_message;
  // The application's callback: it sets an empty database again and again
  // until the worker refuses, which it does once the release has begun.
  engine->postCall(0, 0, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      zorb::lumivex::apiException* error = nullptr;
      worker.setDatabase(0, 0, nullptr, nullptr, nullptr, nullptr, &error);
      if (error != nullptr) {
        refused_code = error->code;
        refused_message = error->message;
        delete error;
        return;
      }
      ++accepted;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(waitUntil([&] { return accepted.load() > 0; }));
  engine.reset();
  EXPECT_EQ(refused_code, 0x5e7d2c91u);
  EXPECT_EQ(refused_message,
            "Assertion '!releasing' failed (VideoWorker::setDatabase called while the video worker is being released "
            "), error code: 0x5e7d2c91. wrap code: 0xbf634cad. sdk version: 3.26.0.");
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threads_before; }))
      << threadCount() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace lumivex_test
