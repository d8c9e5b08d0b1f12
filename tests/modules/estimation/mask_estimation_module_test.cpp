/*
 * Tests the medical mask block. It writes "has_medical_mask" with the network score as confidence
 * and a value that is true only when the score, widened to double, is above the threshold.
 * Constant networks and est_mean_c0 supply the scores, est_mean_c0 giving 2 v - 1 for a constant
 * image of value v. Settings are read strictly, so an integer threshold and unknown versions are
 * refused at construction.
 */
#include "modules/estimation/mask_estimation_module.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::config;
using estimation_test::floatRequest;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

TEST(MaskEstimationModule, ScoreAboveTheThresholdInDouble) {
  struct Case {
    const char* model;
    double threshold;  // < 0: the default
    bool value;
    double confidence;
  };
  const Case cases[] = {
      {"est_const_0_3", 0.3, true, 0.30000001192092896},
      {"est_const_0_7", 0.7, false, 0.699999988079071},
      {"est_const_0_5", -1, false, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Context conf = config(c.model);
    if (c.threshold >= 0) conf["confidence_threshold"] = c.threshold;
    m::MaskEstimationModule block(conf);
    Context r = floatRequest(0.5f);
    block.process(r);
    ASSERT_EQ(r["objects"].size(), 1u);
    const Context& mask = r["objects"][0]["has_medical_mask"];
    EXPECT_EQ(mask["value"].get<bool>(), c.value);
    EXPECT_EQ(mask["confidence"].get<double>(), c.confidence);
    EXPECT_EQ(r["objects"][0]["class"].get<std::string>(), "face");
  }
}

TEST(MaskEstimationModule, WritesEveryFaceAndReadsItsSettingsStrictly) {
  m::MaskEstimationModule block(config("est_mean_c0", 1));
  Context r = estimation_test::threeFaces(0.25f, 1.0f, 0.75f);  // scores -0.5, 1, 0.5
  block.process(r);
  EXPECT_FALSE(r["objects"][0]["has_medical_mask"]["value"].get<bool>());
  EXPECT_TRUE(r["objects"][1]["has_medical_mask"]["value"].get<bool>());
  // The third face's score of 0.5 is written exactly as its confidence, and its own "keep" field
  // survives.
  EXPECT_EQ(r["objects"][2]["has_medical_mask"]["confidence"].get<double>(), 0.5);
  EXPECT_EQ(r["objects"][2]["keep"].get<std::string>(), "kept");

  Context integer = config("est_mean_c0");
  integer["confidence_threshold"] = 1L;
  EXPECT_EQ(messageOf([&] { m::MaskEstimationModule b(integer); }), "Context type mismatch: d was requested");
  for (long version : {0L, 3L})
    EXPECT_EQ(messageOf([&] { m::MaskEstimationModule b(config("est_mean_c0", version)); }), "not support version");
  Context nan = floatRequest(std::numeric_limits<float>::quiet_NaN());
  // A NaN score is refused before any face object is made.
  EXPECT_EQ(messageOf([&] { block.process(nan); }),
            "Assertion failed (network output is not a finite number), error code: 0x6e0f3a1b.");
  EXPECT_FALSE(nan.contains("objects"));
  // Version 2 crops by the eye and mouth points. These see the value 1.0 (score 1) rather than the
  // box's 0.25 (score -0.5).
  m::MaskEstimationModule byEyes(config("est_mean_c0", 2));
  Context e = estimation_test::eyesApartFromBox(1.0f, 0.25f);
  byEyes.process(e);
  EXPECT_TRUE(e["objects"][0]["has_medical_mask"]["value"].get<bool>());
}

}  // namespace
