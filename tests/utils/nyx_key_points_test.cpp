/*
 * Tests NyxKeyPoints, a set of points keyed by feature ids, and the converters that build one from
 * fixed-size detector outputs such as the two-point, LBF68, ESR, FDA21, Iris40 and Mesh470 forms.
 * Each converter copies chosen input indices into named features and tags points_source. check()
 * and setPoints() enforce distinct and in-range feature ids, matching visibility data, unit
 * direction vectors and a bounded face score. Every failure raises an Error whose code the tests
 * read through codeOf.
 */
#include "utils/nyx_key_points.hpp"

#include <gtest/gtest.h>

#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;

using namespace nyx::fitter;

namespace {
// Point i is (i, 2i), so a point that comes back out shows which input index the converter used:
// (69, 138) is index 69.
std::vector<cv::Point2d> pointsD(int n) {
  std::vector<cv::Point2d> v;
  for (int i = 0; i < n; ++i) v.emplace_back(i, 2 * i);
  return v;
}
// Float form of pointsD for the converters that take Point2f input.
std::vector<cv::Point2f> pointsF(int n) {
  std::vector<cv::Point2f> v;
  for (int i = 0; i < n; ++i) v.emplace_back(static_cast<float>(i), static_cast<float>(2 * i));
  return v;
}
}  // namespace

// A default set is empty, has points_source -2, and still passes check().
TEST(NyxKeyPointsTest, DefaultSetPassesCheck) {
  NyxKeyPoints kp;
  EXPECT_TRUE(kp.empty());
  EXPECT_EQ(kp.points_source, -2);
  EXPECT_NO_THROW(kp.check());
}

TEST(NyxKeyPointsTest, ConverterTables) {
  const auto two = keyPointsFromTwoPoints({1, 2}, {3, 4});
  EXPECT_EQ(two.points_source, NyxKeyPoints::PS_ESR);
  EXPECT_EQ(two.points[0].feature, NyxKeyPoints::FF_LEFT_EYE);
  EXPECT_EQ(two.points[1].feature, NyxKeyPoints::FF_RIGHT_EYE);
  EXPECT_EQ(two.points[1].visibility_score, -1.f);
  EXPECT_FALSE(two.with_points_visibility);

  // With 68 points no eye feature is set; with 70 points, index 69 becomes the right eye; 101
  // points are still accepted and tagged LBF68.
  EXPECT_FALSE(keyPointsFromLbf68(pointsD(68)).isAvailable(NyxKeyPoints::FF_LEFT_EYE));
  const auto lbf70 = keyPointsFromLbf68(pointsD(70));
  EXPECT_TRUE(lbf70.isAvailable(NyxKeyPoints::FF_RIGHT_EYE));
  EXPECT_EQ(lbf70.getPoint(NyxKeyPoints::FF_RIGHT_EYE), cv::Point2d(69, 138));
  EXPECT_EQ(keyPointsFromLbf68(pointsD(101)).points_source, NyxKeyPoints::PS_LBF68);

  const auto esr = keyPointsFromEsr({});
  EXPECT_TRUE(esr.empty());
  EXPECT_EQ(esr.points_source, NyxKeyPoints::PS_ESR);

  // FDA21 takes the chin from index 20 and the mouth from index 18; with no visibility scores
  // given, each point gets -1.
  const auto fda = keyPointsFromFda21(pointsF(21), {});
  EXPECT_EQ(fda.getPoint(NyxKeyPoints::FF_CHIN), cv::Point2d(20, 40));
  EXPECT_EQ(fda.getPoint(NyxKeyPoints::FF_MOUTH), cv::Point2d(18, 36));
  EXPECT_EQ(fda.points[3].visibility_score, -1.f);

  // Iris40 puts the right eye at index 20, and exactly two features are available in total.
  const auto iris = keyPointsFromIris40(pointsF(40), {});
  EXPECT_EQ(iris.getPoint(NyxKeyPoints::FF_RIGHT_EYE), cv::Point2d(20, 40));
  int available = 0;
  for (int f = 0; f < NyxKeyPoints::FEATURES_COUNT; ++f) available += iris.isAvailable(f);
  EXPECT_EQ(available, 2);

  // Mesh470 takes the left eye from index 468 and copies the third coordinate into z.
  std::vector<cv::Point3f> mesh;
  for (int i = 0; i < 470; ++i) mesh.emplace_back(static_cast<float>(i), 0.f, 0.5f);
  const auto m = keyPointsFromMesh470(mesh, {});
  EXPECT_EQ(m.getPoint(NyxKeyPoints::FF_LEFT_EYE).x, 468);
  EXPECT_EQ(m.points[5].z, 0.5);
}

