// The iris fitter and its network cache.
#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "fitters/cnn_fitter.hpp"
#include "fitters/iris_fitter.hpp"
#include "inference/model_keys.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/image_t.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace fm = lumivex_test::fittermodels;

// The network is loaded once to register its mini hash as the expected hash for id 2. The fitter
// constructor checks it against that hash. The file is then written enciphered with id 2's model
// key.
std::string writeModel(const std::string& path, const std::string& network) {
  std::istringstream in(network);
  setExpectedCnnMiniHashForTesting(
      2, static_cast<std::uint32_t>(cnn::loadNetwork(in, utils::InferenceSettings())->mini_hash()));
  fm::writeEnciphered(path, network, inference::modelKeyAt(inference::ModelKeyId::CNN_FITTER_FIRST, 2),
                      inference::kModelKeyLength);
  return path;
}

// Two packed outputs: 211 contour values (point j at (4j + 2, 3j + 1)) and
// 15 iris values (point i at (30 + i, 32)).
std::vector<std::vector<float>> irisOutputs() {
  // Contour holds 211 values, three per point, and only the first 15 points are set. Iris holds
  // five points, three values each.
  std::vector<float> contour(211, 0.f), iris(15, 0.f);
  for (int j = 0; j < 15; ++j) {
    // Point j is set to (4j + 2, 3j + 1); for example, j = 2 gives (10, 7).
    contour[3 * j] = 4.f * j + 2.f;
    contour[3 * j + 1] = 3.f * j + 1.f;
  }
  for (int i = 0; i < 5; ++i) {
    iris[3 * i] = 30.f + i;
    iris[3 * i + 1] = 32.f;
  }
  return {contour, iris};
}

// A face of FDA points (the mean layout at twice the size), the left eye
// visible, the right one not.
NyxKeyPoints faceKeyPoints(float left_visibility, float right_visibility) {
  const CNNFitterParams params = getFitterParams(0);
  std::vector<cv::Point2f> points;
  for (int i = 0; i < 21; ++i) {
    // Uses the first of the three mean positions for each of the 21 points, doubled and shifted by
    // (30, 20).
    const cv::Point2f p = params.params.at("mean_points")[i][0].get<cv::Point2f>();
    points.emplace_back(p.x * 2.f + 30.f, p.y * 2.f + 20.f);
  }
  std::vector<float> visibility(21, 1.f);
  // The two arguments set the visibility of points 7 and 10, which decide whether each eye is
  // fitted.
  visibility[7] = left_visibility;
  visibility[10] = right_visibility;
  NyxKeyPoints kp = keyPointsFromFda21(points, visibility);
  kp.with_points_visibility = true;
  // A z of 7 on the left-eye points reappears as the z of that eye's fitted points.
  for (auto& p : kp.points) p.z = p.feature == NyxKeyPoints::FF_LEFT_EYE ? 7.0 : 0.0;
  return kp;
}

imaget::ImagePtr testImage() {
  cv::Mat bgr(240, 260, CV_8UC3);
  for (int r = 0; r < bgr.rows; ++r)
    for (int c = 0; c < bgr.cols; ++c) bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(r), uchar(c), uchar(r ^ c));
  return imaget::makeImageFromMat(bgr, false, false);
}

class IrisFitterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = lumivex_test::makeTempDir(); }
  void TearDown() override {
    // Drops cached networks and registered hashes, so no test sees another's.
    utils::releaseAlgorithmsCache();
    resetExpectedCnnMiniHashesForTesting();
  }
  std::string model(const std::vector<std::vector<float>>& outputs, const std::string& name = "iris.bin") {
    // A constant network with a 3 x 64 x 64 input whose outputs are the packed vectors.
    return writeModel(dir + "/" + name, fm::packedConstantNetwork({3, 64, 64}, outputs));
  }
  std::string dir;
};

