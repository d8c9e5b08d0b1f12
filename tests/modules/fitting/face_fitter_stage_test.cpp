// The mesh and FDA face fitter stages, over constant-output models: the
// mesh model puts every point at the centre of its 32 x 32 input, the FDA
// model every landmark at the centre of its 16 x 16 input with the head
// looking straight ahead.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "modules/estimation_test_util.hpp"
#include "modules/fitting/face_mask_projection.hpp"
#include "modules/fitting/fda_fitter_module.hpp"
#include "modules/fitting/mesh_fitter_module.hpp"
#include "support/error_capture.hpp"
#include "support/face_mesh_layout.hpp"
#include "support/rknn_standin_model.hpp"
#include "support/test_paths.hpp"
#include "utils/dual_numbers.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::face;
using estimation_test::withImage;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// Starts from the shared estimation config for the named model and adds the two flags these tests
// vary. The tests tie extra_output to points_visibility and the direction fields, and
// without_objects to fitting the whole image as one face when the request has no objects.
Context stageConfig(const std::string& model, bool extraOutput = false, bool withoutObjects = false) {
  Context c = estimation_test::config(model);
  c["extra_output"] = extraOutput;
  c["without_objects"] = withoutObjects;
  return c;
}

// A 640 x 480 8-bit colour image wrapped as a request; its width and height are the divisors
// behind the normalised coordinates checked below.
Context image640() { return withImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 60, 90))); }

// Number of entries under keypoints.points of one fitted object.
std::size_t pointCount(const Context& f) { return f["keypoints"]["points"].size(); }

// Products follow the product rule. With a = 2 seeded in slot 0 and b = 3 seeded in slot 1, a * b
// = 6 with d0 = b = 3 and d1 = a = 2, and the unseeded slots stay 0; Dual3 and Dual4 are checked
// the same way.
TEST(DualNumbers, ProductCarriesEveryDerivative) {
  nyx::utils::Dual3 a3{2.f, {1.f, 0.f, 0.f}}, b3{3.f, {0.f, 1.f, 0.f}};
  const nyx::utils::Dual3 p3 = nyx::utils::multiplyDual3(a3, b3);
  EXPECT_EQ(p3.v, 6.f);
  EXPECT_EQ(p3.d[0], 3.f);
  EXPECT_EQ(p3.d[1], 2.f);
  EXPECT_EQ(p3.d[2], 0.f);
  nyx::utils::Dual4 a4{2.f, {1.f, 0.f, 0.f, 0.f}}, b4{3.f, {0.f, 1.f, 0.f, 0.f}};
  const nyx::utils::Dual4 p4 = nyx::utils::multiplyDual4(a4, b4);
  EXPECT_EQ(p4.v, 6.f);
  EXPECT_EQ(p4.d[0], 3.f);
  EXPECT_EQ(p4.d[1], 2.f);
  EXPECT_EQ(p4.d[2], 0.f);
  EXPECT_EQ(p4.d[3], 0.f);
}

