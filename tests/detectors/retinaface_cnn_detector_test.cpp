#include "detectors/retinaface_cnn_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "inference/model_keys.hpp"
#include "support/detector_model_writer.hpp"
#include "support/error_capture.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "support/tflite_model_writer.hpp"
#include "utils/binary_io.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::detector::RetinafaceAnchor;
using nyx::detector::RetinafaceCandidate;
using nyx::detector::RetinafaceCNNDetector;
namespace netfile = lumivex_test::netfile;

// The parameter block, with fields that tests may spoil.
struct Block {
  std::int32_t start = 0x6ce70cfa, fixed = 3, landmarks = 5, levels = 3;
  std::int32_t steps[3] = {8, 16, 32};
  std::int32_t anchor_count = 2;
  std::int32_t min_face = 10, max_face = 500, base_face = 20;
  float scale_step = 2.f;
  std::vector<std::int32_t> order = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::int32_t order_count = 9;
  std::int32_t end = static_cast<std::int32_t>(0xe5bb47c3u);

  std::string bytes() const {
    std::string s = netfile::i32(start) + netfile::i32(fixed) + netfile::i32(landmarks) + netfile::i32(levels);
    for (int level = 0; level < 3; ++level) {
      s += netfile::i32(steps[level]) + netfile::i32(anchor_count);
      for (int a = 0; a < 2; ++a) s += netfile::i32(0) + netfile::i32(0) + netfile::i32(15) + netfile::i32(15);
    }
    s += netfile::i32(min_face) + netfile::i32(max_face) + netfile::i32(base_face) + netfile::f32(scale_step);
    s += netfile::i32(order_count);
    for (std::int32_t o : order) s += netfile::i32(o);
    return s + netfile::i32(end);
  }
};

// A detector over a network that finds nothing (it only needs to load).
std::string modelFile(const Block& block) {
  return block.bytes() + lumivex_test::detector_models::retinafaceNetwork({0, 1, 2, 3, 4, 5, 6, 7, 8}, false);
}

// A network of other outputs than nine of 4, 8 and 20 channels per level.
std::string wrongOutputsModel(const Block& block) {
  namespace models = lumivex_test::tflite_models;
  return block.bytes() +
         netfile::network({3, 4, 4}, {19, 1, 1},
                          {models::adapterRecord(3, 4, 4, 19, 1, 1,
                                                 models::sumModel({1, 4, 4, 3}, {{1, 1}, {1, 16}}), true)});
}

RetinafaceCNNDetector load(const std::string& bytes) {
  std::istringstream in(bytes);
  nyx::utils::binaryio::bifstream stream(in);
  return RetinafaceCNNDetector(stream, {});
}

