// Releasing the engine while its callback thread delivers: a delivery that
// makes a template handle uses the engine's free recognizer, which must
// outlive every delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

}  // namespace
}  // namespace lumivex_test