TEST(MeshFitterModule, WholeImageFaceOnlyWithoutObjects) {
  // Both runs use a request with no objects: with the flag off the objects list stays empty, and
  // with it on a single face covering the whole image is added.
  for (const bool without : {true, false}) {
    SCOPED_TRACE(without);
    m::MeshFitterModule block(stageConfig("mesh_centre_32", false, without), nullptr, nullptr);
    Context r = image640();
    block.process(r);
    if (!without) {
      EXPECT_EQ(r["objects"].size(), 0u);
      continue;
    }
    ASSERT_EQ(r["objects"].size(), 1u);
    const Context& f = r["objects"][0];
    EXPECT_EQ(f["id"].get<long>(), 0);
    EXPECT_EQ(f["class"].get<std::string>(), "face");
    // The mesh model gives 470 points, the named regions, a pose and a score of 1.0. extra_output
    // is off, so there is no per-point visibility, and the shared image is not left on the face.
    EXPECT_EQ(pointCount(f), 470u);
    EXPECT_EQ(f["keypoints"]["fitter_type"].get<std::string>(), "mesh");
    for (const char* name : {"left_eye", "right_eye", "nose", "mouth", "chin"})
      EXPECT_TRUE(f["keypoints"].contains(name)) << name;
    EXPECT_TRUE(f["pose"].contains("yaw"));
    EXPECT_EQ(f["visibility_score"].get<double>(), 1.0);
    EXPECT_FALSE(f.contains("points_visibility"));
    EXPECT_FALSE(f.contains("shared_data"));
    // The whole-image window is centred on ((W - 1) / 2, (H - 1) / 2).
    EXPECT_NEAR(f["keypoints"]["points"][0]["proj"][0].get<double>(), 319.5 / 640, 1e-6);
    EXPECT_NEAR(f["keypoints"]["points"][0]["proj"][1].get<double>(), 239.5 / 480, 1e-6);
    EXPECT_NEAR(f["keypoints"]["points"][0]["proj"][2].get<double>(), 4.0 / 32, 1e-7);
  }
}

// A model drawing the tests' face layout over a whole 224 x 224 image: the
// fitted points are the layout, and their mask leaves the eyes open.
TEST(MeshFitterModule, DrawsTheFaceLayout) {
  m::MeshFitterModule block(stageConfig("mesh_face_layout_32", false, true), nullptr, nullptr);
  Context r = withImage(cv::Mat(224, 224, CV_8UC3, cv::Scalar::all(128)));
  block.process(r);
  const Context& points = r["objects"][0]["keypoints"]["points"];
  ASSERT_EQ(points.size(), 470u);
  // Each fitted point must match its layout point in normalised coordinates to 1e-4; ASSERT stops
  // at the first mismatch, and the streamed index names it.
  const std::vector<cv::Point2f>& layout = lumivex_test::faceMeshLayout();
  for (std::size_t k = 0; k < layout.size(); ++k) {
    ASSERT_NEAR(points[static_cast<std::int64_t>(k)]["proj"][0].get<double>(), layout[k].x, 1e-4) << k;
    ASSERT_NEAR(points[static_cast<std::int64_t>(k)]["proj"][1].get<double>(), layout[k].y, 1e-4) << k;
  }
  // at<> takes the row first, so the first probe is x 0.35, y 0.41 (the left eye, expected 0) and
  // the second is x 0.5, y 0.6 (the nose, expected 255).
  const cv::Mat mask = m::projectFaceMask(cv::Mat(224, 224, CV_8UC1), points);
  EXPECT_EQ(mask.at<unsigned char>(static_cast<int>(0.41 * 224), static_cast<int>(0.35 * 224)), 0);
  EXPECT_EQ(mask.at<unsigned char>(static_cast<int>(0.6 * 224), static_cast<int>(0.5 * 224)), 255);
}

// One face given by a box, and one given only by a rectangle at the image centre turned 30
// degrees. The model puts every point at the centre of its window, so both faces must come back at
// (0.5, 0.5): 320 / 640 and 240 / 480 for the rectangle, and the box centre for the box.
TEST(MeshFitterModule, WindowFollowsBoxOrRotatedRectangle) {
  m::MeshFitterModule block(stageConfig("mesh_centre_32"), nullptr, nullptr);
  Context r = image640();
  r["objects"].push_back(face({0.25, 0.25, 0.75, 0.75}));
  Context rotated;
  rotated["rrect"] = cv::RotatedRect(cv::Point2f(320, 240), cv::Size2f(320, 240), 30);
  rotated["class"] = std::string("face");
  r["objects"].push_back(rotated);
  block.process(r);
  ASSERT_EQ(r["objects"].size(), 2u);
  for (std::int64_t i = 0; i < 2; ++i) {
    const Context& f = r["objects"][i];
    ASSERT_EQ(pointCount(f), 470u);
    for (std::int64_t k = 0; k < 470; ++k) {
      const Context& proj = f["keypoints"]["points"][k]["proj"];
      ASSERT_NEAR(proj[0].get<double>(), 0.5, 1e-5) << i << " " << k;
      ASSERT_NEAR(proj[1].get<double>(), 0.5, 1e-5) << i << " " << k;
    }
  }
  EXPECT_EQ(r["objects"][0]["keep"].get<std::string>(), "kept");
  EXPECT_FALSE(r["objects"][1].contains("id"));  // it had a class
}

