/*
 * Runs the emotions block on constant float images through the est_emotions network and checks the
 * softmax it writes for each face. Entries follow the label order of m::emotionClasses. A request
 * with no objects gets one face object made for it. A request that already has faces gets entries
 * on each face, and the faces keep their other fields. A refused network output must throw its
 * coded message and leave the request with no "objects" key.
 */
#include "modules/estimation/emotions_estimation_module.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "modules/estimation_test_util.hpp"
#include "modules/unit_registries.hpp"
#include "support/error_capture.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::config;
using estimation_test::floatRequest;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// The est_emotions network gives the logit 2 v - 1 to "HAPPY" and 0 to the rest.
void expectEmotions(const Context& face, double happy, double other) {
  const Context& emotions = face["emotions"];
  // Each face gets seven entries, one per label. Index 3 is the HAPPY slot that gets the happy
  // confidence, and 5e-7 allows for the six-decimal expected values.
  ASSERT_EQ(emotions.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const Context& entry = emotions[static_cast<std::int64_t>(i)];
    EXPECT_EQ(entry["emotion"].get<std::string>(), m::emotionClasses[i]);
    EXPECT_NEAR(entry["confidence"].get<double>(), i == 3 ? happy : other, 5e-7) << i;
  }
}

TEST(EmotionsEstimationModule, SoftmaxOfTheLogitsInLabelOrder) {
  m::EmotionsEstimationModule block(config("est_emotions"));
  Context r = floatRequest(1.5f);  // logits 0, 0, 0, 2, 0, 0, 0
  block.process(r);
  ASSERT_EQ(r["objects"].size(), 1u);
  EXPECT_EQ(r["objects"][0]["id"].get<long>(), 0);
  EXPECT_EQ(r["objects"][0]["class"].get<std::string>(), "face");
  // The softmax of logits 2 and six zeros gives e^2 / (e^2 + 6) = 7.389 / 13.389 ≈ 0.551873 for
  // HAPPY and 1 / 13.389 ≈ 0.074688 for each other label.
  expectEmotions(r["objects"][0], 0.551873, 0.074688);
  // A second run on a face replaces its seven entries.
  Context f = floatRequest(1.5f);
  f["objects"].push_back(estimation_test::face({0.0, 0.0, 1.0, 1.0}));
  block.process(f);
  block.process(f);
  expectEmotions(f["objects"][0], 0.551873, 0.074688);
}

TEST(EmotionsEstimationModule, LargeLogitsGiveOneAndZero) {
  m::EmotionsEstimationModule block(config("est_emotions"));
  Context r = floatRequest(500.5f);  // logit 1000 for "HAPPY"
  block.process(r);
  expectEmotions(r["objects"][0], 1.0, 0.0);
  // The check is exact equality, not a tolerance. The six other terms vanish against e^1000, so
  // HAPPY must come out as exactly 1.0 and not as an overflowed or NaN value.
  EXPECT_EQ(r["objects"][0]["emotions"][3]["confidence"].get<double>(), 1.0);
}

TEST(EmotionsEstimationModule, WritesEveryFace) {
  m::EmotionsEstimationModule block(config("est_emotions"));
  Context r = estimation_test::threeFaces(0.5f, 1.5f, 0.5f);
  block.process(r);
  // A value of 0.5 gives logit 0 for every label, so each of the seven gets 1/7. The middle square
  // at 1.5 gives the same numbers as the single-face case.
  expectEmotions(r["objects"][0], 1.0 / 7, 1.0 / 7);
  expectEmotions(r["objects"][1], 0.551873, 0.074688);
  EXPECT_EQ(r["objects"][1]["keep"].get<std::string>(), "kept");
  // No "objects@current_id" key is left in the request after the per-face pass.
  EXPECT_FALSE(r.contains("objects@current_id"));
}

TEST(EmotionsEstimationModule, RefusedOutputsWriteNothing) {
  struct Case {
    const char* model;
    float pixel;
    const char* message;
  };
  const Case cases[] = {
      {"est_emotions8", 1.5f, "Assertion failed (unsupported output shape), error code: 0x7b64809c."},
      {"est_batch2", 1.5f, "Assertion failed (batch output not supported yet), error code: 0x7b64809c."},
      {"est_emotions", std::numeric_limits<float>::quiet_NaN(),
       "Assertion failed (network output is not a finite number), error code: 0x6e0f3a1b."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    m::EmotionsEstimationModule block(config(c.model));
    Context r = floatRequest(c.pixel);
    EXPECT_EQ(messageOf([&] { block.process(r); }), c.message);
    // Each refusal comes before any write, so the request, which had no objects, gets none, not
    // even the default face.
    EXPECT_FALSE(r.contains("objects"));
  }
}

}  // namespace