TEST_F(IrisFitterTest, ParamsAndLoadErrors) {
  // Ids 0 and 1 have no iris record; only id 2 does.
  for (int id : {0, 1})
    EXPECT_EQ(messageOf([&] { getIrisParams(id); }), "Assertion 'false' failed, error code: 0x46389452.");
  EXPECT_EQ(getIrisParams(2).cnn_output_channels, 228);
  EXPECT_EQ(messageOf([&] { IrisFitter::loadModel({3, dir + "/absent.bin", {}}); }),
            "Assertion 'id < int(FITTER_IDS_COUNT)' failed, error code: 0xb2053430.");
  // Ids below zero fail with a different code than ids past the range.
  EXPECT_EQ(codeOf([&] { IrisFitter::loadModel({-1, dir + "/absent.bin", {}}); }), 0xe5d882f2u);

  const IrisFitterModelKey missing{2, dir + "/absent.bin", {}};
  EXPECT_EQ(messageOf([&] { IrisFitter(2, missing.model_path, missing.settings, false); }),
            "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " + dir +
                "/absent.bin. System error description: No such file or directory. \"\") Error code: 0x695f1cf3.");
  std::int32_t use_count = -1;
  bool has_network = true;
  // After a failed load, the entry can still be inspected, with no users and no network.
  ASSERT_TRUE(IrisFitter::inspectModelEntry(missing, use_count, has_network));
  EXPECT_EQ(use_count, 0);
  EXPECT_FALSE(has_network);

  const std::string path = model(irisOutputs());
  // Replacing the registered hash makes the loaded network's hash mismatch.
  setExpectedCnnMiniHashForTesting(2, 12345u);
  EXPECT_EQ(messageOf([&] { IrisFitter(2, path, utils::InferenceSettings(), false); }),
            "Assertion 'result->mini_hash() == fitter_id_2_cnn_minihash[id]' failed, error code: 0x8718bcee.");

  // An output of 227 values is refused, because id 2 needs 228 channels.
  const std::string wrong_size = writeModel(dir + "/wrong.bin", fm::constantNetwork({3, 64, 64}, std::vector<float>(227)));
  EXPECT_EQ(codeOf([&] { IrisFitter(2, wrong_size, utils::InferenceSettings(), false); }), 0x2d84ed45u);
}

TEST_F(IrisFitterTest, SharedNetworksAndSettingsEquality) {
  const std::string path = model(irisOutputs());
  utils::InferenceSettings settings;
  settings.use_advanced_multithreading = false;
  const IrisFitterModelKey key{2, path, settings};
  std::int32_t use_count = 0;
  bool has_network = false;
  {
    IrisFitter a(2, path, settings, false);
    {
      IrisFitter b(2, path, settings, false);
      ASSERT_TRUE(IrisFitter::inspectModelEntry(key, use_count, has_network));
      // Both fitters share one cache entry, so its use count is 2.
      EXPECT_EQ(use_count, 2);
    }
    IrisFitter::inspectModelEntry(key, use_count, has_network);
    EXPECT_EQ(use_count, 1);
    EXPECT_TRUE(has_network);
  }
  IrisFitter::inspectModelEntry(key, use_count, has_network);
  // When the last fitter goes, the count drops to 0 and the network is released.
  EXPECT_EQ(use_count, 0);
  EXPECT_FALSE(has_network);

  // While the cache is kept, the network outlives its last fitter until releaseAlgorithmsCache.
  utils::keepAlgorithmsCache();
  { IrisFitter a(2, path, settings, false); }
  IrisFitter::inspectModelEntry(key, use_count, has_network);
  EXPECT_TRUE(has_network);
  utils::releaseAlgorithmsCache();
  IrisFitter::inspectModelEntry(key, use_count, has_network);
  EXPECT_FALSE(has_network);

  utils::InferenceSettings on1, on2;  // two separate records, multithreading on
  // Two default records with multithreading on compare unequal; with it off on one, they compare
  // equal.
  EXPECT_FALSE(inferenceSettingsCacheEqual(on1, on2));
  on2.use_advanced_multithreading = false;
  EXPECT_TRUE(inferenceSettingsCacheEqual(on1, on2));
  on2.use_legacy = true;
  // use_legacy does not take part in the comparison, but num_threads does.
  EXPECT_TRUE(inferenceSettingsCacheEqual(on1, on2));
  on2.num_threads = 2;
  EXPECT_FALSE(inferenceSettingsCacheEqual(on1, on2));
}

