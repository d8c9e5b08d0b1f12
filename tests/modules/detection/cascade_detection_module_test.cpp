/*
 * Tests CascadeDetectionModule, which is built from a configuration whose "face_detectors" array
 * holds one entry per detector stage. A request carries an image blob and an "objects" list that
 * processing replaces. The stages run in order, and the first one that reports a face decides the
 * result. The tests also cover the "modification" key choosing the detector kind, errors raised
 * while building or processing, and construction through the generic ProcessingBlock factory.
 */
#include "modules/detection/cascade_detection_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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
using nyx::modules::CascadeDetectionModule;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

// Builds one detector entry from test data. "key_len" is stored as a long. A "uld" entry also
// needs "model_path_part_1", which is given the same file as "model_path".
Context entry(const std::string& modification, const std::string& file) {
  Context e;
  e["modification"] = modification;
  e["model_path"] = lumivex_test::dataDir() + "/onnx/" + file;
  e["key_len"] = 0L;
  e["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  if (modification == "uld") e["model_path_part_1"] = e["model_path"].get<std::string>();
  return e;
}

// "face_detectors" is set to an empty array first, so a cascade with no entries still has the key
// as an array.
Context cascade(std::vector<Context> entries) {
  Context config;
  config["face_detectors"] = std::vector<Context>();
  for (Context& e : entries) config["face_detectors"].push_back(std::move(e));
  return config;
}

// A uniform grey square; "objects" starts with a stale string so each test can see that the list
// was replaced rather than appended to.
Context withImage(int side) {
  Context request;
  nyx::data::cvMatToBsm(request["image"], cv::Mat(side, side, CV_8UC3, cv::Scalar::all(127)), true);
  request["objects"].push_back(std::string("old"));
  return request;
}

TEST(CascadeDetectionModule, FirstDetectorThatFindsAFaceWins) {
  // The BLF model finds a face of score 0.95; the ULD stage after it would
  // fail on its short output.
  CascadeDetectionModule found(cascade({entry("blf_back", "blf_one_prior_128.model"), entry("uld", "uld_short_320.onnx")}));
  // One face and no "old": the stale entry is gone and the later ULD stage never ran.
  Context request = withImage(256);
  found.process(request);
  const Context& objects = request.at("objects");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("class").get<std::string>(), "face");
  EXPECT_FALSE(objects[0].contains("score"));
  EXPECT_GT(objects[0].at("confidence").get<double>(), 0.9);

  // The BLF model's face of score 0.6 stays below its threshold 0.67: the
  // ULD result (score 0.7) is reported.
  CascadeDetectionModule fallback(cascade({entry("blf_back", "blf_score_06.model"), entry("uld", "uld_two_faces_320.onnx")}));
  Context second = withImage(240);
  fallback.process(second);
  ASSERT_EQ(second.at("objects").size(), 1u);
  // The expected value is the float 0.7 widened to double, because the confidence passes through a
  // float.
  EXPECT_EQ(second.at("objects")[0].at("confidence").get<double>(), static_cast<double>(0.7f));
}

TEST(CascadeDetectionModule, OtherModificationsBuildTheSsyvDetector) {
  // A modification other than the BLF and ULD ones builds the SSYV detector, whose objects carry a
  // "score" key that BLF faces lack.
  CascadeDetectionModule block(cascade({entry("ssyv_light", "ssyv_one_box_100.onnx")}));
  Context request = withImage(100);
  block.process(request);
  ASSERT_GE(request.at("objects").size(), 1u);
  EXPECT_TRUE(request.at("objects")[0].contains("score"));
}

TEST(CascadeDetectionModule, ConstructionAndInputErrors) {
  Context noModification = entry("uld", "uld_none_320.onnx");
  noModification.erase("modification");
  // An entry without "modification" fails in the map lookup while the module is being built.
  EXPECT_EQ(messageOf([&] { CascadeDetectionModule block(cascade({noModification})); }), "map::at");

  CascadeDetectionModule empty(cascade({}));
  EXPECT_EQ(empty.detectorCount(), 0u);
  Context array;
  array.push_back(withImage(16));
  const Context before(array);
  // An array request is refused before any change, even with zero detectors, so the copy taken
  // before the call still matches afterwards.
  EXPECT_EQ(messageOf([&] { empty.process(array); }), "contains() is not applicable for the called Context");
  EXPECT_TRUE(array == before);

  Context request = withImage(16);
  empty.process(request);
  // With no stages, "objects" becomes empty and the image stays in the request.
  EXPECT_TRUE(request.at("objects").isEmpty());
  EXPECT_TRUE(request.contains("image"));
}

TEST(CascadeDetectionModule, BuiltByTheUnitFactory) {
  // The entry's part paths come from the factory: the enciphered models of the
  // test data's distribution folder.
  Context uld;
  uld["modification"] = std::string("uld");
  uld["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  Context config = cascade({uld});
  // "unit_type" and "modification" let the factory pick the cascade; the blocks root supplies the
  // model files.
  config["unit_type"] = std::string("FACE_DETECTOR");
  config["modification"] = std::string("cascade");
  FrontEnd block(config, lumivex_test::dataDir() + "/blocks_root");
  Context request = withImage(240);
  block.process(request);
  EXPECT_TRUE(request.at("objects").isArray());
  EXPECT_EQ(request.at("objects").size(), 0u);
}

}  // namespace
