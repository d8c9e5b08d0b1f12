// The CNN fitter: crop, network input, FDA and mesh decoding, head angles.
#include <gtest/gtest.h>

#include <sstream>

#include "cnn/network_reader.hpp"
#include "fitters/cnn_fitter.hpp"
#include "inference/model_keys.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/image_t.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace fm = lumivex_test::fittermodels;

// Writes the network enciphered with the fitter id's key and makes its
// identity the expected one for that id.
std::string writeModel(const std::string& path, int id, const std::string& network) {
  // Tests CNNFitter with constant-output networks for fitter id 0 (FDA: 96 by 96 single-channel
  // input, 70 outputs) and id 1 (mesh: 192 by 192 three-channel input, 1405 outputs), so decoded
  // points, visibilities and pose follow from the chosen outputs and the crop geometry. writeModel
  // registers the network's mini hash as the expected identity for its id before writing the
  // enciphered file that the fitter loads, and TearDown resets those hashes. fdaOutput and
  // meshOutput lay out the output vectors; testImage is a 260 by 240 picture whose pixel values
  // vary with row and column. anglesFromDirections is checked separately against direction pairs.
  std::istringstream in(network);
  const auto hash = static_cast<std::uint32_t>(cnn::loadNetwork(in, utils::InferenceSettings())->mini_hash());
  setExpectedCnnMiniHashForTesting(id, hash);
  fm::writeEnciphered(path, network,
                      inference::modelKeyAt(inference::ModelKeyId::CNN_FITTER_FIRST, static_cast<std::size_t>(id)),
                      inference::kModelKeyLength);
  return path;
}

// FDA output: every point at (u, v), directions t and f, logits.
std::vector<float> fdaOutput(float u, float v, float point_logit, float face_logit,
                             cv::Vec3f t = {0, 0, 1}, cv::Vec3f f = {0, -1, 0}) {
  // FDA layout: indices 0 to 41 hold 21 (u, v) pairs, 42 to 44 the t direction, 45 to 47 the f
  // direction, 48 to 68 the point logits, and 69 the face logit.
  std::vector<float> o(70, 0.f);
  for (int i = 0; i < 21; ++i) {
    o[2 * i] = u;
    o[2 * i + 1] = v;
    o[48 + i] = point_logit;
  }
  for (int k = 0; k < 3; ++k) {
    o[42 + k] = t[k];
    o[45 + k] = f[k];
  }
  o[69] = face_logit;
  return o;
}

// Mesh output: every point at (u, v, z), the score.
std::vector<float> meshOutput(float u, float v, float z, float score) {
  // Mesh layout: 468 (u, v, z) triples fill indices 0 to 1403 and index 1404 is the score.
  std::vector<float> o(1405, 0.f);
  for (int i = 0; i < 468; ++i) {
    o[3 * i] = u;
    o[3 * i + 1] = v;
    o[3 * i + 2] = z;
  }
  o[1404] = score;
  return o;
}

imaget::ImagePtr testImage() {
  cv::Mat bgr(240, 260, CV_8UC3);
  for (int r = 0; r < bgr.rows; ++r)
    for (int c = 0; c < bgr.cols; ++c) bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(r), uchar(c), uchar(r + c));
  return imaget::makeImageFromMat(bgr, false, false);
}

class CnnFitterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = lumivex_test::makeTempDir(); }
  void TearDown() override { resetExpectedCnnMiniHashesForTesting(); }

  cv::Ptr<CNNFitter> fda(const std::vector<float>& output, const std::string& name = "fda.bin") {
    // Id 0 is FDA; the name parameter lets a test give each network its own file.
    return cv::makePtr<CNNFitter>(0, writeModel(dir + "/" + name, 0, fm::constantNetwork({1, 96, 96}, output)),
                                  false, false);
  }
  cv::Ptr<CNNFitter> mesh(const std::vector<float>& output, const std::string& name = "mesh.bin") {
    return cv::makePtr<CNNFitter>(1, writeModel(dir + "/" + name, 1, fm::constantNetwork({3, 192, 192}, output)),
                                  false, false);
  }
  std::string dir;
};