TEST(MeshFitterModule, VisibilityScoreIsClampedAndRepeatedPerPoint) {
  struct Case {
    const char* model;
    double score;
  };
  // The two models sit at the ends of the clamp range, 1.0 and 0.0. With extra_output on, the same
  // score is repeated as a float once for each of the 470 points.
  for (const Case& c : {Case{"mesh_centre_32", 1.0}, Case{"mesh_hidden_32", 0.0}}) {
    SCOPED_TRACE(c.model);
    m::MeshFitterModule block(stageConfig(c.model, true, true), nullptr, nullptr);
    Context r = image640();
    block.process(r);
    const Context& f = r["objects"][0];
    EXPECT_EQ(f["visibility_score"].get<double>(), c.score);
    ASSERT_EQ(f["points_visibility"].size(), 470u);
    for (const Context& v : f["points_visibility"]) EXPECT_EQ(v.get<float>(), static_cast<float>(c.score));
  }
}

// Fitting the same request twice must not append: the second pass replaces the 470 points and 470
// visibility values instead of doubling them.
TEST(MeshFitterModule, RefitReplacesThePoints) {
  m::MeshFitterModule block(stageConfig("mesh_centre_32", true), nullptr, nullptr);
  Context r = image640();
  r["objects"].push_back(face({0.25, 0.25, 0.75, 0.75}));
  block.process(r);
  block.process(r);
  EXPECT_EQ(pointCount(r["objects"][0]), 470u);
  EXPECT_EQ(r["objects"][0]["points_visibility"].size(), 470u);
}

TEST(MeshFitterModule, RefusedImagesAndShortOutputs) {
  m::MeshFitterModule block(stageConfig("mesh_centre_32", false, true), nullptr, nullptr);
  // A 16-bit image is refused by an OpenCV assertion whose message carries the stage's error code.
  Context wide = withImage(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1)));
  EXPECT_EQ(messageOf([&] { block.process(wide); }),
            "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233.");
  // A model with too short an output is refused with kFitterOutputRefused, and the request still
  // equals the copy taken before, so nothing is half-written.
  m::MeshFitterModule shortBlock(stageConfig("mesh_short_32", false, true), nullptr, nullptr);
  Context r = image640();
  const Context before(r);
  EXPECT_EQ(codeOf([&] { shortBlock.process(r); }), m::face_fitter_stage::kFitterOutputRefused);
  EXPECT_TRUE(r == before);
}

// start sends one request per face and keeps per-image futures; collect
// puts the fitted faces back without their shared image.
TEST(MeshFitterModule, StartAndCollectPerImage) {
  m::MeshFitterModule block(stageConfig("mesh_centre_32"), nullptr, nullptr);
  Context working;
  Context first = image640();
  // The first image gets three faces with boxes stepping right by 0.1, and the second image gets
  // none. The futures list must have one entry per image, holding one future per face.
  for (int i = 0; i < 3; ++i) first["objects"].push_back(face({0.1 * i, 0.1, 0.1 * i + 0.2, 0.4}));
  working["input"].push_back(first);
  working["input"].push_back(image640());
  block.start(working);
  ASSERT_EQ(working["__result_futures"].size(), 2u);
  EXPECT_EQ(working["__result_futures"][0].size(), 3u);
  EXPECT_EQ(working["__result_futures"][1].size(), 0u);
  block.collect(working);
  // collect removes the futures key once it has put the results back.
  EXPECT_FALSE(working.contains("__result_futures"));
  for (const Context& f : working["input"][0]["objects"]) {
    EXPECT_FALSE(f.contains("shared_data"));
    EXPECT_EQ(pointCount(f), 470u);
  }
  // Sizes that do not match.
  Context mismatched;
  mismatched["input"].push_back(image640());
  mismatched["input"].push_back(image640());
  // Two input images but only one empty futures list: collect refuses instead of pairing them.
  Context none;
  none = std::vector<Context>();
  mismatched["__result_futures"].push_back(none);
  EXPECT_EQ(messageOf([&] { block.collect(mismatched); }), "invalid futures size!");
}