TEST(RetinafaceCNNDetectorTest, ParameterBlockChecks) {
  const RetinafaceCNNDetector good = load(modelFile(Block()));
  EXPECT_EQ(good.params.steps[2], 32);
  EXPECT_EQ(good.params.anchors[1][1].x2, 15);
  EXPECT_EQ(good.params.base_face, 20);
  EXPECT_EQ(good.output_order.size(), 9u);

  struct Case {
    const char* what;
    void (*spoil)(Block&);
    std::uint32_t code;
  };
  const Case cases[] = {
      {"start label", [](Block& b) { b.start = 1; }, 0x74c1453a},
      {"fixed value", [](Block& b) { b.fixed = 4; }, 0xb2282ff5},
      {"landmark count", [](Block& b) { b.landmarks = 4; }, 0xb8dd4f59},
      {"level count", [](Block& b) { b.levels = 2; }, 0x879130b3},
      {"step", [](Block& b) { b.steps[1] = 0; }, 0x64b2ad3f},
      {"anchor count", [](Block& b) { b.anchor_count = 3; }, 0x1a5227a8},
      {"min above max", [](Block& b) { b.min_face = 600; }, 0xbed1f4c2},
      {"base below min", [](Block& b) { b.base_face = 5; }, 0xfd613c8f},
      {"base above max", [](Block& b) { b.base_face = 501; }, 0x209e4fd5},
      {"scale step 1", [](Block& b) { b.scale_step = 1.f; }, 0x6f1d3b58},
      {"scale step NaN", [](Block& b) { b.scale_step = std::nanf(""); }, 0x6f1d3b58},
      {"min face 0", [](Block& b) { b.min_face = 0; }, 0x3e0a57c1},
      {"order count 0", [](Block& b) { b.order_count = 0; b.order.clear(); }, 0x9a25adf7},
      {"order count 8", [](Block& b) { b.order_count = 8; b.order.pop_back(); }, 0x9a25adf7},
      {"order repeats", [](Block& b) { b.order[3] = 0; }, 0x4a7c2e91},
      {"end label", [](Block& b) { b.end = 7; }, 0x878555aa},
  };
  for (const Case& c : cases) {
    Block block;
    c.spoil(block);
    EXPECT_EQ(codeOf([&] { load(modelFile(block)); }), c.code) << c.what;
  }
  Block block;
  block.start = 1;
  EXPECT_EQ(messageOf([&] { load(modelFile(block)); }), "Assertion failed, error code: 0x74c1453a.");
  // The outputs must be nine of 4, 8 and 20 channels per level in the
  // file's order.
  EXPECT_EQ(codeOf([] { load(wrongOutputsModel(Block())); }), 0x0b7d9e24u);
  Block swapped;
  swapped.order = {1, 0, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(codeOf([&] { load(modelFile(swapped)); }), 0x0b7d9e24u);
}

TEST(RetinafaceCNNDetectorTest, Pyramid) {
  const RetinafaceCNNDetector detector = load(modelFile(Block()));
  // 0.1 and 1 of the width: 64 and 640 pixels; side 480.
  const auto scales = detector.scales(640, 480, 0.1f, 1.f, 0.f);
  ASSERT_FALSE(scales.empty());
  EXPECT_FLOAT_EQ(scales.front().scale, 20.f / 64.f);
  const float last = 10.f / 480.f;
  for (size_t i = 1; i < scales.size(); ++i) EXPECT_FLOAT_EQ(scales[i].scale, scales[i - 1].scale / 2.f);
  EXPECT_GE(scales.back().scale, last);
  EXPECT_LT(scales.back().scale / 2.f, last);
  for (const auto& s : scales) EXPECT_EQ(s.run_scale, s.scale);
  // The smallest scale above the largest one: nothing to run.
  EXPECT_TRUE(detector.scales(640, 480, 1000.f, 640.f, 0.f).empty());
  // A memory bound between the first and the second scale's estimate: the
  // first runs reduced by 0.95 steps, and none is skipped.
  const auto bounded = detector.scales(640, 480, 64.f, 640.f, 201.f);
  ASSERT_EQ(bounded.size(), scales.size());
  // (640 t) (480 t) 8.1122e-5 + 200 <= 201 first holds at t = 0.3125 * 0.95^9.
  float t = 0.3125f;
  for (int k = 0; k < 9; ++k) t = static_cast<float>(static_cast<double>(t) * 0.95);
  EXPECT_EQ(bounded[0].run_scale, t);
  EXPECT_EQ(bounded[1].run_scale, bounded[1].scale);
  // A bound below every estimate skips every scale.
  for (const auto& s : detector.scales(640, 480, 64.f, 640.f, 100.f)) EXPECT_EQ(s.run_scale, 0.f);
}

TEST(RetinafaceCNNDetectorTest, DecodeAndFaces) {
  RetinafaceCandidate c{};
  c.score = 0.9f;
  c.x1 = 10.6f;
  c.y1 = 20.2f;
  c.x2 = 50.1f;
  c.y2 = 80.9f;
  const auto face = nyx::detector::faceFromCandidate(c);
  EXPECT_EQ(face.x, 10);
  EXPECT_EQ(face.y, 20);
  EXPECT_EQ(face.width, 40);
  EXPECT_EQ(face.height, 61);

  // One cell, anchors of 16 pixels; anchor 1 scores higher.
  const RetinafaceAnchor anchors[2] = {{0, 0, 15, 15}, {-8, -8, 23, 23}};
  const float scores[4] = {0.f, 0.f, 0.f, 2.f};  // anchor 0: 0.5, anchor 1: 1 / (e^-2 + 1)
  const float boxes[8] = {0.f, 0.f, 0.f, 0.f, 0.25f, 0.f, 0.f, 0.f};
  float landmarks[20] = {};
  landmarks[10] = 0.5f;
  std::vector<RetinafaceCandidate> list;
  nyx::detector::decodeLevel(1, 1, 8, anchors, scores, boxes, landmarks, list, 10, 500, 0.5f, -1.f, 2.f);
  ASSERT_EQ(list.size(), 1u);  // the score equal to the threshold is dropped
  EXPECT_FLOAT_EQ(list[0].score, 1.f / (std::exp(-2.f) + 1.f));
  // Anchor 1: 32 wide, centre (7.5, 7.5) shifted by 0.25 * 32 = 8 in x; all times 2.
  EXPECT_FLOAT_EQ(list[0].x1, (15.5f - 16.f) * 2.f);
  EXPECT_FLOAT_EQ(list[0].x2, (15.5f + 16.f) * 2.f);
  EXPECT_FLOAT_EQ(list[0].points[0], (16.f + 7.5f) * 2.f);
  // Widths outside [min_face, max_face] are dropped.
  list.clear();
  nyx::detector::decodeLevel(1, 1, 8, anchors, scores, boxes, landmarks, list, 33, 500, 0.f, -1.f, 1.f);
  EXPECT_TRUE(list.empty());

  std::vector<int> values = {10, 11, 12};
  nyx::detector::applyOutputOrder(values, {2, 0, 1});
  EXPECT_EQ(values, (std::vector<int>{11, 12, 10}));
}

// The network lists its outputs in another order than the slots, and the
// file's order puts them back.
std::string brightCellModel() {
  Block block;
  block.order = {4, 5, 3, 0, 1, 2, 8, 6, 7};
  return block.bytes() + lumivex_test::detector_models::retinafaceNetwork(block.order, true);
}

TEST(RetinafaceCNNDetectorTest, DetectRunsEveryScale) {
  RetinafaceCNNDetector detector = load(brightCellModel());
  // One white 8 x 8 cell at (80, 40) of a black 640 x 480 image.
  cv::Mat bgr(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  bgr(cv::Rect(80, 40, 8, 8)).setTo(cv::Scalar(255, 255, 255));
  const auto image = imaget::makeImageFromMat(bgr, false, false);
  // min_size 20 = base_face: scales 1 and 0.5 (down to min_face / 20).
  const auto faces = detector.detect(image, 20.f, 20.f, 0.3f, 0.3f, 0.f);
  ASSERT_EQ(faces.size(), 2u);
  // Scale 1: cell (10, 5), anchor centre (87.5, 47.5), 16 wide.
  EXPECT_EQ(faces[0].x, 79);
  EXPECT_EQ(faces[0].y, 39);
  EXPECT_EQ(faces[0].width, 17);
  EXPECT_EQ(faces[0].height, 17);
  EXPECT_GT(faces[0].score, 0.999f);
  EXPECT_FLOAT_EQ(faces[0].points[0].x, 87.5f);
  // Scale 0.5: the cell is a quarter white (mean 63.75), the anchor at cell
  // (5, 2), centre (47.5, 23.5), everything times 2 in the image.
  EXPECT_EQ(faces[1].x, 79);
  EXPECT_EQ(faces[1].y, 31);
  EXPECT_EQ(faces[1].width, 33);
  EXPECT_EQ(faces[1].height, 33);
  EXPECT_NEAR(faces[1].score, 1.f / (std::exp(0.4375f) + 1.f), 1e-4f);
  EXPECT_FLOAT_EQ(faces[1].points[4].y, 47.f);

  // The coarse threshold above the second score keeps the first alone; a
  // grey image gives what its three-channel copy gives.
  EXPECT_EQ(detector.detect(image, 20.f, 20.f, 0.5f, 0.3f, 0.f).size(), 1u);
  cv::Mat grey(480, 640, CV_8UC1, cv::Scalar(0));
  grey(cv::Rect(80, 40, 8, 8)).setTo(cv::Scalar(255));
  const auto from_grey = detector.detect(imaget::makeImageFromMat(grey, false, false), 20.f, 20.f, 0.3f, 0.3f, 0.f);
  ASSERT_EQ(from_grey.size(), 2u);
  EXPECT_EQ(from_grey[1].x, faces[1].x);
  EXPECT_EQ(from_grey[1].score, faces[1].score);

  EXPECT_EQ(messageOf([&] { detector.detect(nullptr, 20.f, 20.f, 0.3f, 0.3f, 0.f); }),
            "Assertion failed, error code: 0x94937d60.");
  EXPECT_EQ(messageOf([&] { detector.detect(image, 0.f, 20.f, 0.3f, 0.3f, 0.f); }),
            "Assertion failed, error code: 0xfb029664.");
}

TEST(LoadRetinafaceDetectorTest, KeyAndFile) {
  const std::string path = lumivex_test::makeTempDir() + "/refa.bin";
  netfile::writeFile(path, netfile::encipher(modelFile(Block()),
                                             nyx::inference::modelKey(nyx::inference::ModelKeyId::RETINAFACE_DETECTOR),
                                             nyx::inference::kModelKeyLength));
  nyx::detector::RetinafaceModelKey key;
  key.path = path;
  key.key_id = "refa-a";
  EXPECT_EQ(nyx::detector::loadRetinafaceDetector(key)->params.min_face, 10);
  key.key_id = "refa-b";
  EXPECT_EQ(messageOf([&] { nyx::detector::loadRetinafaceDetector(key); }),
            "Assertion failed, error code: 0x9e521b14.");
  key.path = path + ".missing";
  EXPECT_EQ(messageOf([&] { nyx::detector::loadRetinafaceDetector(key); }),
            "Assertion failed (" + key.path + "), error code: 0xf48969e0.");
}

}  // namespace