TEST(AnglesFromDirectionsTest, UprightFrontalHead) {
  // t along +z and f along -y give zero roll and yaw, pitch 0.2617994, top equal to f, and front
  // equal to t negated.
  const HeadAngles a = anglesFromDirections({0, 0, 1}, {0, -1, 0});
  EXPECT_EQ(a.roll, 0.f);
  EXPECT_EQ(a.yaw, 0.f);
  EXPECT_EQ(a.pitch, 0.2617994f);
  EXPECT_EQ(a.top_direction, cv::Vec3f(0, -1, 0));
  EXPECT_EQ(a.front_direction, cv::Vec3f(0, 0, -1));
}

TEST(AnglesFromDirectionsTest, RolledHeadFindsItsRoll) {
  // Head rolled by 0.3 rad: the search starts at the roll and keeps it.
  const float r = 0.3f;
  // t is t's upright value rotated by 0.3 rad in the x-z plane, and roll, yaw and pitch are
  // recovered to within 1e-4.
  const HeadAngles a = anglesFromDirections({std::sin(r), 0, std::cos(r)}, {0, -1, 0});
  EXPECT_NEAR(a.roll, r, 1e-4);
  EXPECT_NEAR(a.yaw, 0.f, 1e-4);
  EXPECT_NEAR(a.pitch, 0.2617994f, 1e-4);
}

TEST_F(CnnFitterTest, FdaPointsVisibilitiesAndDirections) {
  // 47.5 is the middle of the 96-wide network input, so every point maps to the rect centre (100,
  // 100); logits of 0 give visibilities of 0.5.
  const cv::Ptr<CNNFitter> fitter = fda(fdaOutput(47.5f, 47.5f, 0.f, 0.f));
  const cv::RotatedRect rect({100, 100}, {70, 70}, 0);
  const cv::Ptr<IShape> shape = fitter->fit(testImage(), rect, 0.f);
  const auto points = shape->getPoints3D();
  ASSERT_EQ(points.size(), 21u);
  for (const auto& p : points) EXPECT_EQ(p, cv::Point3f(100, 100, 0));
  const NyxKeyPoints kp = shape->getKeyPoints();
  EXPECT_EQ(kp.points_source, NyxKeyPoints::PS_FDA);
  EXPECT_TRUE(kp.with_directions);
  EXPECT_EQ(kp.face_visibility_score, 0.5f);
  for (const auto& p : kp.points) EXPECT_EQ(p.visibility_score, 0.5f);
  EXPECT_EQ(kp.top_direction, cv::Vec3f(0, -1, 0));
  EXPECT_EQ(kp.front_direction, cv::Vec3f(0, 0, -1));
  const Pose pose = shape->getPose();
  // Roll and yaw are zero, so the single non-zero angle entry is the pitch from the direction
  // pair.
  EXPECT_EQ(pose, (Pose{{100.f, 100.f, 0.f, 0.f, 0.f, 0.2617994f}}));
  EXPECT_EQ(shape->getRect().center, rect.center);
  EXPECT_NE(fitter->get_cnn_mini_hash(), 0u);
  EXPECT_EQ(fitter->get_cnn_mini_hash(), expectedCnnMiniHash(0));

  // The prior and the previous pose are not read for id 0.
  const NyxKeyPoints prior = keyPointsFromTwoPoints({10, 10}, {200, 30});
  // The pose passed is arbitrary, yet the result matches the plain fit.
  const cv::Ptr<IShape> again = fitter->fitWithPrior(testImage(), rect, prior, Pose{{1, 2, 3, 1.f, -1.2f, 0.7f}});
  EXPECT_EQ(again->getPoints3D(), points);
  EXPECT_EQ(again->getPose(), pose);

  // A null image is refused before any crop is taken.
  EXPECT_EQ(messageOf([&] { fitter->fit(nullptr, rect, 0.f); }),
            "Assertion 'image' failed, error code: 0x384c47d2.");
}

