/*
 * Tests the gender block over the est_mean_c0 network, which yields 2 v - 1 for a constant float
 * image of value v. The block labels a face MALE when that score is below 0.5. It picks its crop
 * by model version, and writes nothing when the output is not finite or is missing. The last test
 * drives the inference stages of four estimation blocks directly through BaseEstimationInference,
 * giving each no output buffer.
 */
#include "modules/estimation/gender_estimation_module.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "modules/estimation/age_estimation_module.hpp"
#include "modules/estimation/emotions_estimation_module.hpp"
#include "modules/estimation/mask_estimation_module.hpp"
#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::config;
using estimation_test::floatRequest;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

TEST(GenderEstimationModule, MaleBelowOneHalf) {
  m::GenderEstimationModule block(config("est_mean_c0"));
  // The scores are 0.2, 0.5 and 0.9, and only 0.2 is below 0.5, so an even 0.5 counts as FEMALE.
  const std::pair<float, const char*> cases[] = {{0.6f, "MALE"}, {0.75f, "FEMALE"}, {0.95f, "FEMALE"}};  // 0.2 0.5 0.9
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    Context r = floatRequest(c.first);
    block.process(r);
    ASSERT_EQ(r["objects"].size(), 1u);
    EXPECT_EQ(r["objects"][0]["gender"].get<std::string>(), c.second);
    EXPECT_EQ(r["objects"][0]["id"].get<long>(), 0);
  }
  Context nan = floatRequest(std::numeric_limits<float>::quiet_NaN());
  // A NaN score is refused with the coded non-finite error before the block makes its face object.
  EXPECT_EQ(codeOf([&] { block.process(nan); }), 0x6e0f3a1bu);
  EXPECT_FALSE(nan.contains("objects"));
}

TEST(GenderEstimationModule, VersionsChooseTheCrop) {
  // The eyes region at 0.95 gives score 0.9 and the box region at 0.25 gives -0.5, so the label
  // shows which region was cropped.
  Context r = estimation_test::eyesApartFromBox(0.95f, 0.25f);
  m::GenderEstimationModule byBox(config("est_mean_c0"));
  Context a = r;
  // With no model_version set, the crop follows the face's bbox, which sees the box value, so the
  // label is MALE.
  byBox.process(a);
  EXPECT_EQ(a["objects"][0]["gender"].get<std::string>(), "MALE");
  for (long version : {2L, 3L}) {
    // Versions 2 and 3 crop by the eye and mouth points instead, which see 0.9, so the label is
    // FEMALE and the face's other fields are kept.
    m::GenderEstimationModule byEyes(config("est_mean_c0", version));
    Context b = r;
    byEyes.process(b);
    EXPECT_EQ(b["objects"][0]["gender"].get<std::string>(), "FEMALE");
    EXPECT_EQ(b["objects"][0]["keep"].get<std::string>(), "kept");
  }
  // Versions other than those the block knows are refused at construction.
  for (long version : {0L, 4L})
    EXPECT_EQ(messageOf([&] { m::GenderEstimationModule b(config("est_mean_c0", version)); }),
              "not support version");
}

// The four network stages given no output buffer leave the request alone.
TEST(EstimationBlocks, NullOutputChangesNothing) {
  const Context conf = config("est_mean_c0");
  std::unique_ptr<m::BaseEstimationInference<m::AgeEstimationModule, m::TypeCrop::Bbox>> age =
      std::make_unique<m::AgeEstimationInference<m::AgeEstimationModule, m::TypeCrop::Bbox>>(conf);
  std::unique_ptr<m::BaseEstimationInference<m::GenderEstimationModule, m::TypeCrop::Bbox>> gender =
      std::make_unique<m::GenderEstimationInference<m::GenderEstimationModule, m::TypeCrop::Bbox>>(conf);
  std::unique_ptr<m::BaseEstimationInference<m::MaskEstimationModule, m::TypeCrop::Bbox>> mask =
      std::make_unique<m::MaskEstimationInference<m::MaskEstimationModule, m::TypeCrop::Bbox>>(conf);
  std::unique_ptr<m::BaseEstimationInference<m::EmotionsEstimationModule, m::TypeCrop::Bbox>> emotions =
      std::make_unique<m::EmotionsEstimationInference<m::EmotionsEstimationModule, m::TypeCrop::Bbox>>(conf);
  for (Context with : {floatRequest(1.0f), estimation_test::threeFaces(1, 1, 1)}) {
    // The same request, with "objects@current_id" set to 0, goes through all four stages. Equality
    // with the copy shows that none of them wrote to it.
    with["objects@current_id"] = 0;
    const Context before(with);
    age->postprocess(nullptr, with);
    gender->postprocess(nullptr, with);
    mask->postprocess(nullptr, with);
    emotions->postprocess(nullptr, with);
    EXPECT_TRUE(with == before);
  }
}

}  // namespace
