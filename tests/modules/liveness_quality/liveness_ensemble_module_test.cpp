/*
 * Tests the block that fuses two liveness networks for one face. Each case builds the block from a
 * pair of model files in the test data directory, runs it on a one-face request, and checks the
 * verdict, confidence and per-attack scores written under the face's "liveness". The helpers above
 * the tests build the configuration and the request. The refusal test covers requests without
 * objects or keypoints, a configuration without the second model path, and a model with one
 * output. The factory test reaches the same block through the processing block front end, with
 * both models copied into a distribution-style folder.
 */
#include "modules/liveness_quality/liveness_ensemble_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

// Turns a test model name into its ONNX file under the shared data directory, so "pad_split"
// becomes <dataDir>/onnx/pad_split.onnx.
std::string model(const std::string& name) { return lumivex_test::dataDir() + "/onnx/" + name + ".onnx"; }

// The first model name also picks the base block configuration. Both parts come from the data
// directory.
Context config(const char* first, const char* second, double threshold = -1) {
  Context c = block_test::blockConfig(first);
  c["model_path_part_1"] = model(first);
  c["model_path_part_2"] = model(second);
  // A negative threshold leaves confidence_threshold unset, so the block falls back on its own
  // default.
  if (threshold >= 0) c["confidence_threshold"] = threshold;
  return c;
}

// One face with 21 fda points on a 64 x 48 image.
Context request(bool keypoints = true) {
  Context r;
  cv::Mat image(48, 64, CV_8UC3);
  // The pixels are random: the test models decide the scores, and the image content does not.
  cv::randu(image, 0, 255);
  nyx::data::cvMatToBsm(r["image"], image, true);
  Context f;
  f["class"] = std::string("face");
  // request(false) leaves the face without keypoints, which the refusal test relies on.
  if (keypoints) {
    f["keypoints"]["fitter_type"] = std::string("fda");
    // Lays the 21 points on a 7 x 3 grid in normalised coordinates: x = 0.3 + 0.06 * (i % 7), y =
    // 0.3 + 0.15 * (i / 7). For example, i = 8 gives (0.36, 0.45).
    for (int i = 0; i < 21; ++i) {
      Context p;
      p["proj"].push_back(0.3 + 0.06 * (i % 7));
      p["proj"].push_back(0.3 + 0.15 * (i / 7));
      f["keypoints"]["points"].push_back(p);
    }
  }
  r["objects"].push_back(f);
  return r;
}

// Reads one named entry of the face's attack_type_scores as a double.
double attack(const Context& liveness, const char* name) {
  return liveness["attack_type_scores"][name].get<double>();
}

}  // namespace

TEST(LivenessEnsembleModule, CombinesTheTwoNetworks) {
  const struct {
    const char* first;
    const char* second;
    double threshold;
    double confidence;
    const char* value;
    const char* attack_type;
    double replay, photo, regions;
  } cases[] = {
      // K0 = min(0.5, 0.75); the larger attack scores (0.5, 0.25, 0.25) rescaled to sum to 0.5.
      {"pad_split", "ens_split", 0.4, 0.5, "REAL", "none", 0.25, 0.125, 0.125},
      {"pad_split", "ens_split", 0.5, 0.5, "FAKE", "replay", 0.25, 0.125, 0.125},
      // No attack probability anywhere: nothing to share out.
      {"pad_real", "ens_real", 0.5, 1.0, "REAL", "none", 0, 0, 0},
  };
  // A fresh block is built for each case, because the threshold is fixed at construction.
  for (const auto& c : cases) {
    m::LivenessEnsembleModule block(config(c.first, c.second, c.threshold));
    Context r = request();
    block.process(r);
    ASSERT_EQ(r["objects"].size(), 1u);
    const Context& liveness = r["objects"][0]["liveness"];
    EXPECT_EQ(liveness["confidence"].get<double>(), c.confidence) << c.first;
    EXPECT_EQ(liveness["value"].get<std::string>(), c.value);
    EXPECT_EQ(liveness["attack_type"].get<std::string>(), c.attack_type);
    // In every case the "none" score equals the confidence, and attacks the models never report
    // stay at zero.
    EXPECT_EQ(attack(liveness, "none"), c.confidence);
    EXPECT_EQ(attack(liveness, "replay"), c.replay);
    EXPECT_EQ(attack(liveness, "photo"), c.photo);
    EXPECT_EQ(attack(liveness, "regions"), c.regions);
    EXPECT_EQ(attack(liveness, "2d_mask"), 0.0);
    // The block must drop its per-object cursor key before returning.
    EXPECT_FALSE(r.contains("objects@current_id"));
  }
}

TEST(LivenessEnsembleModule, RefusedRequestsAndConfigurations) {
  m::LivenessEnsembleModule block(config("pad_split", "ens_split"));
  Context none = request();
  none.erase("objects");
  EXPECT_EQ(messageOf([&] { block.process(none); }),
            "Assertion failed (The number of objects to process should be one), error code: 0xd590b2aa.");
  // A refused request gets no "objects" key back.
  EXPECT_FALSE(none.contains("objects"));
  Context bare = request(false);
  EXPECT_EQ(messageOf([&] { block.process(bare); }), "Context has no item keypoints");
  Context missing = config("pad_split", "ens_split");
  missing.erase("model_path_part_2");
  EXPECT_EQ(messageOf([&] { m::LivenessEnsembleModule b(missing); }), "Context has no item model_path_part_2");
  m::LivenessEnsembleModule short_output(config("pad_one_output", "ens_split"));
  Context r = request();
  // A first model with one output is refused, and the test checks only the error code.
  EXPECT_EQ(codeOf([&] { short_output.process(r); }), 0x4b7e21c6u);
}

TEST(LivenessEnsembleModule, FactoryDefaultThreshold) {
  const std::string root = lumivex_test::makeTempDir();
  // The factory looks for the version 2 "2d_ensemble" parts here as part1.enc and part2.enc under
  // the SDK root.
  const std::string folder = root + "/share/processing_block/liveness_estimator/2d_ensemble/2/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(model("pad_split"), folder + "part1.enc");
  std::filesystem::copy_file(model("ens_split"), folder + "part2.enc");
  // A value of -1 leaves the threshold to the factory default. A value of 0.5 sets it explicitly.
  for (const double threshold : {-1.0, 0.5}) {
    Context c = block_test::blockConfig("pad_split");
    c["unit_type"] = std::string("LIVENESS_ESTIMATOR");
    c["modification"] = std::string("2d_ensemble");
    c["version"] = 2L;
    c["@sdk_path"] = root;
    if (threshold >= 0) c["confidence_threshold"] = threshold;
    zorb::lumivex::xev::ProcessingBlock block(c, root);
    Context r = request();
    block.process(r);
    // K0 = 0.5: above the default 0.49, not above 0.5.
    EXPECT_EQ(r["objects"][0]["liveness"]["value"].get<std::string>(), threshold < 0 ? "REAL" : "FAKE");
  }
}