TEST_F(CnnFitterTest, FdaRotatedCrop) {
  // At 90 degrees the crop's x axis points down the image.
  const cv::Ptr<CNNFitter> fitter = fda(fdaOutput(57.5f, 47.5f, 2.f, -1.f, {-1, 0, 0}, {0, -1, 0}));
  const cv::Ptr<IShape> shape = fitter->fit(testImage(), cv::RotatedRect({100, 100}, {70, 70}, 90), 0.f);
  const auto p = shape->getPoints();
  EXPECT_NEAR(p[0].x, 100.f, 1e-4);
  EXPECT_NEAR(p[0].y, 110.f, 1e-4);
  // The point visibility is the sigmoid of its logit 2.
  EXPECT_FLOAT_EQ(shape->getKeyPoints().points[0].visibility_score, 1.f / (1.f + std::exp(-2.f)));
  // The network's top direction against the crop's x axis (image up) is the
  // upright top once the crop's rotation is taken out.
  const NyxKeyPoints kp = shape->getKeyPoints();
  EXPECT_NEAR(kp.top_direction[0], 0.f, 1e-5);
  EXPECT_NEAR(kp.top_direction[1], -1.f, 1e-5);
}

TEST_F(CnnFitterTest, MeshScoreAndEmptyPriorCrop) {
  struct Case {
    float score, expected;
  };
  for (const Case c : {Case{75.f, 1.f}, Case{-3.f, 0.f}, Case{25.f, 0.5f}}) {
    // Point (c_u + 10, c_v): with an empty prior the crop is 1.5 times the
    // larger side, 0.85 as wide, centred a tenth of the side higher.
    const cv::Ptr<CNNFitter> fitter = mesh(meshOutput(105.5f, 95.5f, 4.f, c.score),
                                           "mesh" + std::to_string(int(c.score)) + ".bin");
    const cv::Ptr<IShape> shape = fitter->fit(testImage(), cv::RotatedRect({100, 100}, {100, 80}, 0), 0.f);
    const NyxKeyPoints kp = shape->getKeyPoints();
    EXPECT_EQ(kp.points_source, NyxKeyPoints::PS_MESH);
    EXPECT_FALSE(kp.with_directions);
    EXPECT_EQ(kp.face_visibility_score, c.expected);
    for (const auto& p : kp.points) ASSERT_EQ(p.visibility_score, c.expected);
    const auto points = shape->getPoints3D();
    ASSERT_EQ(points.size(), 470u);
    // Larger side 100 gives a 150 crop, so a network unit is 150/192 pixels; u is 10 units past
    // the centre 95.5 and scaled by 0.85 across, while v at the centre lands at 100 - 10 = 90.
    const float k = 150.f / 192.f;
    EXPECT_NEAR(points[0].x, 100.f + 0.85f * k * 10.f, 1e-4);
    EXPECT_NEAR(points[0].y, 90.f, 1e-4);
    EXPECT_EQ(points[0].z, 4.f);
    EXPECT_EQ(points[469].z, 4.f);
    // The returned rect is the input rect, not the crop.
    EXPECT_EQ(shape->getRect().size, cv::Size2f(100, 80));
  }
}

