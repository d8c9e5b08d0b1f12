#include "detectors/blf_cnn_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/error_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "support/tflite_model_writer.hpp"
#include "inference/model_keys.hpp"
#include "utils/binary_io.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::detector::BlfAnchor;
using nyx::detector::BlfCandidate;
using nyx::detector::BlfCNNDetector;
using nyx::detector::BlfOptions;
namespace netfile = lumivex_test::netfile;

// Items from the begin label to the end label.
std::string header(std::int32_t height, std::int32_t width, bool scores_first, const std::vector<float>& anchors,
                   std::int32_t anchor_count, std::uint32_t begin = 0xe8bc3484u,
                   std::uint32_t anchor_label = 0x6836c7c4u, std::uint32_t end = 0xa5de8ca0u) {
  std::string s = netfile::i32(static_cast<std::int32_t>(begin));
  s += netfile::f32(0.5f) + netfile::f32(0.25f) + netfile::i32(height) + netfile::i32(width);
  s += netfile::f32(1.f) + netfile::f32(2.f);
  for (int i = 0; i < 4; ++i) s += netfile::i32(i);
  s += netfile::f32(3.f) + netfile::i32(1) + netfile::f32(4.f) + netfile::i32(0) + netfile::i32(scores_first ? 1 : 0);
  s += netfile::i32(static_cast<std::int32_t>(anchor_label)) + netfile::i32(anchor_count);
  s += netfile::floats(anchors);
  s += netfile::i32(static_cast<std::int32_t>(end));
  return s;
}

BlfCNNDetector readHeader(const std::string& bytes) {
  std::istringstream in(bytes);
  nyx::utils::binaryio::bifstream stream(in);
  BlfCNNDetector detector = BlfCNNDetector::withoutNetwork(BlfOptions(), {});
  nyx::detector::readBlfOptions(detector, stream);
  return detector;
}

TEST(BlfCNNDetectorTest, ReadsTheHeader) {
  const BlfCNNDetector detector = readHeader(header(128, 96, true, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 2));
  EXPECT_EQ(detector.options.input_size_height, 128);
  EXPECT_EQ(detector.options.input_size_width, 96);
  EXPECT_TRUE(detector.options.scores_first);
  EXPECT_FLOAT_EQ(detector.score_clip, 100.f);
  ASSERT_EQ(detector.anchors.size(), 2u);
  // The file stores x, y, width, height.
  EXPECT_FLOAT_EQ(detector.anchors[1].x_center, 0.5f);
  EXPECT_FLOAT_EQ(detector.anchors[1].y_center, 0.6f);
  EXPECT_FLOAT_EQ(detector.anchors[1].w, 0.7f);
  EXPECT_FLOAT_EQ(detector.anchors[1].h, 0.8f);
  EXPECT_TRUE(readHeader(header(128, 128, false, {}, -3)).anchors.empty());
}

TEST(BlfCNNDetectorTest, HeaderLabelErrors) {
  EXPECT_EQ(messageOf([] { readHeader(header(128, 128, false, {}, 0, 0x12345678u)); }),
            "Assertion '0xe8bc3484 == loadIntBin(stream)' failed (blf file is broken Try to re-download or reinstall "
            "Osprane.), error code: 0x0616033c.");
  EXPECT_EQ(messageOf([] { readHeader(header(128, 128, false, {}, 0, 0xe8bc3484u, 1u)); }),
            "Assertion failed, error code: 0xad586be7.");
  EXPECT_EQ(messageOf([] { readHeader(header(128, 128, false, {}, 0, 0xe8bc3484u, 0x6836c7c4u, 2u)); }),
            "Assertion failed, error code: 0x5afc0284.");
}

BlfOptions options(int size) {
  BlfOptions o;
  o.input_size_height = size;
  o.input_size_width = size;
  return o;
}

// Regressors of one anchor: a box of the given size (input pixels) around its
// centre shifted by (dx, dy), and points at the given offsets.
std::vector<float> regressors(float dx, float dy, float w, float h) {
  std::vector<float> r(16, 0.f);
  r[0] = dx;
  r[1] = dy;
  r[2] = w;
  r[3] = h;
  return r;
}

