/*
 * Tests the two-network ULD face detector: the prior tables for each input size, load-time checks
 * on the serialized networks, the uldNms grouping modes, the mapping of decoded boxes from the
 * letterboxed network input back to image pixels, the letterbox helper itself, and loading an
 * enciphered model file by key id. Models are built in memory by the test-support writer as two
 * networks with given output values, concatenated. This lets each network's output be set prior by
 * prior and read back through load().
 */
#include "detectors/uld_cnn_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "inference/model_keys.hpp"
#include "support/detector_model_writer.hpp"
#include "support/error_capture.hpp"
#include "utils/binary_io.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::detector::UldBox;
using nyx::detector::UldCNNDetector;
namespace models = lumivex_test::detector_models;

// Number of priors uldPriors yields for a 320 x 240 input, as PriorTables checks. Every network
// output here is sized from it, and LoadChecks refuses outputs 6 floats short of, or 1 float over,
// 6 × 4420.
constexpr std::size_t kPriors320 = 4420;

// Reads a detector from in-memory bytes through the binary stream reader, with default settings
// ({}). Any load failure surfaces as a thrown error that codeOf and messageOf capture.
UldCNNDetector load(const std::string& bytes) {
  std::istringstream in(bytes);
  nyx::utils::binaryio::bifstream stream(in);
  return UldCNNDetector(stream, {});
}

// Both networks of 320 x 240 with the given outputs.
std::string model(const std::vector<float>& first, const std::vector<float>& second) {
  // The loader reads the two networks back to back from one stream, so their bytes are
  // concatenated in order.
  return models::constantNetwork(320, 240, first) + models::constantNetwork(320, 240, second);
}

// An output of the right length for 320 x 240 that singles out no prior. It is used where a
// network must load but take no part in what is checked.
std::vector<float> noFaces() { return models::uldOutput(kPriors320, {}); }

TEST(UldCNNDetectorTest, PriorTables) {
  // Priors are fractions of the input size. The first is a 10 x 10 pixel box centred at (4, 4),
  // since 0.03125 × 320 = 10 and 0.0125 × 320 = 4. The last is 256 x 240 centred at (288, 210).
  const auto priors = nyx::detector::uldPriors(320, 240);
  ASSERT_EQ(priors.size(), kPriors320);
  EXPECT_EQ(priors.front().x_center, 0.0125f);
  EXPECT_EQ(priors.front().y_center, 0.016666668f);
  EXPECT_EQ(priors.front().width, 0.03125f);
  EXPECT_EQ(priors.front().height, 0.041666668f);
  EXPECT_EQ(priors.back().x_center, 0.9f);
  EXPECT_EQ(priors.back().y_center, 0.875f);
  EXPECT_EQ(priors.back().width, 0.8f);
  EXPECT_EQ(priors.back().height, 1.0f);
  EXPECT_EQ(nyx::detector::uldPriors(640, 480).size(), 17640u);
  EXPECT_EQ(nyx::detector::uldPriors(1280, 960).size(), 70500u);
  // A size with no prior table yields an empty list rather than an error; the loader turns that
  // into the first failure case of LoadChecks.
  EXPECT_TRUE(nyx::detector::uldPriors(400, 300).empty());
}

TEST(UldCNNDetectorTest, LoadChecks) {
  EXPECT_EQ(load(model(noFaces(), noFaces())).priors().size(), kPriors320);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t code;
  };
  const std::vector<float> six(6, 0.f);
  // Each case must fail to load with its code: a 400 x 300 network, a second network whose input
  // height differs from the first, and outputs that are not exactly 6 floats per prior.
  const Case cases[] = {
      {"width without priors", models::constantNetwork(400, 300, six) + models::constantNetwork(400, 300, six),
       0x3c5e91a7},
      {"second input size", models::constantNetwork(320, 240, noFaces()) + models::constantNetwork(320, 200, noFaces()),
       0x6a0d4f52},
      {"short first output", model(std::vector<float>(6 * kPriors320 - 6, 0.f), noFaces()), 0x51b7e2c9},
      {"long second output", model(noFaces(), std::vector<float>(6 * kPriors320 + 1, 0.f)), 0x51b7e2c9},
  };
  for (const Case& c : cases) EXPECT_EQ(codeOf([&] { load(c.bytes); }), c.code) << c.what;
}

