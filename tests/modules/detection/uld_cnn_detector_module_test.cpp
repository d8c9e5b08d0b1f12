/*
 * Tests UldCNNDetectorModule, which runs one to three ULD model stages chosen by "precision_level"
 * and turns their detections into the request's "objects" array. uldConfig points each stage at a
 * test model. The cases check how the stage count follows the level, the threshold and id
 * numbering of written faces, the empty result, and that failures leave the request untouched. A
 * last case builds the module through the generic ProcessingBlock factory from a blocks root.
 */
#include "modules/detection/uld_cnn_detector_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::UldCNNDetectorModule;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

// Parts 2 and 3 are only set when named, so a case can leave a stage's path out entirely.
Context uldConfig(const std::string& part1, const std::string& part2, const std::string& part3) {
  Context config = block_test::blockConfig(part1);
  const std::string dir = lumivex_test::dataDir() + "/onnx/";
  config["model_path_part_1"] = dir + part1 + ".onnx";
  if (!part2.empty()) config["model_path_part_2"] = dir + part2 + ".onnx";
  if (!part3.empty()) config["model_path_part_3"] = dir + part3 + ".onnx";
  return config;
}

Context withImage() {
  Context request;
  nyx::data::cvMatToBsm(request["image"], cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(127)), true);
  return request;
}

TEST(UldCNNDetectorModule, PrecisionLevelChoosesTheStages) {
  struct Case {
    double level;
    std::size_t stages;
  };
  // Levels of 1 or below give one stage and levels of 3 or above give three, while 2.9 gives two,
  // not three.
  for (const Case& c : {Case{0, 1}, Case{-1, 1}, Case{1, 1}, Case{2.9, 2}, Case{3, 3}, Case{7, 3}}) {
    Context config = uldConfig("uld_none_320", "uld_none_320", "uld_two_faces_320");
    config["precision_level"] = c.level;
    EXPECT_EQ(UldCNNDetectorModule(config).stageCount(), c.stages) << c.level;
    if (c.stages == 3) {
      // The constructor writes "model_path" into the very config it was given, set to the last
      // stage's path.
      EXPECT_EQ(config.at("model_path").get<std::string>(),
                                 config.at("model_path_part_3").get<std::string>());
    }
  }
  Context two = uldConfig("uld_none_320", "uld_none_320", "");
  two["precision_level"] = 2L;
  EXPECT_EQ(UldCNNDetectorModule(two).stageCount(), 2u);
  two["precision_level"] = 3L;
  // Asking for three stages without a third path fails at construction rather than at processing.
  EXPECT_EQ(messageOf([&] { UldCNNDetectorModule block(two); }),
            "Context type mismatch: NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE was requested");
}

TEST(UldCNNDetectorModule, ScoreAtTheThresholdIsWrittenWithIdsFromZero) {
  // The model reports scores 0.7 and 0.69 on two separate priors.
  Context config = uldConfig("uld_two_faces_320", "", "");
  UldCNNDetectorModule block(config);
  // Two calls on one module show the state does not carry over: each call replaces the old entry
  // and numbers its objects from 0 again.
  for (int call = 0; call < 2; ++call) {
    Context request = withImage();
    request["objects"].push_back(std::string("old"));
    block.process(request);
    const Context& objects = request.at("objects");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].at("id").get<std::int64_t>(), 0);
    EXPECT_EQ(objects[0].at("class").get<std::string>(), "face");
    // The score of 0.7 equals the default threshold and is kept. It is stored as a double widened
    // from the float 0.7, not the double 0.7.
    EXPECT_EQ(objects[0].at("confidence").get<double>(), static_cast<double>(0.7f));
    EXPECT_EQ(objects[0].at("bbox").size(), 4u);
    EXPECT_TRUE(objects[0].at("bbox")[0].is<double>());
    EXPECT_FALSE(objects[0].contains("score"));
    EXPECT_FALSE(request.contains("objects@data"));
    EXPECT_FALSE(request.contains("objects@input"));
  }
  // A lower threshold writes both, in descending confidence.
  config["confidence_threshold"] = 0.5;
  UldCNNDetectorModule lower(config);
  Context request = withImage();
  lower.process(request);
  ASSERT_EQ(request.at("objects").size(), 2u);
  EXPECT_EQ(request.at("objects")[1].at("id").get<std::int64_t>(), 1);
  EXPECT_EQ(request.at("objects")[1].at("confidence").get<double>(), static_cast<double>(0.69f));
}

TEST(UldCNNDetectorModule, NothingFoundLeavesAnEmptyArray) {
  Context config = uldConfig("uld_none_320", "", "");
  UldCNNDetectorModule block(config);
  Context request = withImage();
  request["objects"].push_back(std::string("old"));
  block.process(request);
  // Even with no detections, the old array is replaced by an empty array rather than removed.
  EXPECT_TRUE(request.at("objects").isArray());
  EXPECT_EQ(request.at("objects").size(), 0u);
  EXPECT_FALSE(request.contains("objects@data"));
}

TEST(UldCNNDetectorModule, FailedCallLeavesTheRequest) {
  Context config = uldConfig("uld_two_faces_320", "uld_short_320", "");
  // The second stage uses a model with the wrong output shape. Its assertion must not leave the
  // first stage's results in the request.
  config["precision_level"] = 2L;
  UldCNNDetectorModule block(config);
  Context request = withImage();
  request["objects"].push_back(std::string("old"));
  const Context before(request);
  EXPECT_EQ(messageOf([&] { block.process(request); }),
            "Assertion failed (unsupported output shape), error code: 0x7b64809c.");
  EXPECT_TRUE(request == before);

  Context noImage;
  noImage["objects"] = 3L;
  // The missing "image" key surfaces as map::at. "objects" keeps its value 3, and no other keys
  // are added.
  EXPECT_EQ(messageOf([&] { block.process(noImage); }), "map::at");
  EXPECT_EQ(noImage.at("objects").get<long>(), 3L);
  EXPECT_EQ(noImage.size(), 1u);
}

TEST(UldCNNDetectorModule, BuiltByTheUnitFactory) {
  Context config;
  config["unit_type"] = std::string("FACE_DETECTOR");
  config["modification"] = std::string("uld");
  config["precision_level"] = 3.5;
  config["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  // The factory picks the module from "unit_type" and "modification" and reads the models under
  // the blocks root. With these test models, level 3.5 finds no faces.
  FrontEnd block(config, lumivex_test::dataDir() + "/blocks_root");
  Context request = withImage();
  block.process(request);
  EXPECT_TRUE(request.at("objects").isArray());
  EXPECT_EQ(request.at("objects").size(), 0u);
}

}  // namespace