TEST(BlfCNNDetectorTest, DecodeRules) {
  const std::vector<BlfAnchor> anchors = {
      {0.25f, 0.25f, 1.f, 1.f}, {0.3f, 0.25f, 1.f, 1.f}, {0.75f, 0.75f, 1.f, 1.f}, {0.5f, 0.5f, 1.f, 1.f}};
  const BlfCNNDetector detector = BlfCNNDetector::withoutNetwork(options(100), anchors);
  std::vector<float> r;
  for (const auto& one : {regressors(0, 0, 20, 20), regressors(0, 0, 20, 20), regressors(0, 0, 20, 20),
                          regressors(-80, 0, 10, 10)})
    r.insert(r.end(), one.begin(), one.end());
  r[16 * 2 + 4] = 5.f;  // first point of the third anchor: x offset 5 pixels
  const std::vector<float> logits = {0.f, 1000.f, 2.f, 5.f};

  // No suppression: every candidate above the threshold, in anchor order;
  // the anchor whose box lies left of the input yields nothing.
  auto all = detector.decode(logits.data(), r.data(), 0.1f, -1.f);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FLOAT_EQ(all[0].score, 0.5f);
  EXPECT_EQ(all[1].score, 1.0f);  // the logit is clipped to 100
  EXPECT_FLOAT_EQ(all[0].x1, 0.15f);
  EXPECT_FLOAT_EQ(all[0].x2, 0.35f);
  EXPECT_FLOAT_EQ(all[2].points[0], 0.8f);
  EXPECT_FLOAT_EQ(all[2].points[1], 0.75f);

  // A score equal to the threshold is dropped.
  all = detector.decode(logits.data(), r.data(), 0.5f, -1.f);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].score, 1.0f);

  // With suppression the first two anchors overlap: the stronger stays.
  all = detector.decode(logits.data(), r.data(), 0.1f, 0.3f);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].score, 1.0f);
  EXPECT_FLOAT_EQ(all[0].x1, 0.2f);

  const BlfCNNDetector none = BlfCNNDetector::withoutNetwork(options(100), {});
  EXPECT_TRUE(none.decode(logits.data(), r.data(), 0.f, 0.3f).empty());
}

TEST(BlfCNNDetectorTest, FaceBoxFromPoints) {
  const BlfCNNDetector detector = BlfCNNDetector::withoutNetwork(options(128), {});
  BlfCandidate c{};
  c.score = 0.75f;
  // Eyes, nose, mouth, two ear points, relative to the input.
  const float points[12] = {0.375f, 0.375f, 0.625f, 0.375f, 0.5f, 0.5f, 0.5f, 0.625f, 0.25f, 0.5f, 0.75f, 0.5f};
  std::copy(points, points + 12, c.points);
  // An image of 256 x 512 (width x height): fx = 0.5, fy = 0.25.
  const auto face = detector.faceFromCandidate(c, 0.5f, 0.25f);
  EXPECT_EQ(face.score, 0.75f);
  EXPECT_EQ(face.points[0], cv::Point2f(96.f, 192.f));
  EXPECT_EQ(face.points[5], cv::Point2f(192.f, 256.f));
  // g = |p5 - p4| = 128, k = |p5 - p2| = 64, m = |eyes' middle - p3| = 128.
  EXPECT_EQ(face.x, 64);        // min(96 - 32, 192)
  EXPECT_EQ(face.y, 96);        // 192 - 96
  EXPECT_EQ(face.width, 128);   // max(128, 64)
  EXPECT_EQ(face.height, 275);  // 2.15 * 128, truncated
  // Points left of the input give a box beyond the image, not clipped.
  c.points[0] = -0.25f;
  EXPECT_LT(detector.faceFromCandidate(c, 0.5f, 0.25f).x, 0);
}

}  // namespace