TEST(UldCNNDetectorTest, NmsTypes) {
  // One group: the second box overlaps the first by IoU 0.6.
  const UldBox weak{0.f, 0.f, 10.f, 10.f, 0.1f};
  // Worked out: the intersection is 10 × 7.5 = 75 and the union is 100 + 100 − 75 = 125, which
  // gives 0.6, above the 0.5 threshold.
  const UldBox strong{0.f, 2.5f, 10.f, 12.5f, 0.9f};
  std::vector<UldBox> boxes = {weak, strong};
  std::vector<UldBox> result = {UldBox{1.f, 1.f, 2.f, 2.f, 0.5f}};
  // Type 2 blends a group into one box, weighted by the softmax of the scores. The score is 0.69 ×
  // 0.9 + 0.31 × 0.1 ≈ 0.65, y1 is 0.69 × 2.5 + 0.31 × 0, and x2 is 10 in both boxes so it stays
  // 10.
  nyx::detector::uldNms(boxes, result, 2, 0.5f);
  ASSERT_EQ(result.size(), 2u);  // appended, not cleared
  const float w_strong = std::exp(0.9f) / (std::exp(0.9f) + std::exp(0.1f));
  EXPECT_NEAR(w_strong, 0.69f, 0.005f);
  EXPECT_NEAR(result[1].score, 0.65f, 0.005f);
  EXPECT_FLOAT_EQ(result[1].y1, w_strong * 2.5f);
  EXPECT_FLOAT_EQ(result[1].x2, 10.f);

  boxes = {weak, strong};
  result.clear();
  // Type 1 keeps only the highest-scoring box of the group, unchanged.
  nyx::detector::uldNms(boxes, result, 1, 0.5f);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].score, 0.9f);
  EXPECT_EQ(result[0].y1, 2.5f);
  // Above the threshold nothing groups: both stay, strongest first.
  boxes = {weak, strong};
  result.clear();
  nyx::detector::uldNms(boxes, result, 1, 0.7f);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].score, 0.9f);

  // Boxes that only touch never group, whatever the threshold.
  boxes = {UldBox{0.f, 0.f, 1.f, 1.f, 0.8f}, UldBox{1.f, 0.f, 2.f, 1.f, 0.7f}};
  result.clear();
  // Their intersection has zero area, so an IoU of 0 does not exceed even a threshold of 0.
  nyx::detector::uldNms(boxes, result, 2, 0.f);
  EXPECT_EQ(result.size(), 2u);

  boxes.clear();
  result.clear();
  // An unknown type on empty input returns nothing without complaint; the type is rejected only
  // once there is a box to group.
  nyx::detector::uldNms(boxes, result, 3, 0.5f);
  EXPECT_TRUE(result.empty());
  boxes = {weak};
  EXPECT_EQ(messageOf([&] { nyx::detector::uldNms(boxes, result, 3, 0.5f); }),
            "Assertion failed (Wrong nms_type), error code: 0x51e2d84d.");
}

TEST(UldCNNDetectorTest, DetectMapsBoxesToTheImage) {
  // Prior 0 of the first network, prior 4419 of the second (its box is the
  // prior's own: zero regressions).
  const auto first = models::uldOutput(kPriors320, {{0, 0.9f, {0.f, 0.f, 0.f, 0.f}}});
  const auto second = models::uldOutput(kPriors320, {{kPriors320 - 1, 0.8f, {0.f, 0.f, 0.f, 0.f}}});
  UldCNNDetector detector = load(model(first, second));
  const auto image = imaget::makeImageFromMat(cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 20, 30)), false, false);

  // The second argument is the score threshold (see the 0.9 case below); the last two are the
  // per-network gates.
  const auto both = detector.detect(image, 0.5f, 0.3f, 0.f, 0.f);
  ASSERT_EQ(both.size(), 2u);
  // Same aspect as the input: no padding, the box scales by 2.
  EXPECT_FLOAT_EQ(both[0].x1, 0.f);  // clamped at the left edge
  // Prior 0 with zero regressions keeps its own size, spanning 0.0125 ± 0.015625 across. So x1 =
  // −0.003125 is clamped to 0, x2 = 0.028125 × 640 = 18, and y2 = 0.0375 × 480 = 18.
  EXPECT_FLOAT_EQ(both[0].x2, (0.0125f + 0.015625f) * 640.f);
  EXPECT_FLOAT_EQ(both[0].y2, (0.016666668f + 0.020833334f) * 480.f);
  EXPECT_FLOAT_EQ(both[0].score, 0.9f);
  // The last prior spans 0.9 ± 0.4 across, so x1 = 0.5 × 640 = 320. Its bottom, 0.875 + 0.5,
  // overruns the input, so y2 is clamped to 480.
  EXPECT_FLOAT_EQ(both[1].x1, (0.9f - 0.4f) * 640.f);
  EXPECT_FLOAT_EQ(both[1].y2, 480.f);

  // Gates: 1 switches a network off; both off runs nothing (a null image is
  // not even looked at).
  ASSERT_EQ(detector.detect(image, 0.5f, 0.3f, 1.f, 0.5f).size(), 1u);
  EXPECT_FLOAT_EQ(detector.detect(image, 0.5f, 0.3f, 1.f, 0.5f)[0].score, 0.8f);
  EXPECT_TRUE(detector.detect(nullptr, 0.5f, 0.3f, 1.f, 1.f).empty());
  // With the first network on, the null image is used and rejected with a coded assertion.
  EXPECT_EQ(messageOf([&] { detector.detect(nullptr, 0.5f, 0.3f, 0.f, 1.f); }),
            "Assertion failed, error code: 0x75ac89a9.");
  // A score equal to the threshold is not decoded.
  EXPECT_TRUE(detector.detect(image, 0.9f, 0.3f, 0.f, 1.f).empty());

  // A square image is padded left and right: 40 of 320 input columns on
  // each side, so x maps through (x - 0.125) / 0.75 and may leave the image.
  const auto square = imaget::makeImageFromMat(cv::Mat(300, 300, CV_8UC3, cv::Scalar(0, 0, 0)), false, false);
  // Scale min(320/300, 240/300) = 0.8 gives a 240 x 240 picture, leaving 40 columns, 0.125 of the
  // width, on each side. The clamp to 0 seen in the first case happens in input coordinates before
  // this mapping. So x1 = −0.125 / 0.75 × 300 = −50 and x2 = −38.75, both left of the image.
  const auto padded = detector.detect(square, 0.5f, 0.3f, 0.f, 1.f);
  ASSERT_EQ(padded.size(), 1u);
  EXPECT_FLOAT_EQ(padded[0].x1, (0.f - 0.125f) / 0.75f * 300.f);
  EXPECT_LT(padded[0].x1, 0.f);
  EXPECT_FLOAT_EQ(padded[0].x2, (0.028125f - 0.125f) / 0.75f * 300.f);

  // A grey image gives what its three-channel copy gives.
  const auto grey = imaget::makeImageFromMat(cv::Mat(300, 300, CV_8UC1, cv::Scalar(0)), false, false);
  const auto from_grey = detector.detect(grey, 0.5f, 0.3f, 0.f, 1.f);
  ASSERT_EQ(from_grey.size(), 1u);
  // Exact equality, not a tolerance: the grey path must produce the very same floats.
  EXPECT_EQ(from_grey[0].x1, padded[0].x1);
  EXPECT_EQ(from_grey[0].y2, padded[0].y2);
}

