/*
 * Tests the single-network presentation attack block, which treats the whole image as one face.
 * The block creates that face itself and writes a fused confidence, a verdict, an attack type and
 * per-attack scores into it. Refusals cover wrong object counts, unsupported depth or channel
 * counts, and a model with one output. The factory test checks that the front end picks a default
 * threshold by modification and version, and that an application threshold overrides it.
 */
#include "modules/liveness_quality/pad_estimation_module.hpp"

#include <gtest/gtest.h>

#include <string>

#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// Builds a request with an image and no "objects" key.
Context withImage(const cv::Mat& image) {
  Context r;
  nyx::data::cvMatToBsm(r["image"], image, true);
  return r;
}

// Builds a 10-wide, 12-high three-channel image of one constant colour.
Context colour() { return withImage(cv::Mat(12, 10, CV_8UC3, cv::Scalar(10, 20, 30))); }

// unit_type, modification and version let the front end resolve the block and its default
// threshold. The model name picks the base configuration.
Context factoryConfig(const char* modification, long version, const char* model) {
  Context c = block_test::blockConfig(model);
  c["unit_type"] = std::string("LIVENESS_ESTIMATOR");
  c["modification"] = std::string(modification);
  c["version"] = version;
  return c;
}

}  // namespace

TEST(PadEstimationModule, FusedScoresAndAttackChoice) {
  const struct {
    const char* model;
    double confidence;
    const char* value;
    const char* attack;
    double replay, photo;
  } cases[] = {
      {"pad_split", 0.5, "FAKE", "replay", 0.5, 0.0},
      {"pad_real", 1.0, "REAL", "none", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    m::PadEstimationModule block(block_test::blockConfig(c.model));
    Context r = colour();
    block.process(r);
    ASSERT_EQ(r["objects"].size(), 1u);
    const Context& object = r["objects"][0];
    // The request had no objects, so the block adds one face with id 0.
    EXPECT_EQ(object["id"].get<std::int64_t>(), 0);
    EXPECT_EQ(object["class"].get<std::string>(), "face");
    const Context& liveness = object["liveness"];
    EXPECT_EQ(liveness["confidence"].get<double>(), c.confidence) << c.model;
    EXPECT_EQ(liveness["value"].get<std::string>(), c.value);
    EXPECT_EQ(liveness["attack_type"].get<std::string>(), c.attack);
    EXPECT_EQ(liveness["attack_type_scores"]["replay"].get<double>(), c.replay);
    EXPECT_EQ(liveness["attack_type_scores"]["photo"].get<double>(), c.photo);
    // Attack types that the model never reports are still written, with a score of 0.
    EXPECT_EQ(liveness["attack_type_scores"]["3d_mask"].get<double>(), 0.0);
    // A second run replaces the liveness of the one object.
    block.process(r);
    EXPECT_EQ(r["objects"].size(), 1u);
  }
}

TEST(PadEstimationModule, RequestsAndModelsRefused) {
  m::PadEstimationModule block(block_test::blockConfig("pad_split"));
  Context empty = colour();
  empty["objects"] = std::vector<Context>();
  Context two = colour();
  two["objects"].push_back(Context());
  two["objects"].push_back(Context());
  // Both an empty object list and a list of two objects break the one-object rule and give the
  // same message.
  for (Context* r : {&empty, &two})
    EXPECT_EQ(messageOf([&] { block.process(*r); }),
              "Assertion failed (The number of objects to process should be one), error code: 0xd590b2aa.");
  Context deep = withImage(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1)));
  EXPECT_EQ(messageOf([&] { block.process(deep); }),
            "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233.");
  Context four = withImage(cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(1)));
  EXPECT_EQ(messageOf([&] { block.process(four); }),
            "Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: 0x11561384.");
  Context swapping = block_test::blockConfig("pad_split");
  swapping["bgr_to_rgb"] = true;
  // With bgr_to_rgb set, the same four-channel image that was refused above is accepted and
  // scored.
  m::PadEstimationModule swapped(swapping);
  Context four_again = withImage(cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(1)));
  swapped.process(four_again);
  EXPECT_EQ(four_again["objects"].size(), 1u);

  m::PadEstimationModule one_output(block_test::blockConfig("pad_one_output"));
  Context r = colour();
  EXPECT_EQ(codeOf([&] { one_output.process(r); }), 0x4b7e21c6u);
  // A failed call leaves the request without an "objects" key.
  EXPECT_FALSE(r.contains("objects"));
}

TEST(PadEstimationModule, FactoryThresholds) {
  // The fused real score is 0.5: below the "2d" v3 default 0.56 and above an
  // application threshold of 0.4.
  const struct {
    const char* modification;
    long version;
    double threshold;  // < 0: the default
    const char* value;
  } cases[] = {{"2d", 3, -1, "FAKE"}, {"2d", 3, 0.4, "REAL"}, {"2d_light", 1, 0.49, "REAL"}};
  for (const auto& c : cases) {
    Context config = factoryConfig(c.modification, c.version, "pad_split");
    if (c.threshold >= 0) config["confidence_threshold"] = c.threshold;
    // The test data directory serves as the root where the factory resolves its configuration.
    zorb::lumivex::xev::ProcessingBlock block(config, lumivex_test::dataDir());
    Context r = colour();
    block.process(r);
    EXPECT_EQ(r["objects"][0]["liveness"]["value"].get<std::string>(), c.value) << c.modification << c.version;
  }
}