namespace {

// A model of one anchor at the centre over a 4 x 4 network whose outputs are
// element i of output k = bases[k] + i + (sum of the input): for a black image
// (all inputs -1) the logit is 50 - 48 = 2 and regressor i is i.
std::string oneAnchorModel(bool scores_first) {
  namespace models = lumivex_test::tflite_models;
  const auto model = scores_first ? models::sumModel({1, 4, 4, 3}, {{1, 1}, {1, 16}}, {50.f, 48.f})
                                  : models::sumModel({1, 4, 4, 3}, {{1, 16}, {1, 1}}, {48.f, 50.f});
  return header(4, 4, scores_first, {0.5f, 0.5f, 1.f, 1.f}, 1) +
         netfile::network({3, 4, 4}, {19, 1, 1}, {models::adapterRecord(3, 4, 4, 19, 1, 1, model, true)});
}

BlfCNNDetector load(const std::string& bytes, nyx::utils::InferenceSettings settings = {}) {
  std::istringstream in(bytes);
  nyx::utils::binaryio::bifstream stream(in);
  return BlfCNNDetector(stream, settings);
}

TEST(BlfCNNDetectorTest, DetectRunsTheNetwork) {
  BlfCNNDetector detector = load(oneAnchorModel(true));
  const auto black = imaget::makeImageFromMat(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0)), false, false);
  const auto faces = detector.detect(black, 0.5f, 0.3f);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].score, static_cast<float>(1.0 / (1.0 + std::exp(-2.0))));
  // Point 0: (0.5 + 4 / 4, 0.5 + 5 / 4) of the input, in pixels of the 8 x 8 image.
  EXPECT_FLOAT_EQ(faces[0].points[0].x, 12.f);
  EXPECT_FLOAT_EQ(faces[0].points[0].y, 14.f);
  EXPECT_TRUE(detector.detect(black, 0.9f, 0.3f).empty());

  // A grey image gives what its three-channel copy gives.
  const auto grey = imaget::makeImageFromMat(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), false, false);
  const auto from_grey = detector.detect(grey, 0.5f, 0.3f);
  ASSERT_EQ(from_grey.size(), 1u);
  EXPECT_EQ(from_grey[0].x, faces[0].x);
  EXPECT_EQ(from_grey[0].height, faces[0].height);

  EXPECT_EQ(messageOf([&] { detector.detect(nullptr, 0.5f, 0.3f); }), "Assertion failed, error code: 0x78447771.");
}

TEST(BlfCNNDetectorTest, OutputBlocksFollowTheOrderFlag) {
  const auto black = imaget::makeImageFromMat(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0)), false, false);
  // Regressors first, as the file says.
  EXPECT_EQ(load(oneAnchorModel(false)).detect(black, 0.5f, 0.3f).size(), 1u);
  // The settings force scores first: the blocks no longer fit one anchor.
  nyx::utils::InferenceSettings settings;
  settings.force_scores_first = true;
  BlfCNNDetector forced = load(oneAnchorModel(false), settings);
  EXPECT_TRUE(forced.options.scores_first);
  EXPECT_EQ(codeOf([&] { forced.detect(black, 0.5f, 0.3f); }), 0x5e0c91d7u);

  // A header of two anchors over a network for one is refused at load.
  namespace models = lumivex_test::tflite_models;
  const std::string two_anchors =
      header(4, 4, true, {0.5f, 0.5f, 1.f, 1.f, 0.25f, 0.25f, 1.f, 1.f}, 2) +
      netfile::network({3, 4, 4}, {19, 1, 1},
                       {models::adapterRecord(3, 4, 4, 19, 1, 1,
                                              models::sumModel({1, 4, 4, 3}, {{1, 1}, {1, 16}}, {50.f, 48.f}), true)});
  EXPECT_EQ(codeOf([&] { load(two_anchors); }), 0x5e0c91d7u);
}

}  // namespace

