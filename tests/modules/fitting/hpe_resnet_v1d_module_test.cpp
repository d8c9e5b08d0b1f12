/*
 * Tests HpeResnetV1DModule, which crops each object from the image, runs a pose model on the crop,
 * and writes named keypoints back as normalised proj coordinates with a confidence. Names come
 * from a JSON label map that the tests write themselves. Constant-zero heatmaps check the crop
 * geometry, and pose_echo checks that keypoints follow each object's own crop. Requests with no
 * objects or with raw_output must stay unchanged, and construction and image-type refusals are
 * checked by message or code.
 */
#include "modules/fitting/hpe_resnet_v1d_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::face;
using estimation_test::withImage;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// Indices 0 to 16 named "k<i>", without 5, index 7 written as "7abc".
std::string labelMapFile() {
  const std::string path = lumivex_test::makeTempDir() + "/labels.json";
  std::ofstream out(path);
  out << "{";
  for (int i = 0; i < 17; ++i) {
    if (i == 5) continue;
    // The separator is left out before the first entry so that the file stays valid JSON.
    out << (i ? ", " : "") << "\"" << i << (i == 7 ? "abc" : "") << "\": \"k" << i << "\"";
  }
  out << "}";
  return path;
}

Context poseConfig(const std::string& model) {
  Context c = estimation_test::config(model);
  c["label_map"] = labelMapFile();
  return c;
}

TEST(HpeResnetV1DModule, ZeroHeatmapsGiveTheCropCorner) {
  m::HpeResnetV1DModule block(poseConfig("pose_zero"));
  Context r = withImage(cv::Mat(400, 400, CV_8UC3, cv::Scalar::all(80)));
  r["objects"].push_back(face({0.25, 0.25, 0.75, 0.75}));
  r["objects"].push_back(face({0.0, 0.0, 0.5, 0.5}));
  // Both objects get id 0; the module reads id as a long, as the raw_output case shows.
  for (std::int64_t i = 0; i < 2; ++i) r["objects"][i]["id"] = 0L;
  block.process(r);
  // Crop of the second box: 250 x 332 from (-25, -66), letterboxed with
  // scale 250 / 192 and one row on top.
  const double expected[2][2] = {{75.0 / 400, 33.333333 / 400},
                                 {-25.0 / 400, (-1 * (250.0 / 192) - 66.666667) / 400}};
  // For the first box, 200 x 200 around (200, 200), a 250 x 333.3 crop starts at 200 - 125 = 75
  // and 200 - 166.7 = 33.3.
  for (std::int64_t i = 0; i < 2; ++i) {
    const Context& keypoints = r["objects"][i]["keypoints"];
    EXPECT_EQ(keypoints.size(), 17u);
    EXPECT_TRUE(keypoints.contains(""));    // index 5 has no name
    EXPECT_TRUE(keypoints.contains("k7"));  // "7abc" is index 7
    // With zero heatmaps every keypoint lands on the same crop corner with confidence 0.
    for (auto it = keypoints.kvcbegin(); it != keypoints.kvcend(); ++it) {
      const Context& kp = it->second;
      EXPECT_NEAR(kp["proj"][0].get<double>(), expected[i][0], 1e-6) << it.key();
      EXPECT_NEAR(kp["proj"][1].get<double>(), expected[i][1], 1e-6) << it.key();
      EXPECT_EQ(kp["confidence"].get<double>(), 0.0);
    }
    EXPECT_EQ(r["objects"][i]["keep"].get<std::string>(), "kept");
  }
  EXPECT_FALSE(r.contains("objects@input"));
}

// Objects of one id each get the keypoints of their own crop.
TEST(HpeResnetV1DModule, KeypointsFollowTheObjectsPosition) {
  m::HpeResnetV1DModule block(poseConfig("pose_echo"));
  cv::Mat image(400, 400, CV_8UC3, cv::Scalar::all(0));
  // Two white 12 x 12 squares centred at (46, 206) and (306, 106), one in each object's half. Each
  // object's k0 must land within 10 pixels of its own square.
  image(cv::Rect(40, 200, 12, 12)).setTo(cv::Scalar::all(255));
  image(cv::Rect(300, 100, 12, 12)).setTo(cv::Scalar::all(255));
  Context r = withImage(image);
  r["objects"].push_back(face({0.0, 0.0, 0.5, 1.0}));
  r["objects"].push_back(face({0.5, 0.0, 1.0, 1.0}));
  for (std::int64_t i = 0; i < 2; ++i) r["objects"][i]["id"] = 0L;
  block.process(r);
  const double spots[2][2] = {{46, 206}, {306, 106}};
  for (std::int64_t i = 0; i < 2; ++i) {
    const Context& kp = r["objects"][i]["keypoints"]["k0"];
    EXPECT_NEAR(kp["proj"][0].get<double>() * 400, spots[i][0], 10) << i;
    EXPECT_NEAR(kp["proj"][1].get<double>() * 400, spots[i][1], 10) << i;
    EXPECT_GT(kp["confidence"].get<double>(), 1.0);
  }
}

TEST(HpeResnetV1DModule, RequestsLeftAsTheyAre) {
  m::HpeResnetV1DModule block(poseConfig("pose_echo"));
  Context none = withImage(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(80)));
  Context empty = none;
  empty["objects"] = std::vector<Context>();
  // A request with no objects key and one with an empty list both pass through unchanged.
  for (Context* r : {&none, &empty}) {
    const Context before(*r);
    block.process(*r);
    EXPECT_TRUE(*r == before);
  }
  // With raw_output on, a fitted request is expected unchanged. Once the id is removed, reading it
  // as a long fails, and the request is still left as it was.
  Context config = poseConfig("pose_echo");
  config["raw_output"] = true;
  m::HpeResnetV1DModule raw(config);
  Context r = withImage(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(80)));
  r["objects"].push_back(face({0.2, 0.2, 0.8, 0.8}));
  r["objects"][0]["id"] = 3L;
  const Context before(r);
  raw.process(r);
  EXPECT_TRUE(r == before);
  r["objects"][0].erase("id");
  const Context withoutId(r);
  EXPECT_EQ(messageOf([&] { raw.process(r); }), "Context type mismatch: l was requested");
  EXPECT_TRUE(r == withoutId);
}

TEST(HpeResnetV1DModule, Refusals) {
  Context noLabels = estimation_test::config("pose_zero");
  // Without a label_map, construction fails with std::map::at's message; pose_small_input is
  // refused by code.
  EXPECT_EQ(messageOf([&] { m::HpeResnetV1DModule block(noLabels); }), "map::at");
  EXPECT_EQ(codeOf([&] { m::HpeResnetV1DModule block(poseConfig("pose_small_input")); }), 0x3e81b5d6u);
  m::HpeResnetV1DModule block(poseConfig("pose_zero"));
  // A 16-bit image is only refused at process time, by the 8U/32F assertion.
  Context r = withImage(cv::Mat(40, 40, CV_16UC3, cv::Scalar::all(80)));
  r["objects"].push_back(face({0.2, 0.2, 0.8, 0.8}));
  EXPECT_EQ(messageOf([&] { block.process(r); }),
            "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
}

}  // namespace