TEST(NyxKeyPointsTest, ErrorCodes) {
  // Too few points (20 for FDA21, 469 for the mesh) share one size error code; 5 visibility scores
  // for 21 points and 41 iris points each fail with their own code.
  EXPECT_EQ(codeOf([] { keyPointsFromFda21(pointsF(20), {}); }), 0x956233dbu);
  EXPECT_EQ(codeOf([] { keyPointsFromFda21(pointsF(21), std::vector<float>(5, 0.5f)); }), 0xbff17954u);
  EXPECT_EQ(codeOf([] { keyPointsFromMesh470(pointsF(469), {}); }), 0x956233dbu);
  EXPECT_EQ(codeOf([] { keyPointsFromIris40(pointsF(41), {}); }), 0xe3f1aa79u);

  // A repeated feature id fails setPoints; -1 is accepted as a feature id but -2 is not. Writing
  // -2 straight into points skips setPoints, and check() then fails with a different code.
  NyxKeyPoints kp;
  std::vector<NyxKeyPoints::Point> pts(3);
  pts[0].feature = 3;
  pts[1].feature = 3;
  EXPECT_EQ(codeOf([&] { kp.setPoints(pts); }), 0x947ba12bu);
  pts[1].feature = -1;
  EXPECT_NO_THROW(kp.setPoints(pts));
  pts[1].feature = -2;
  EXPECT_EQ(codeOf([&] { kp.setPoints(pts); }), 0x9378433eu);
  kp.points_source = 0;
  kp.points[1].feature = -2;  // stored directly
  EXPECT_EQ(codeOf([&] { kp.check(); }), 0x89e0063du);

  // isAvailable rejects id 20 as out of range, getPoint rejects -1, and asking for a feature that
  // the set lacks is a separate error.
  EXPECT_EQ(codeOf([&] { kp.isAvailable(20); }), 0x5e8bfa02u);
  EXPECT_EQ(codeOf([&] { kp.getPoint(-1); }), 0x74ab09fau);
  EXPECT_EQ(codeOf([&] { kp.getPoint(NyxKeyPoints::FF_CHIN); }), 0xf8e44365u);

  // Turning on with_points_visibility over points scored -1 makes check() fail, and setPoints with
  // those same points fails with another code.
  NyxKeyPoints vis = keyPointsFromFda21(pointsF(21), {});
  vis.with_points_visibility = true;
  EXPECT_EQ(codeOf([&] { vis.check(); }), 0x5ddba1f7u);
  EXPECT_EQ(codeOf([&] { vis.setPoints(vis.points); }), 0xa43c0b21u);
}

// Direction norms must be within 0.001 of 1: 1.0009 passes and 1.002 fails. front_direction must
// also be unit length, and once with_face_visibility is set, a face_visibility_score of 1.5 is out
// of range.
TEST(NyxKeyPointsTest, DirectionNormTolerance) {
  NyxKeyPoints kp = keyPointsFromFda21(pointsF(21), {});
  kp.with_directions = true;
  kp.front_direction = cv::Vec3f(0, 0, 1);
  kp.top_direction = cv::Vec3f(0, 1.0009f, 0);
  EXPECT_NO_THROW(kp.check());
  kp.top_direction = cv::Vec3f(0, 1.002f, 0);
  try {
    kp.check();
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion 'std::abs<float>(cv::norm(top_direction) - 1.f) < 0.001f || !with_directions' failed, "
                 "error code: 0x944a45d1.");
  }
  kp.top_direction = cv::Vec3f(0, 1, 0);
  kp.front_direction = cv::Vec3f(0, 0, 0.5f);
  EXPECT_EQ(codeOf([&] { kp.check(); }), 0x544941f5u);
  kp.with_directions = false;
  kp.with_face_visibility = true;
  kp.face_visibility_score = 1.5f;
  EXPECT_EQ(codeOf([&] { kp.check(); }), 0x09024451u);
}