// A face whose fitting fails: the caller gets every face back as it was, and
// the block can be destroyed at once.
TEST(MeshFitterModule, FailedFaceLeavesEveryFaceInPlace) {
  // Held through a unique_ptr so that reset destroys the block straight after the failed call.
  auto block = std::make_unique<m::MeshFitterModule>(stageConfig("mesh_centre_32"), nullptr, nullptr);
  Context r = image640();
  r["objects"].push_back(face({0.1, 0.1, 0.3, 0.3}));
  Context broken = face({0.4, 0.1, 0.6, 0.3});
  // Text in one bbox coordinate makes conversion fail for the middle face only; the faces before
  // and after it are valid.
  broken["bbox"][2] = std::string("wide");
  r["objects"].push_back(broken);
  r["objects"].push_back(face({0.7, 0.1, 0.9, 0.3}));
  const Context before(r);
  EXPECT_EQ(messageOf([&] { block->process(r); }), "(retype_as): Bad conversion error!");
  // The whole request, including the two valid faces, must equal its earlier copy.
  EXPECT_TRUE(r == before);
  block.reset();
}

TEST(FdaFitterModule, FrontalDirectionsGiveTheFixedPitchOffset) {
  // Under both extra_output settings the model gives 21 two-coordinate landmarks and zero yaw and
  // roll. The pitch is 15 + 2^-20, one single-precision step above 15, read back as a double.
  for (const bool extra : {false, true}) {
    SCOPED_TRACE(extra);
    m::FdaFitterModule block(stageConfig("fda_frontal_16", extra, true), nullptr, nullptr);
    Context r = image640();
    block.process(r);
    ASSERT_EQ(r["objects"].size(), 1u);
    const Context& f = r["objects"][0];
    EXPECT_EQ(f["keypoints"]["fitter_type"].get<std::string>(), "fda");
    EXPECT_EQ(pointCount(f), 21u);
    EXPECT_EQ(f["keypoints"]["points"][0]["proj"].size(), 2u);
    EXPECT_EQ(f["pose"]["yaw"].get<double>(), 0.0);
    EXPECT_EQ(f["pose"]["roll"].get<double>(), 0.0);
    EXPECT_EQ(f["pose"]["pitch"].get<double>(), 15.000000953674316);
    EXPECT_EQ(f["visibility_score"].get<double>(), 0.5);
    EXPECT_EQ(f.contains("points_visibility"), extra);
    EXPECT_EQ(f.contains("top_direction_to_shape"), extra);
    EXPECT_EQ(f.contains("front_direction_to_shape"), extra);
    if (!extra) continue;
    for (const Context& v : f["points_visibility"]) EXPECT_EQ(v.get<float>(), 0.5f);
    // With extra_output on, the frontal model's directions are top (0, -1, 0) and front (0, 0,
    // -1), and each point's visibility repeats the 0.5 score.
    EXPECT_EQ(f["top_direction_to_shape"].get<cv::Point3f>(), cv::Point3f(0, -1, 0));
    EXPECT_EQ(f["front_direction_to_shape"].get<cv::Point3f>(), cv::Point3f(0, 0, -1));
  }
}

