/*
 * Checks the face attribute estimators: FaceMask's score and verdict, eye openness from iris
 * landmark geometry in EyeOpenness and from a network in EyeOpennessCNN, the shared base methods
 * and model keys, and the block configuration FaceMaskMobileNetV2 builds. Each network is a small
 * synthetic model that writeNetwork enciphers under its attribute's key. maskModel answers a
 * constant, while eyeModel answers the mean of its input plus a bias. eye() and face21() supply
 * landmark sets with known distances and positions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "estimators/eye_openness.hpp"
#include "estimators/eye_openness_cnn.hpp"
#include "estimators/face_mask.hpp"
#include "estimators/face_mask_mobilenet_v2.hpp"
#include "inference/model_keys.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using lumivex_test::netfile::Shape;
using nyx::faceattributes::EyeOpenness;
using nyx::faceattributes::EyeOpennessCNN;
using nyx::faceattributes::FaceMask;
using nyx::fitter::NyxKeyPoints;

namespace {

std::string writeNetwork(const std::string& dir, const std::string& name, const std::string& network,
                         nyx::inference::ModelKeyId key) {
  const std::string path = dir + "/" + name;
  // Key length 128, matching the first value selectModelKey returns for eyes_openness_v2.
  lumivex_test::fittermodels::writeEnciphered(path, network, nyx::inference::modelKey(key), 128);
  return path;
}

std::string maskModel(const std::string& dir, float output, Shape input = {3, 112, 112}) {
  return writeNetwork(dir, "mask.enc", lumivex_test::fittermodels::constantNetwork(input, {output}),
                      nyx::inference::ModelKeyId::FACE_ATTRIBUTE_MASK);
}

// An eye network answering the mean of its (normalised) input plus `bias`.
std::string eyeModel(const std::string& dir, float bias, Shape input = {1, 64, 64}) {
  using namespace lumivex_test::netfile;
  Pooling pooling;
  // Kernel and stride both span the whole input, so pooling yields a single mean, which the linear
  // layer (weight 1) shifts by bias.
  pooling.kernel_rows = pooling.d_row = input.rows;
  pooling.kernel_cols = pooling.d_col = input.cols;
  const Shape one{1, 1, 1};
  return writeNetwork(dir, "eyes.enc",
                      network(input, one, {averagePooling(input, one, pooling), linear(one, one, 1, 1, {1}, {bias})}),
                      nyx::inference::ModelKeyId::FACE_ATTRIBUTE_EYES_V2);
}

NyxKeyPoints face21() {
  std::vector<cv::Point2f> p;
  // The 21-point pattern at twice the scale, around (100, 100) of a 200 x 200 image.
  for (int i = 0; i < 21; ++i) p.emplace_back(100 + 2 * (-15 + 1.5f * i), 100 + 2 * (-10 + 1.f * (i % 7)));
  return nyx::fitter::keyPointsFromFda21(p, {});
}

// One eye's 20 points: d(5, 13) = 10 and the three contour distances a, b, c.
std::vector<NyxKeyPoints::Point> eye(double a, double b, double c) {
  std::vector<NyxKeyPoints::Point> points(20);
  // Unused points sit at (1, 1). Points 5 and 13 fix the width at 10, and the pairs 7-17, 8-16 and
  // 9-15 are vertical spans of a, b and c.
  for (auto& p : points) p.x = p.y = 1;
  points[5].x = 0, points[5].y = 0;
  points[13].x = 10, points[13].y = 0;
  points[7].x = 0, points[7].y = 0, points[17].x = 0, points[17].y = a;
  points[8].x = 0, points[8].y = 0, points[16].x = 0, points[16].y = b;
  points[9].x = 0, points[9].y = 0, points[15].x = 0, points[15].y = c;
  return points;
}

}  // namespace

TEST(FaceAttributeTest, BaseOperationsAndKeys) {
  // The older key name is refused, while eyes_openness_v2 maps to a key of length 128.
  EXPECT_EQ(messageOf([] { nyx::faceattributes::selectModelKey("eyes_openness"); }),
            "Assertion failed, error code: 0x5134357a.");
  EXPECT_EQ(nyx::faceattributes::selectModelKey("eyes_openness_v2").first, 128u);
  const std::string dir = lumivex_test::makeTempDir();
  FaceMask mask(maskModel(dir, 0.5f), "masked_face", nyx::utils::InferenceSettings());
  bool l = false, r = false;
  float ls = 0, rs = 0;
  // FaceMask inherits eye methods that throw, one for landmark input and one for iris input.
  EXPECT_EQ(messageOf([&] { mask.estimateEyes(nullptr, NyxKeyPoints(), l, r, ls, rs, 0); }),
            "Error 'This is the basic method', error code: 0x43835851.");
  EXPECT_EQ(codeOf([&] { mask.estimateEyesByIris({}, nullptr, {}, {}, l, r, ls, rs, 0, 0); }), 0x4383585eu);
  EyeOpenness iris("", nyx::utils::InferenceSettings());
  // An empty image is refused with its own code.
  EXPECT_EQ(codeOf([&] { iris.estimate(cv::Mat(), NyxKeyPoints(), l, ls, 0); }), 0x59ac1729u);
}

TEST(FaceAttributeTest, MaskScoreAndVerdict) {
  const std::string dir = lumivex_test::makeTempDir();
  cv::Mat image(200, 200, CV_8UC3);
  cv::randu(image, 0, 255);
  const struct {
    float output, threshold;
    bool verdict;
    float score;
  } cases[] = {{1.7f, 0.5f, true, 1.0f}, {-0.2f, 0.5f, false, -0.2f}, {0.25f, 0.25f, true, 0.25f}};
  for (const auto& c : cases) {
    FaceMask mask(maskModel(dir, c.output), "masked_face", nyx::utils::InferenceSettings());
    bool verdict = !c.verdict;
    float score = -9;
    mask.estimate(image, face21(), verdict, score, c.threshold);
    EXPECT_EQ(verdict, c.verdict) << c.output;
    EXPECT_EQ(score, c.score) << c.output;
  }
  FaceMask nan_mask(maskModel(dir, NAN), "masked_face", nyx::utils::InferenceSettings());
  bool verdict = false;
  float score = -9;
  // A NaN output throws and leaves the caller's score at -9.
  EXPECT_EQ(codeOf([&] { nan_mask.estimate(image, face21(), verdict, score, 0.5f); }), 0x7b2f4e90u);
  EXPECT_EQ(score, -9);
  // A single-channel image is refused.
  EXPECT_EQ(codeOf([&] { nan_mask.estimate(cv::Mat(200, 200, CV_8UC1), face21(), verdict, score, 0.5f); }),
            0xe83b0012u);
  // A model with a 64 x 64 input is refused on construction, and so is a missing file.
  EXPECT_EQ(codeOf([&] { FaceMask(maskModel(dir, 0.5f, {3, 64, 64}), "masked_face", {}); }), 0x6c01d3a5u);
  EXPECT_EQ(codeOf([&] { FaceMask(dir + "/none.enc", "masked_face", {}); }), 0xc9c7df25u);
}

TEST(FaceAttributeTest, IrisEyeOpenness) {
  const struct {
    double a, b, c;  // contour distances over d(5, 13) = 10
    float threshold;
    float score;
    bool verdict;
  } cases[] = {
      {10, 5, 5, 0.5f, 1.0f, true},  // ratio 2
      {2, 1, 1, 0.0f, 0.0f, false},  // ratio 0.4
      {4, 3, 2, 0.5f, 0.5f, false},  // ratio 0.9: a threshold equal to the score is no open eye
  };
  for (const auto& c : cases) {
    const auto result = EyeOpenness::measureEyeOpenness(eye(c.a, c.b, c.c), c.threshold);
    EXPECT_NEAR(result.second, c.score, 1e-6f) << c.a;
    EXPECT_EQ(result.first, c.verdict) << c.a;
  }
  // With every point at the origin the width is 0; the score comes back as -1 and the verdict as
  // false.
  const auto zero = EyeOpenness::measureEyeOpenness(std::vector<NyxKeyPoints::Point>(20), -1.0f);
  EXPECT_EQ(zero.second, -1.0f);
  EXPECT_FALSE(zero.first);

  // The model path need not exist for measurement from iris points, and no fitter is loaded.
  EyeOpenness estimator("/no/iris/model", nyx::utils::InferenceSettings());
  const auto set = [](const std::vector<NyxKeyPoints::Point>& points) {
    NyxKeyPoints kp;
    kp.points_source = NyxKeyPoints::PS_IRIS;
    kp.setPoints(points);
    return kp;
  };
  std::vector<NyxKeyPoints::Point> both = eye(10, 5, 5);
  const std::vector<NyxKeyPoints::Point> right = eye(2, 1, 1);
  // 40 points: the first 20 (ratio 2) are the left eye and the next 20 (ratio 0.4) are the right
  // eye.
  both.insert(both.end(), right.begin(), right.end());
  bool lv = false, rv = true;
  float ls = 0, rs = 0;
  estimator.estimateEyesByIris(set(both), nullptr, {}, {}, lv, rv, ls, rs, 0, 0.5f);
  EXPECT_TRUE(lv);
  EXPECT_FALSE(rv);
  EXPECT_EQ(ls, 1.0f);
  EXPECT_EQ(rs, 0.0f);
  EXPECT_FALSE(estimator.hasFitter());
  // A single eye's 20 points fail the iris point count check.
  EXPECT_EQ(messageOf([&] {
              estimator.estimateEyesByIris(set(eye(10, 5, 5)), nullptr, {}, {}, lv, rv, ls, rs, 0, 0.5f);
            }),
            "Assertion 'iris_keypoints_size == iris_kps.size()' failed, error code: 0x37fdc89d.");
}

TEST(FaceAttributeTest, NetworkEyeOpenness) {
  const cv::Matx23f m = EyeOpennessCNN::fitEyeSimilarity({30, 40}, {93, 40});
  // The similarity sends (68, 29) to x = 30 and (131, 29) to y = 40, which are the given eye
  // positions.
  EXPECT_NEAR(m(0, 0) * 68 + m(0, 1) * 29 + m(0, 2), 30, 1e-3);
  EXPECT_NEAR(m(1, 0) * 131 + m(1, 1) * 29 + m(1, 2), 40, 1e-3);

  const std::string dir = lumivex_test::makeTempDir();
  cv::Mat gray(200, 200, CV_8UC1);
  cv::randu(gray, 0, 255);
  const imaget::ImagePtr textured = imaget::makeImageFromMat(gray, false, false);
  const imaget::ImagePtr flat = imaget::makeImageFromMat(cv::Mat(200, 200, CV_8UC1, cv::Scalar(90)), false, false);
  NyxKeyPoints eyes;
  eyes.points_source = NyxKeyPoints::PS_UNDEFINED;
  std::vector<NyxKeyPoints::Point> points(2);
  points[0].feature = NyxKeyPoints::FF_LEFT_EYE, points[0].x = 70, points[0].y = 80;
  points[1].feature = NyxKeyPoints::FF_RIGHT_EYE, points[1].x = 130, points[1].y = 80;
  eyes.setPoints(points);
  const struct {
    float bias;
    imaget::ImagePtr image;
    float score;
  } cases[] = {{0.25f, textured, 0.75f}, {1.2f, textured, 0.0f}, {0.25f, flat, 0.75f}};
  for (const auto& c : cases) {
    EyeOpennessCNN estimator(eyeModel(dir, c.bias), "eyes_openness_v2", nyx::utils::InferenceSettings());
    bool lv = false, rv = false;
    float ls = -1, rs = -1;
    estimator.estimateEyes(c.image, eyes, lv, rv, ls, rs, 0.5f);
    // The normalised patch has mean 0 (or is all zeros when flat).
    EXPECT_NEAR(ls, c.score, 1e-5f) << c.bias;
    EXPECT_NEAR(rs, c.score, 1e-5f) << c.bias;
    // The eye counts as open only when the score is above the 0.5 threshold.
    EXPECT_EQ(lv, c.score > 0.5f);
  }
  // A 32 x 32 model, a missing file and a NaN output each fail with their own code.
  EXPECT_EQ(codeOf([&] { EyeOpennessCNN(eyeModel(dir, 0, {1, 32, 32}), "eyes_openness_v2", {}); }), 0x1d7e4c90u);
  EXPECT_EQ(codeOf([&] { EyeOpennessCNN(dir + "/none.enc", "eyes_openness_v2", {}); }), 0xc9c7df23u);
  EyeOpennessCNN nan_estimator(eyeModel(dir, NAN), "eyes_openness_v2", {});
  bool lv = false, rv = false;
  float ls = -1, rs = -1;
  EXPECT_EQ(codeOf([&] { nan_estimator.estimateEyes(textured, eyes, lv, rv, ls, rs, 0.5f); }), 0x7b2f4e91u);
}

TEST(FaceAttributeTest, MaskBlockConfiguration) {
  using nyx::faceattributes::FaceMaskMobileNetV2;
  // The arguments land in model_path, ONNXRuntime.library_path, ONNXRuntime.use_cuda and
  // confidence_threshold.
  const auto config = FaceMaskMobileNetV2::blockConfig("/m/mask.onnx", "/opt/onnx/", true, 0.25);
  EXPECT_EQ(config["model_path"].get<std::string>(), "/m/mask.onnx");
  EXPECT_EQ(config["confidence_threshold"].get<double>(), 0.25);
  EXPECT_TRUE(config["ONNXRuntime"]["use_cuda"].get<bool>());
  EXPECT_EQ(config["ONNXRuntime"]["library_path"].get<std::string>(), "/opt/onnx/");
}