namespace {

std::string writeModel(const std::string& bytes, nyx::inference::ModelKeyId family) {
  const std::string path = lumivex_test::makeTempDir() + "/blf.bin";
  netfile::writeFile(path, netfile::encipher(bytes, nyx::inference::modelKey(family), nyx::inference::kModelKeyLength));
  return path;
}

TEST(LoadBlfDetectorTest, KeysAndFiles) {
  using nyx::inference::ModelKeyId;
  const std::string front = writeModel(oneAnchorModel(true), ModelKeyId::BLF_DETECTOR_FRONT);
  nyx::detector::CnnModelKey key{front, "blf-front", {}};
  const cv::Ptr<BlfCNNDetector> detector = nyx::detector::loadBlfDetector(key);
  ASSERT_TRUE(detector);
  const auto black = imaget::makeImageFromMat(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0)), false, false);
  EXPECT_EQ(detector->detect(black, 0.5f, 0.3f).size(), 1u);

  // The file name takes the settings' suffix.
  const std::string back = writeModel(oneAnchorModel(true), ModelKeyId::BLF_DETECTOR_BACK);
  key = {back.substr(0, back.size() - 4), "blf-back", {}};
  key.settings.model_path_suffix = ".bin";
  EXPECT_EQ(nyx::detector::loadBlfDetector(key)->anchors.size(), 1u);
  // The other key deciphers nothing sensible.
  key.key_id = "blf-front";
  EXPECT_EQ(codeOf([&] { nyx::detector::loadBlfDetector(key); }), 0x0616033cu);

  key = {front, "blf-x", {}};
  EXPECT_EQ(messageOf([&] { nyx::detector::loadBlfDetector(key); }), "Assertion failed, error code: 0xc2d6d83f.");
  // A missing file is reported before the key id.
  key.path = front + ".missing";
  const std::string message = messageOf([&] { nyx::detector::loadBlfDetector(key); });
  EXPECT_EQ(codeOf([&] { nyx::detector::loadBlfDetector(key); }), 0xf48969e0u);
  EXPECT_EQ(message.rfind("Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                              key.path + ". System error description: ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("\") Error code: 0xf48969e0."), std::string::npos) << message;
}

}  // namespace

namespace {

// The prior table of the public 128 x 128 face detector network: a 16 x 16
// map with two anchors a cell, then an 8 x 8 map with six, cells row by row,
// centres ((x + 0.5) / n, (y + 0.5) / n), size 1.
std::vector<float> publicFrontAnchors() {
  std::vector<float> values;
  for (const auto& map : {std::make_pair(16, 2), std::make_pair(8, 6)}) {
    const int n = map.first;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        for (int a = 0; a < map.second; ++a) {
          for (const float v : {(x + 0.5f) / n, (y + 0.5f) / n, 1.f, 1.f}) values.push_back(v);
        }
  }
  return values;
}

TEST(LoadBlfDetectorTest, PublicFrontNetworkFindsTheFaceOfThePhoto) {
  const std::string layers_path = lumivex_test::dataDir() + "/blf_core/blf_front_core.layers";
  const std::string photo_path = lumivex_test::dataDir() + "/face_photo/astronaut.png";
  const std::string layers = lumivex_test::readFileBytes(layers_path);
  const cv::Mat photo = cv::imread(photo_path, cv::IMREAD_COLOR);
  ASSERT_FALSE(layers.empty() || photo.empty())
      << layers_path << " or " << photo_path << " is missing: run scripts/setup-deps.sh and build again";
  const auto network = lumivex_test::tflite_models::layerListModel(
      layers, lumivex_test::readFloats(lumivex_test::dataDir() + "/blf_core/blf_front_core.weights"));

  constexpr std::int32_t kAnchors = 896;
  const std::vector<float> anchors = publicFrontAnchors();
  ASSERT_EQ(anchors.size(), 4u * kAnchors);
  // Two outputs, regressors first: the adapter packs them counts first.
  const std::string bytes =
      header(128, 128, false, anchors, kAnchors) +
      netfile::network({3, 128, 128}, {2 + 17 * kAnchors, 1, 1},
                       {lumivex_test::tflite_models::adapterRecord(3, 128, 128, 2 + 17 * kAnchors, 1, 1, network,
                                                                    true)});
  const std::string path = writeModel(bytes, nyx::inference::ModelKeyId::BLF_DETECTOR_FRONT);
  const cv::Ptr<BlfCNNDetector> detector = nyx::detector::loadBlfDetector({path, "blf-front", {}});
  ASSERT_TRUE(detector);

  const auto faces = detector->detect(imaget::makeImageFromMat(photo, false, false), 0.5f, 0.3f);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_GT(faces[0].score, 0.5f);
  const cv::Point centre(faces[0].x + faces[0].width / 2, faces[0].y + faces[0].height / 2);
  EXPECT_TRUE(cv::Rect(179, 82, 93, 93).contains(centre))
      << "face " << faces[0].x << ", " << faces[0].y << ", " << faces[0].width << " x " << faces[0].height;
}

}  // namespace
