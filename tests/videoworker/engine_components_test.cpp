#include "videoworker/engine_components.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/error_capture.hpp"

using namespace zorb::lumivex;
using namespace zorb::lumivex::korrinvideoworker;

namespace {

int destroyed = 0;

// A 2D liveness estimator of another kind (several frames, say).
struct OtherKind : Liveness2DEstimatorImpl {
  ~OtherKind() override { ++destroyed; }
  void estimateLiveness(const apiObject*, std::int32_t*, float*, apiException**) override {}
};

struct SingleFrame : Liveness2DEstimator {
  ~SingleFrame() override { ++destroyed; }
  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject*) override { return {1, 1.f}; }
};

TEST(EngineComponentsTest, OnlyASingleFrameLivenessEstimatorIsKept) {
  destroyed = 0;
  EXPECT_EQ(lumivex_test::messageOf([] { keepLiveness2DEstimator(new OtherKind); }),
            "Error 'error creating VideoWorker: liveness_2d_config names an estimator of another kind', error code: "
            "0x5b2e9c31.");
  EXPECT_EQ(destroyed, 1);
  auto* made = new SingleFrame;
  std::shared_ptr<Liveness2DEstimator> kept = keepLiveness2DEstimator(made);
  EXPECT_EQ(kept.get(), made);
  kept.reset();
  EXPECT_EQ(destroyed, 2);
}

TEST(EngineComponentsTest, FactoryFailuresPassThrough) {
  std::unique_ptr<EngineComponents> components = makeEngineComponents();
  const std::string missing = "/nonexistent/vw_components/x.xml";
  const PrefixedOverrides none;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"age-gender", [&] { components->createAgeGenderEstimator(missing); }},
      {"emotions", [&] { components->createEmotionsEstimator(missing); }},
      {"recognizer", [&] { components->createRecognizer(missing, ConfigOverrides{0, nullptr, nullptr}, false); }},
      {"2d liveness", [&] { components->createLiveness2DEstimator(missing, none); }},
      {"depth liveness", [&] { components->createDepthLivenessEstimator(missing, none); }},
      {"infrared liveness", [&] { components->createIRLivenessEstimator(missing, none); }},
      {"active liveness", [&] { components->readActiveLivenessConfig(missing, none); }},
  };
  for (const auto& c : calls) EXPECT_NE(lumivex_test::codeOf(c.second), 0xffffffffu) << c.first;
}

}  // namespace