TEST(UldCNNDetectorTest, LetterboxPadsAroundTheScaledImage) {
  const cv::Mat image(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  // Scale min(320/200, 240/100) = 1.6 makes the 200 x 100 image 320 x 160. That leaves (240 − 160)
  // / 2 = 40 rows of fill value 0 above it, so row 39 is fill and row 40 is image.
  const auto boxed = nyx::detector::letterbox(image, cv::Size(320, 240), 0);
  EXPECT_EQ(boxed.image.size(), cv::Size(320, 240));
  EXPECT_EQ(boxed.scaled_width, 320.f);
  EXPECT_EQ(boxed.scaled_height, 160.f);
  EXPECT_EQ(boxed.left, 0.f);
  EXPECT_EQ(boxed.top, 40.f);
  EXPECT_EQ(boxed.image.at<cv::Vec3b>(39, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(boxed.image.at<cv::Vec3b>(40, 0), cv::Vec3b(255, 255, 255));
  // A one-pixel-wide strip still gives a full input.
  const auto thin = nyx::detector::letterbox(cv::Mat(5000, 1, CV_8UC3, cv::Scalar(1, 2, 3)), cv::Size(320, 240), 0);
  EXPECT_EQ(thin.image.size(), cv::Size(320, 240));
}

TEST(LoadUldDetectorTest, KeysAndFiles) {
  const std::string plain = model(noFaces(), noFaces());
  // The file is enciphered with the part-2 key, so only key id "uld-part2" is expected to read it
  // back.
  const std::string path = models::writeEnciphered(
      plain, nyx::inference::modelKey(nyx::inference::ModelKeyId::ULD_DETECTOR_PART2), "uld.bin");
  nyx::detector::CnnModelKey key{path, "uld-part2", {}};
  EXPECT_EQ(nyx::detector::loadUldDetector(key)->priors().size(), kPriors320);
  // The wrong key deciphers garbage.
  key.key_id = "uld-part1";
  // A different known key deciphers to bytes that must fail to load. Where they break depends on
  // the garbage, so the test pins no single code.
  EXPECT_NE(codeOf([&] { nyx::detector::loadUldDetector(key); }), 0xffffffffu);
  key.key_id = "uld-part4";
  // An id with no model key gives its own assertion.
  EXPECT_EQ(messageOf([&] { nyx::detector::loadUldDetector(key); }), "Assertion failed, error code: 0x7683120c.");
  key.key_id = "uld-part2";
  // The suffix is appended to the model path, so the open fails on path + ".missing" and the
  // message carries the system error text.
  key.settings.model_path_suffix = ".missing";
  EXPECT_EQ(messageOf([&] { nyx::detector::loadUldDetector(key); }),
            "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " + path +
                ".missing. System error description: No such file or directory. \"\") Error code: 0xbca0be1d.");
}

}  // namespace