// The rectangle is centred at (200, 300) and turned 90 degrees. Landmark 20, like every landmark
// of this model, sits at the window centre, so it must map back to 200 / 640 and 300 / 480.
TEST(FdaFitterModule, TurnedRectangleMapsTheCentreBack) {
  m::FdaFitterModule block(stageConfig("fda_frontal_16"), nullptr, nullptr);
  Context r = image640();
  Context f;
  f["rrect"] = cv::RotatedRect(cv::Point2f(200, 300), cv::Size2f(100, 140), 90);
  r["objects"].push_back(f);
  block.process(r);
  const Context& proj = r["objects"][0]["keypoints"]["points"][20]["proj"];
  EXPECT_NEAR(proj[0].get<double>(), 200.0 / 640, 1e-5);
  EXPECT_NEAR(proj[1].get<double>(), 300.0 / 480, 1e-5);
}

TEST(FdaFitterModule, DirectionsFitStopsAtTheStartingMaximum) {
  // Front (0, 0, 1) with top (0, -1, 0) is the starting pose, so all three angles come back
  // exactly zero.
  const m::fda_fitting::HeadAngles a = m::fda_fitting::directions2angles({0, 0, 1}, {0, -1, 0});
  EXPECT_EQ(a.roll, 0.f);
  EXPECT_EQ(a.yaw, 0.f);
  EXPECT_EQ(a.pitch, 0.f);
  // A head turned about the vertical axis: the fit finds the yaw.
  const float t = 0.4f;
  // The top direction is turned by t = 0.4 rad in the x-y plane; the fit is expected to return
  // that yaw within 0.02.
  const m::fda_fitting::HeadAngles turned =
      m::fda_fitting::directions2angles({0, 0, 1}, {std::sin(t), -std::cos(t), 0});
  EXPECT_NEAR(turned.yaw, t, 0.02);
}

TEST(FdaFitterModule, ShortOutputIsRefused) {
  // As with the mesh stage, too short an output gives kFitterOutputRefused.
  m::FdaFitterModule block(stageConfig("fda_short_16", false, true), nullptr, nullptr);
  Context r = image640();
  EXPECT_EQ(codeOf([&] { block.process(r); }), m::face_fitter_stage::kFitterOutputRefused);
}

// In RKNN mode the network reads the 8-bit grey window itself.
TEST(FdaFitterModule, RknnModeHandsOverTheEightBitGreyWindow) {
  const std::string path = lumivex_test::makeTempDir() + "/fda.rknn";
  const std::string model = lumivex_test::makeRknnStandInModel({{0, {1, 1, 16, 16}}}, {{1, 70}});
  std::ofstream(path, std::ios::binary).write(model.data(), static_cast<std::streamsize>(model.size()));
  Context config;
  config["model_path"] = path;
  config["key_len"] = 0L;
  config["use_rknn"] = true;
  config["ONNXRuntime"]["library_path"] = lumivex_test::rknnStandInDir();
  m::FdaFitterModule block(config, nullptr, nullptr);
  Context request;
  // preprocessSingle reads the image through the request's shared_data pointer; here it is a 40 x
  // 40 image filled with 10, 20, 30.
  auto shared = std::make_shared<Context>();
  (*shared)["image"] = cv::Mat(40, 40, CV_8UC3, cv::Scalar(10, 20, 30));
  request["shared_data"] = shared;
  Context prepared;
  block.preprocessSingle(request, prepared);
  const cv::Mat blob = prepared["img_blob"].get<cv::Mat>();
  // The blob is 8-bit single-channel at the model's 16 x 16 size. The centre pixel works out to
  // 2.99 + 11.74 + 3.42 = 18.15, stored as 18.
  EXPECT_EQ(blob.type(), CV_8UC1);
  EXPECT_EQ(blob.size(), cv::Size(16, 16));
  // Channel 0 taken as red: 0.299 * 10 + 0.587 * 20 + 0.114 * 30.
  EXPECT_EQ(blob.at<unsigned char>(8, 8), 18);
}

}  // namespace