TEST_F(IrisFitterTest, EyesWithoutVisibilityGiveZeros) {
  IrisFitter fitter(2, model(irisOutputs()), utils::InferenceSettings(), false);
  EXPECT_EQ(fitter.fitterId(), 2);
  EXPECT_FALSE(fitter.meanShape());
  NyxKeyPoints kp = faceKeyPoints(1.f, 1.f);
  kp.with_points_visibility = false;
  // With visibility off and negative scores, neither eye is fitted.
  for (auto& p : kp.points) p.visibility_score = -1.f;
  const cv::Ptr<IShape> shape = fitter.fitWithParams(testImage(), {}, kp, 0.f);
  for (const auto& p : shape->getPoints3D()) ASSERT_EQ(p, cv::Point3f(0, 0, 0));
  const NyxKeyPoints out = shape->getKeyPoints();
  EXPECT_EQ(out.points_source, 6);
  // Each eye contributes 20 points: five iris points, then 15 contour points.
  ASSERT_EQ(out.points.size(), 40u);
  EXPECT_EQ(out.points[0].feature, NyxKeyPoints::FF_LEFT_EYE);
  EXPECT_EQ(out.points[20].feature, NyxKeyPoints::FF_RIGHT_EYE);
  EXPECT_EQ(shape->getPose(), Pose{});
  EXPECT_EQ(shape->getRect().size, cv::Size2f(0, 0));
  // Without landmarks: the zero points, no crop.
  EXPECT_EQ(fitter.fit(testImage(), {}, 0.f)->getPoints3D(), shape->getPoints3D());
  EXPECT_EQ(messageOf([&] { fitter.fit(nullptr, {}, 0.f); }), "Assertion 'image' failed, error code: 0x1e2fe622.");
}

TEST_F(IrisFitterTest, LeftEyeOnlyAndContourOrder) {
  IrisFitter fitter(2, model(irisOutputs()), utils::InferenceSettings(), false);
  const NyxKeyPoints kp = faceKeyPoints(1.f, 0.1f);
  const auto points = fitter.fitWithParams(testImage(), {}, kp, 0.f)->getPoints3D();
  ASSERT_EQ(points.size(), 40u);
  // The right eye's visibility of 0.1 leaves its 20 points at zero.
  for (int i = 20; i < 40; ++i) EXPECT_EQ(points[i], cv::Point3f(0, 0, 0)) << i;

  // The same transforms as the fit: face crop, then the eye region.
  cv::Mat rgb;
  cv::cvtColor(testImage()->getBgr(), rgb, cv::COLOR_BGR2RGB);
  cv::Mat t_mat;
  // A 300-pixel face crop from the key points; t_mat maps the image into the crop.
  const cv::Mat face = crop_by_fda::cropFromKeyPoints(rgb, kp, 300, crop_by_fda::FACE_CROP_INSIGHTFACE, t_mat, true, 0);
  cv::Mat M;
  t_mat.convertTo(M, CV_64F);
  // Adds the row (0, 0, 1) so the 2 x 3 crop transform can be multiplied as a 3 x 3 matrix.
  M.push_back(cv::Mat((cv::Mat_<double>(1, 3) << 0, 0, 1)));
  const cv::Point2d eye = kp.getPoint(NyxKeyPoints::FF_LEFT_EYE);
  const NyxKeyPoints::Point c = IrisFitter::transformPoint(M, true, eye.x, eye.y);
  cv::Mat eye_crop;
  cv::Matx33f inverse;
  fitter.cropEye({c.x, c.y}, face, eye_crop, inverse);
  cv::Mat M_float;
  M.convertTo(M_float, CV_32F);
  // Chains the eye-crop inverse with the face-crop matrix to map network output to expected image
  // points.
  const cv::Mat T = M_float * cv::Mat(inverse);
  const auto expected = [&](float u, float v) {
    const NyxKeyPoints::Point p = IrisFitter::transformPoint(T, false, u, v);
    return cv::Point3f(float(p.x), float(p.y), 7.f);
  };
  // The five iris outputs come first.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(points[i], expected(30.f + i, 32.f)) << i;
  for (int j = 0; j <= 8; ++j) EXPECT_EQ(points[5 + j], expected(4.f * j + 2.f, 3.f * j + 1.f)) << j;
  EXPECT_EQ(points[19], expected(4.f * 9 + 2.f, 3.f * 9 + 1.f));
  // Contour outputs 0 to 8 fill slots 5 to 13. Output 9 lands at slot 19 and output 14 at slot 14,
  // so the contour order is not simply sequential.
  EXPECT_EQ(points[14], expected(4.f * 14 + 2.f, 3.f * 14 + 1.f));
}

