/*
 * Checks DepthLivenessEstimatorSimple: which configurations its constructor rejects, what verdict
 * it gives on synthetic depth maps, how it rejects bad frames and samples, and its static
 * least-squares helpers. Keys holds a valid configuration that each test copies and then alters by
 * index. surface() renders a depth map of a known shape. judge() wraps that map in a DepthFrame
 * whose 20 x 20 degree field of view and scale 1 match surface(), pairs it with the two-eye
 * sample, and calls estimateLivenessImpl directly.
 */
#include "estimators/depth_liveness_estimator_simple.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/error_capture.hpp"
#include "utils/overridable_config.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::DepthFrame;
using zorb::lumivex::DepthLivenessEstimatorSimple;
using zorb::lumivex::RawSample;

namespace {

// names and values are parallel arrays, and tests reach a key by its position: 2 is
// max_face_depth_range, 4 sqsurf_error_threshold, 5 min_face_points, 6 min_valid_depth_proportion
// and 7 max_face_threshold_neighbours.
struct Keys {
  std::vector<const char*> names{"min_face_depth",        "max_face_depth",         "max_face_depth_range",
                                 "plane_error_threshold", "sqsurf_error_threshold", "min_face_points",
                                 "min_valid_depth_proportion", "max_face_threshold_neighbours"};
  // Unit 1 mm: roughness limit 100, band 50 mm, both fit thresholds 1 mm.
  std::vector<double> values{100, 2000, 50, 1, 1, 50, 0.5, 100};
  nyx::utils::OverridableConfig config() const {
    // One count, taken from names, covers both arrays, so values must stay exactly as long as
    // names.
    return nyx::utils::OverridableConfig(nullptr, static_cast<int>(names.size()), names.data(), values.data());
  }
};

// Eyes at (80, 90) and (120, 90) of a 200 x 200 map (image = depth map).
RawSample eyesSample() {
  RawSample s;
  // The image matches the 200 x 200 depth maps, and judge() sets both map-to-image scales to 1, so
  // the eye coordinates below index the depth map directly.
  s._image = imaget::makeImageFromMat(cv::Mat(200, 200, CV_8UC1, cv::Scalar(0)), false, false);
  NyxKeyPoints kp;
  kp.points_source = NyxKeyPoints::PS_UNDEFINED;
  std::vector<NyxKeyPoints::Point> points(2);
  points[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  points[0].x = 80;
  points[0].y = 90;
  points[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  points[1].x = 120;
  points[1].y = 90;
  kp.setPoints(points);
  s._keypoints = kp;
  return s;
}

// A depth map (millimetres, unit 1) of the surface z = f(X, z) seen through a
// camera with fields of view 20 x 20 degrees: each pixel solves its own depth.
cv::Mat surface(const std::function<double(double)>& z_of_x) {
  cv::Mat depth(200, 200, CV_16UC1);
  // Focal length in pixels for a 20 degree field over 200 columns: 100 / tan(10 degrees) is about
  // 567.1.
  const double fx = 100.0 / std::tan(10.0 * M_PI / 180.0);
  for (int i = 0; i < depth.rows; ++i)
    for (int j = 0; j < depth.cols; ++j) {
      double z = 500;
      // Fixed-point iteration: the depth gives the lateral position X = (j - 100) * z / fx, which
      // gives the depth again. For the 30 degree plane at column 199 this is z = 500 + 0.577 *
      // 0.1746 * z, so z settles near 556 mm, and each round shrinks the error about tenfold.
      for (int k = 0; k < 20; ++k) z = z_of_x((j - 100) * z / fx);
      depth.at<std::uint16_t>(i, j) = static_cast<std::uint16_t>(std::lround(z));
    }
  return depth;
}

std::int32_t judge(const cv::Mat& depth, float unit = 1.0f, const Keys& keys = Keys()) {
  // A fresh estimator per call, so each verdict depends only on the keys passed in.
  DepthLivenessEstimatorSimple estimator(keys.config(), "", false);
  DepthFrame frame;
  frame.depth = depth;
  frame.depth_map_2_image_scale_x = 1;
  frame.depth_map_2_image_scale_y = 1;
  frame.horizontal_fov = 20;
  frame.vertical_fov = 20;
  frame.depth_unit_in_millimeters = unit;
  const RawSample sample = eyesSample();
  return estimator.estimateLivenessImpl(&sample, frame);
}

}  // namespace

TEST(DepthLivenessSimpleTest, ConfigurationChecks) {
  // Each case sets one key to a value the constructor must reject and names the error code
  // expected for it.
  const struct {
    int key;
    double value;
    std::uint32_t code;
  } cases[] = {{0, 0, 0xb56fbeae}, {2, -1, 0x365b4b90}, {5, 49, 0xdebba16a}, {6, 0.4, 0xa9e6f3c6},
               {7, 1, 0x50af7b08}, {4, NAN, 0xab6d5be0}};
  for (const auto& c : cases) {
    // A fresh Keys per case keeps every other value at its valid default, so only the one change
    // can cause the failure.
    Keys keys;
    keys.values[c.key] = c.value;
    EXPECT_EQ(codeOf([&] { DepthLivenessEstimatorSimple(keys.config(), "", false); }), c.code) << keys.names[c.key];
  }
  Keys keys;
  // 49 fails and 50 passes below, so the lower bound on min_face_points is inclusive.
  keys.values[5] = 49;
  EXPECT_EQ(messageOf([&] { DepthLivenessEstimatorSimple(keys.config(), "", false); }),
            "Assertion '_min_face_points >= 50' failed, error code: 0xdebba16a.");
  keys.values[5] = 50;
  EXPECT_NO_THROW(DepthLivenessEstimatorSimple(keys.config(), "", false));
}

TEST(DepthLivenessSimpleTest, SurfacesOfTheFaceRegion) {
  const double tilt = std::tan(30.0 * M_PI / 180.0);
  cv::Mat checker(200, 200, CV_16UC1);
  for (int i = 0; i < 200; ++i)
    for (int j = 0; j < 200; ++j) checker.at<std::uint16_t>(i, j) = (i + j) % 2 ? 40000 : 56384;
  Keys wide_band;
  // A band of 200 covers the 163.84 mm spread between the checkerboard's two depths.
  wide_band.values[2] = 200;
  Keys smooth_enough = wide_band;
  // Raising index 7 to 1e6 lets the checkerboard pass where the wide band alone gives
  // NOT_ENOUGH_DATA.
  smooth_enough.values[7] = 1e6;
  Keys exact_quadric;
  // Lowering sqsurf_error_threshold from 1 to 1e-3 turns the bent sheet's verdict from FAKE to
  // REAL in the cases below.
  exact_quadric.values[4] = 1e-3;
  const struct {
    const char* name;
    cv::Mat depth;
    float unit;
    Keys keys;
    std::int32_t verdict;
  } cases[] = {
      {"plane tilted 30 degrees", surface([&](double x) { return 500 + tilt * x; }), 1, Keys(), zorb::lumivex::FAKE},
      {"bent sheet", surface([](double x) { return 500 + 0.01 * x * x; }), 1, Keys(), zorb::lumivex::FAKE},
      // The plane test alone does not catch the sheet.
      {"bent sheet, strict quadric", surface([](double x) { return 500 + 0.01 * x * x; }), 1, exact_quadric,
       zorb::lumivex::REAL},
      {"20 mm step", surface([](double x) { return x < 0 ? 500 : 520; }), 1, Keys(), zorb::lumivex::REAL},
      {"all zero", cv::Mat(200, 200, CV_16UC1, cv::Scalar(0)), 1, Keys(), zorb::lumivex::NOT_ENOUGH_DATA},
      {"too far", cv::Mat(200, 200, CV_16UC1, cv::Scalar(2500)), 1, Keys(), zorb::lumivex::NOT_ENOUGH_DATA},
      // Neighbour differences summing to exactly 65536: too rough, not wrapped to 0.
      {"rough checkerboard", checker, 0.01f, wide_band, zorb::lumivex::NOT_ENOUGH_DATA},
      {"checkerboard under a high roughness limit", checker, 0.01f, smooth_enough, zorb::lumivex::REAL},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.depth, c.unit, c.keys), c.verdict) << c.name;
}

TEST(DepthLivenessSimpleTest, InputChecks) {
  const cv::Mat depth(200, 200, CV_16UC1, cv::Scalar(500));
  EXPECT_EQ(messageOf([&] { judge(depth, 0); }),
            "Assertion 'depth_unit_in_millimeters > 0' failed, error code: 0xa7396d9c.");
  EXPECT_EQ(codeOf([&] { judge(cv::Mat(200, 200, CV_32FC1, cv::Scalar(500))); }), 0x3d0b6e52u);
  // judge() always uses eyesSample(), so the sample without eyes goes through a hand-built
  // estimator and frame.
  RawSample no_eyes = eyesSample();
  no_eyes._keypoints = NyxKeyPoints();
  DepthLivenessEstimatorSimple estimator(Keys().config(), "", false);
  DepthFrame frame;
  frame.depth = depth;
  frame.depth_map_2_image_scale_x = frame.depth_map_2_image_scale_y = 1;
  frame.horizontal_fov = frame.vertical_fov = 20;
  // NaN fails the check 'depth_unit_in_millimeters > 0', since every comparison with NaN is false,
  // and it is reported before the missing eyes are.
  frame.depth_unit_in_millimeters = NAN;
  EXPECT_EQ(codeOf([&] { estimator.estimateLivenessImpl(&no_eyes, frame); }), 0xa7396d9cu);
  frame.depth_unit_in_millimeters = 1;
  // Once the unit is valid, the empty keypoints are what the estimator rejects.
  EXPECT_EQ(codeOf([&] { estimator.estimateLivenessImpl(&no_eyes, frame); }), 0x229242c5u);
}

TEST(DepthLivenessSimpleTest, LeastSquaresFit) {
  // z = 2 + 3x - y, exactly.
  std::vector<std::vector<float>> rows;
  std::vector<float> z;
  // 35 rows over a 7 x 5 grid of [1, x, y] with exact targets, so the fit must recover 2, 3 and -1
  // up to float rounding.
  for (int x = -3; x <= 3; ++x)
    for (int y = -2; y <= 2; ++y) {
      rows.push_back({1.0f, float(x), float(y)});
      z.push_back(2.0f + 3.0f * x - y);
    }
  const std::vector<float> c = DepthLivenessEstimatorSimple::leastSquaresFit(rows, z);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_NEAR(c[0], 2, 1e-4);
  EXPECT_NEAR(c[1], 3, 1e-4);
  EXPECT_NEAR(c[2], -1, 1e-4);
  // Rejected inputs: no rows, more targets than rows, an empty row, and rows of unequal length,
  // each with its own code.
  EXPECT_EQ(codeOf([] { DepthLivenessEstimatorSimple::leastSquaresFit({}, {}); }), 0x684ffdf5u);
  EXPECT_EQ(codeOf([] { DepthLivenessEstimatorSimple::leastSquaresFit({{1}}, {1, 2}); }), 0x28d749d0u);
  EXPECT_EQ(codeOf([] { DepthLivenessEstimatorSimple::leastSquaresFit({{}}, {1}); }), 0x937f0d85u);
  EXPECT_EQ(codeOf([] { DepthLivenessEstimatorSimple::leastSquaresFit({{1, 2}, {1}}, {1, 2}); }), 0x5421ab76u);
  // An empty point set yields NaN rather than an error.
  EXPECT_TRUE(std::isnan(DepthLivenessEstimatorSimple::fitPlaneError({})));
}