TEST_F(CnnFitterTest, MeshPriors) {
  // v is 10 units past 95.5 times 1.1, the vertical centre used when the crop is tracked from a
  // prior.
  const cv::Ptr<CNNFitter> fitter = mesh(meshOutput(105.5f, 95.5f * 1.1f + 10.f, 0.f, 50.f));
  const cv::RotatedRect rect({100, 100}, {96, 80}, 0);

  // A prior from an FDA fit.
  std::vector<cv::Point2f> fda_points(21, cv::Point2f(100, 100));
  const NyxKeyPoints fda_prior = keyPointsFromFda21(fda_points, std::vector<float>(21, 1.f));
  EXPECT_EQ(messageOf([&] { fitter->fitWithPrior(testImage(), rect, fda_prior, Pose{}); }),
            "Assertion failed (Needs verification), error code: 0x7a9ea39e.");

  // A previous mesh without face visibility: weight 0, the rect's crop with
  // h 1 and c_v scaled by 1.1.
  std::vector<cv::Point3f> mesh_points(470);
  // Points spread over x 60 to 109 and y 70 to 116, not centred on the rect.
  for (int i = 0; i < 470; ++i) mesh_points[i] = cv::Point3f(60.f + float(i % 50), 70.f + float(i / 10), 0.f);
  NyxKeyPoints mesh_prior = keyPointsFromMesh470(mesh_points, std::vector<float>(470, 1.f));
  mesh_prior.with_face_visibility = false;
  const auto tracked = fitter->fitWithPrior(testImage(), rect, mesh_prior, Pose{})->getPoints();
  // Rect width 96 over the 192 input gives half a pixel per unit, so 10 units beyond centre move
  // each axis by 5 to 105.
  const float k = 96.f / 192.f;
  EXPECT_NEAR(tracked[0].x, 100.f + k * 10.f, 1e-4);
  EXPECT_NEAR(tracked[0].y, 100.f + k * 10.f, 1e-4);

  // With face visibility, yaw -80 and +80 degrees give the same crop.
  mesh_prior.with_face_visibility = true;
  mesh_prior.face_visibility_score = 0.3f;
  const float yaw = 80.f * 3.14159265f / 180.f;
  // Only the sign of the yaw differs, and the crops must match.
  const auto left = fitter->fitWithPrior(testImage(), rect, mesh_prior, Pose{{0, 0, 0, 0, -yaw, 0}})->getPoints();
  const auto right = fitter->fitWithPrior(testImage(), rect, mesh_prior, Pose{{0, 0, 0, 0, yaw, 0}})->getPoints();
  EXPECT_EQ(left, right);
  // With face visibility 0.3, the crop differs from the one without visibility.
  EXPECT_NE(left[0], tracked[0]);
}

TEST_F(CnnFitterTest, ConstructionChecksNetworkSizes) {
  const std::string bad_rows =
      writeModel(dir + "/rows.bin", 0, fm::constantNetwork({1, 95, 96}, fdaOutput(0, 0, 0, 0)));
  // An input of 95 rows instead of 96 is refused during construction.
  EXPECT_EQ(messageOf([&] { CNNFitter(0, bad_rows, false, false); }),
            "Assertion 'the_cnn.input_size().rows == fitter_params.cnn_input_size' failed, error code: "
            "0x98ec165d.");
  std::int32_t use_count = -1;
  bool has_network = true;
  // The failed construction leaves an entry for the path with no uses and no network.
  ASSERT_TRUE(CNNFitter::inspectModelEntry(0, bad_rows, use_count, has_network));
  EXPECT_EQ(use_count, 0);
  EXPECT_FALSE(has_network);

  const std::string bad_channels =
      writeModel(dir + "/channels.bin", 1, fm::constantNetwork({3, 192, 192}, std::vector<float>(1404, 0.f)));
  // A mesh network with 1404 outputs is refused.
  EXPECT_EQ(codeOf([&] { CNNFitter(1, bad_channels, false, false); }), 0xc62b0b52u);

  const std::string gray_mesh =
      writeModel(dir + "/gray.bin", 1, fm::constantNetwork({1, 192, 192}, std::vector<float>(1405, 0.f)));
  // A single-channel mesh network is refused for id 1, and the same file gives a different code
  // under id 2.
  EXPECT_EQ(codeOf([&] { CNNFitter(1, gray_mesh, false, false); }), 0x394d7df1u);
  EXPECT_EQ(codeOf([&] { CNNFitter(2, gray_mesh, false, false); }), 0x35377c0eu);
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