TEST_F(IrisFitterTest, CropEyeRegions) {
  IrisFitter fitter(2, model(irisOutputs()), utils::InferenceSettings(), false);
  const cv::Mat face(300, 300, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat eye_crop;
  cv::Matx33f inverse;
  // 20 pixels from the left border: a 40 x 40 region from (80, 130).
  fitter.cropEye({20.0, 150.0}, face, eye_crop, inverse);
  EXPECT_EQ(eye_crop.size(), cv::Size(64, 64));
  // A region side of 40 scaled to 64 pixels gives an inverse scale of 40 / 64.
  EXPECT_NEAR(inverse(0, 0), 40.f / 64.f, 1e-6);
  EXPECT_NEAR(inverse(0, 2), 0.f, 1e-4);
  EXPECT_NEAR(inverse(1, 2), 130.f, 1e-4);
  // Far from every border: capped at 135.
  fitter.cropEye({150.0, 150.0}, face, eye_crop, inverse);
  // Far from the borders, the side is capped at 135, so the scale is 135 / 64 and the region
  // starts at x 82.
  EXPECT_NEAR(inverse(0, 0), 135.f / 64.f, 1e-6);
  EXPECT_NEAR(inverse(0, 2), 82.f, 1e-4);
  // Within half a pixel of the border: skipped.
  fitter.cropEye({0.2, 150.0}, face, eye_crop, inverse);
  // No crop is produced when the point lies within half a pixel of the border.
  EXPECT_TRUE(eye_crop.empty());
  const cv::Mat short_face(299, 300, CV_8UC3);
  // The face crop must be exactly 300 rows high.
  EXPECT_EQ(messageOf([&] { fitter.cropEye({150.0, 150.0}, short_face, eye_crop, inverse); }),
            "Assertion 'face_crop_size == face_crop.size().height' failed, error code: 0xc8eaeb43.");
}

TEST_F(IrisFitterTest, ShortPackedOutputIsRefused) {
  // First length 2: too short for 15 contour points.
  std::vector<float> packed(228, 0.f);
  packed[0] = 2.f;
  // A declared length of 2 is too short for 15 contour points, so the fit is refused instead of
  // reading past the data.
  packed[1] = 15.f;
  IrisFitter fitter(2, writeModel(dir + "/short.bin", fm::constantNetwork({3, 64, 64}, packed)),
                    utils::InferenceSettings(), false);
  EXPECT_EQ(codeOf([&] { fitter.fitWithParams(testImage(), {}, faceKeyPoints(1.f, 1.f), 0.f); }), 0x5c0b7e21u);
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
