// The fitter interface's own operations, the CNN fitter parameters and the
// CNN shape.
#include <gtest/gtest.h>

#include "fitters/cnn_fitter_base.hpp"
#include "support/error_capture.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;

// Records what reaches fit and fitWithParams.
class RecordingFitter : public IFitter {
 public:
  // Records the rectangle and focal length, counts calls, and returns an empty shape.
  cv::Ptr<IShape> fit(imaget::ImagePtr, cv::RotatedRect rect, float focal) override {
    fit_rect = rect;
    fit_focal = focal;
    ++fit_calls;
    return {};
  }
  // Records its arguments, then defers to the interface's default, which the first test shows goes
  // on to call fit.
  cv::Ptr<IShape> fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect, NyxKeyPoints key_points,
                                float focal) override {
    params_rect = rect;
    params_key_points = key_points;
    params_focal = focal;
    return IFitter::fitWithParams(image, rect, key_points, focal);
  }
  // Builds the eye rectangle with the free function and fits with it, so the tests can read that
  // rectangle through fit_rect.
  cv::Ptr<IShape> fitByEyes(imaget::ImagePtr image, cv::Point2f e1, cv::Point2f e2, float focal) override {
    return fit(image, rectFromEyes(e1, e2), focal);
  }
  cv::Ptr<IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return 7; }

  cv::RotatedRect fit_rect, params_rect;
  float fit_focal = 0, params_focal = 0;
  int fit_calls = 0;
  NyxKeyPoints params_key_points;
};

TEST(FitterInterfaceTest, FitRectPassesTheCentredRectangleAndKeyPoints) {
  RecordingFitter fitter;
  NyxKeyPoints kp = keyPointsFromTwoPoints({30, 40}, {70, 40});
  fitter.fitRect(nullptr, cv::Rect(10, 20, 101, 50), kp, 123.5f);
  // fitRect turns cv::Rect(10, 20, 101, 50) into centre (10 + 50.5, 20 + 25) = (60.5, 45), with
  // the same size and angle 0.
  EXPECT_EQ(fitter.params_rect.center, cv::Point2f(60.5f, 45.f));
  EXPECT_EQ(fitter.params_rect.size, cv::Size2f(101.f, 50.f));
  EXPECT_EQ(fitter.params_rect.angle, 0.f);
  EXPECT_EQ(fitter.params_focal, 123.5f);
  ASSERT_EQ(fitter.params_key_points.points.size(), kp.points.size());
  // The key points arrive unchanged; the second point keeps x = 70.
  EXPECT_EQ(fitter.params_key_points.points[1].x, 70.0);
  // The default fitWithParams goes on to fit with the same rectangle.
  EXPECT_EQ(fitter.fit_calls, 1);
  EXPECT_EQ(fitter.fit_rect.center, cv::Point2f(60.5f, 45.f));
  EXPECT_EQ(fitter.fit_focal, 123.5f);
}

TEST(FitterInterfaceTest, EyeRectangle) {
  struct Case {
    cv::Point2f e1, e2, centre;
    float side, angle;
  };
  const Case cases[] = {
      {{100, 100}, {140, 100}, {120, 120}, 100.f, 0.f},
      {{140, 100}, {100, 100}, {120, 80}, 100.f, 180.f},
      {{100, 100}, {100, 100}, {100, 100}, 0.f, 0.f},
      {{100, 100}, {100, 140}, {80, 120}, 100.f, 90.f},
  };
  for (const Case& c : cases) {
    RecordingFitter fitter;
    fitter.fitByEyes(nullptr, c.e1, c.e2, 5.f);
    EXPECT_EQ(fitter.fit_calls, 1);
    EXPECT_EQ(fitter.fit_rect.center, c.centre);
    EXPECT_EQ(fitter.fit_rect.size, cv::Size2f(c.side, c.side));
    EXPECT_EQ(fitter.fit_rect.angle, c.angle);
  }
  // Side and angle computed in double, stored as float.
  const cv::RotatedRect r = rectFromEyes({0.f, 0.f}, {3.f, 1.f});
  // The side is 2.5 times the eye distance: sqrt(9 + 1) = sqrt(10), so 2.5 × sqrt(10).
  EXPECT_EQ(r.size.width, static_cast<float>(2.5 * std::sqrt(10.0)));
  // The angle is atan2 of the eye offset, converted from radians to degrees.
  EXPECT_EQ(r.angle, static_cast<float>(std::atan2(1.0, 3.0) * 57.29577951308232));
}

TEST(CnnFitterParamsTest, BuiltInRecords) {
  // Record 0 is the 21-point layout and record 1 is the 470-point layout.
  const CNNFitterParams fda = getFitterParams(0);
  EXPECT_EQ(fda.points_count, 21);
  EXPECT_EQ(fda.cnn_input_size, 96);
  EXPECT_EQ(fda.cnn_input_channels, 1);
  EXPECT_EQ(fda.cnn_output_channels, 70);
  EXPECT_EQ(fda.input_rr_size, 70.f);
  EXPECT_EQ(fda.params.at("cnn_output_directions_offset").get<int>(), 42);
  EXPECT_EQ(fda.params.at("cnn_output_points_visiblity_offset").get<int>(), 48);
  EXPECT_EQ(fda.params.at("cnn_output_face_visibility_offset").get<int>(), 69);
  EXPECT_EQ(fda.params.at("means_count").get<int>(), 3);
  const auto& means = fda.params.at("mean_points");
  ASSERT_EQ(means.size(), 21u);
  // Each point has three mean positions, matching means_count.
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(means[static_cast<std::int64_t>(i)].size(), 3u);
  // The first means are symmetric about x = 47.5.
  const cv::Point2f p0 = means[0][0].get<cv::Point2f>(), p5 = means[5][0].get<cv::Point2f>();
  EXPECT_EQ(p0.y, p5.y);
  // Points 0 and 5 are mirror images about x = 47.5, since 2 × 47.5 = 95.
  EXPECT_EQ(p0.x + p5.x, 95.f);
  EXPECT_EQ(means[16][2].get<cv::Point2f>(), cv::Point2f(87.9761f, 49.7386f));
  const auto& weights = fda.params.at("points_weights");
  ASSERT_EQ(weights.size(), 21u);
  EXPECT_EQ(weights[0].get<float>(), 0.16666667f);
  EXPECT_EQ(weights[12].get<float>(), 1.f);
  EXPECT_EQ(weights[13].get<float>(), 0.33333334f);

  const CNNFitterParams mesh = getFitterParams(1);
  EXPECT_EQ(mesh.points_count, 470);
  EXPECT_EQ(mesh.cnn_input_size, 192);
  EXPECT_EQ(mesh.cnn_input_channels, 3);
  EXPECT_EQ(mesh.cnn_output_channels, 1405);
  EXPECT_EQ(mesh.input_rr_size, 192.f);
  EXPECT_EQ(mesh.params.at("cnn_output_score_offset").get<int>(), 1404);
  EXPECT_EQ(mesh.params.at("right_eye_indexes").size(), 4u);
  EXPECT_EQ(mesh.params.at("left_eye_indexes")[1].get<int>(), 158);
  EXPECT_EQ(mesh.params.at("mouth_indexes").size(), 11u);
  EXPECT_EQ(mesh.params.at("mean_points").size(), 470u);
  EXPECT_EQ(mesh.params.at("mean_points")[2][2].get<cv::Point2f>(), cv::Point2f(106.174f, 85.1484f));
  EXPECT_EQ(mesh.params.at("points_weights")[469].get<float>(), 0.33333334f);

  // Each call builds its own record.
  CNNFitterParams again = getFitterParams(0);
  // Changing a returned copy leaves later calls unaffected.
  again.params["means_count"] = 5;
  EXPECT_EQ(getFitterParams(0).params.at("means_count").get<int>(), 3);

  // Only ids 0 and 1 have records; any other id fails the same assertion.
  for (int id : {-1, 2, 3})
    EXPECT_EQ(messageOf([&] { getFitterParams(id); }),
              "Assertion 'false' failed, error code: 0x35377c0e.");
}

// A base whose fitWithPrior records its arguments.
class PriorRecorder : public CNNFitterBase {
 public:
  using CNNFitterBase::CNNFitterBase;
  cv::Ptr<IShape> fitWithPrior(imaget::ImagePtr, cv::RotatedRect rect, NyxKeyPoints key_points,
                               const Pose& pose) override {
    last_rect = rect;
    last_key_points = key_points;
    last_pose = pose;
    // Returns the mean shape rather than an empty pointer, so callers get a usable shape.
    return meanShape();
  }
  cv::RotatedRect last_rect;
  NyxKeyPoints last_key_points;
  // Starts every element at 1, so the test can tell that fitWithParams passed a
  // default-constructed pose.
  Pose last_pose{{1, 1, 1, 1, 1, 1}};
};

TEST(CnnFitterBaseTest, OperationsReachFitWithPrior) {
  PriorRecorder fitter(0, false);
  const NyxKeyPoints kp = keyPointsFromTwoPoints({1, 2}, {3, 4});
  // fitWithParams forwards the key points and a default pose to fitWithPrior.
  fitter.fitWithParams(nullptr, cv::RotatedRect({5, 6}, {7, 8}, 9), kp, 1.f);
  EXPECT_EQ(fitter.last_key_points.points.size(), kp.points.size());
  EXPECT_EQ(fitter.last_pose, Pose{});
  fitter.fit(nullptr, cv::RotatedRect({5, 6}, {7, 8}, 9), 1.f);
  // A plain fit reaches fitWithPrior with empty key points.
  EXPECT_TRUE(fitter.last_key_points.empty());
  fitter.fitByEyes(nullptr, {100, 100}, {140, 100}, 1.f);
  EXPECT_EQ(fitter.last_rect.center, cv::Point2f(120, 120));
  EXPECT_EQ(fitter.last_rect.size.width, 100.f);
  EXPECT_EQ(fitter.fitterId(), 0);
  EXPECT_EQ(fitter.get_cnn_mini_hash(), 0u);
  EXPECT_EQ(fitter.fitterParams().points_count, 21);
  // Constructing with id 2 fails in getFitterParams, before anything else.
  EXPECT_EQ(messageOf([] { PriorRecorder bad(2, false); }),
            "Assertion 'false' failed, error code: 0x35377c0e.");
}

TEST(CnnFitterBaseTest, MeanShapes) {
  const cv::Ptr<IShape> fda = PriorRecorder(0, true).meanShape();
  const auto p = fda->getPoints3D();
  ASSERT_EQ(p.size(), 21u);
  EXPECT_EQ(p[0], cv::Point3f(25.487f, 26.4462f, 0.f));
  // The FDA mean rectangle is centred at (96 - 1) / 2 = 47.5, with side input_rr_size 70.
  EXPECT_EQ(fda->getRect().center, cv::Point2f(47.5f, 47.5f));
  EXPECT_EQ(fda->getRect().size, cv::Size2f(70.f, 70.f));
  const NyxKeyPoints kp = fda->getKeyPoints();
  EXPECT_EQ(kp.points_source, NyxKeyPoints::PS_FDA);
  EXPECT_TRUE(kp.with_directions);
  EXPECT_EQ(kp.top_direction, cv::Vec3f(0, -1, 0));
  EXPECT_EQ(kp.front_direction, cv::Vec3f(0, 0, -1));
  EXPECT_EQ(kp.face_visibility_score, 1.f);
  cv::Point2f e1, e2;
  fda->getEyes(e1, e2);
  EXPECT_EQ(e1, cv::Point2f(34.1276f, 33.0277f));
  EXPECT_EQ(e2, cv::Point2f(60.8724f, 33.0277f));

  const cv::Ptr<IShape> mesh = PriorRecorder(1, false).meanShape();
  const auto m = mesh->getPoints3D();
  ASSERT_EQ(m.size(), 470u);
  for (const auto& q : m) ASSERT_EQ(q, cv::Point3f(0, 0, 0));
  // The mesh mean points are all zero, in a 192 x 192 rectangle centred at (192 - 1) / 2 = 95.5.
  EXPECT_EQ(mesh->getRect().center, cv::Point2f(95.5f, 95.5f));
  EXPECT_EQ(mesh->getRect().size, cv::Size2f(192.f, 192.f));
  EXPECT_EQ(mesh->getPose(), Pose{});
}

TEST(CnnFitterShapeTest, KeyPointsEyesAndCounts) {
  using Shape = CNNFitterBase::Shape;
  const cv::RotatedRect rect({10, 20}, {30, 30}, 5);
  const std::vector<cv::Point3f> mesh_points(470, cv::Point3f(1, 2, 3));
  const Shape mesh(rect, mesh_points, Pose{{1, 2, 0, 0.1f, 0.2f, 0.3f}}, std::vector<float>(470, 0.75f),
                   cv::Vec3f(0, 0, 0), cv::Vec3f(0, 0, 0), 1, 0.75f);
  const NyxKeyPoints kp = mesh.getKeyPoints();
  // With 470 points, the shape reports mesh key points without directions, but with both
  // visibility flags set.
  EXPECT_EQ(kp.points_source, NyxKeyPoints::PS_MESH);
  EXPECT_FALSE(kp.with_directions);
  EXPECT_TRUE(kp.with_face_visibility);
  EXPECT_TRUE(kp.with_points_visibility);
  EXPECT_EQ(kp.face_visibility_score, 0.75f);
  EXPECT_EQ(mesh.getPoints3D()[5].z, 3.f);
  cv::Point2f e1, e2;
  // getEyes asserts for the mesh layout.
  EXPECT_EQ(messageOf([&] { mesh.getEyes(e1, e2); }), "Assertion 'false' failed, error code: 0xaf0b8339.");

  const std::vector<cv::Point2f> twenty(20, cv::Point2f(1, 1));
  EXPECT_EQ(messageOf([&] {
              // Twenty points match no record's point count.
              Shape(rect, twenty, Pose{}, std::vector<float>(20, 1.f), {}, {}, 0, 1.f);
            }),
            "Assertion 'points.size() == fitter_params.points_count' failed, error code: 0x732db8d7.");
  const std::vector<cv::Point2f> fda_points(21, cv::Point2f(1, 1));
  // The point count is checked before the visibility count.
  EXPECT_EQ(messageOf([&] { Shape(rect, fda_points, Pose{}, std::vector<float>(20, 1.f), {}, {}, 0, 1.f); }),
            "Assertion 'points_visibility.size() == fitter_params.points_count' failed, error code: "
            "0x1b789e5a.");
  // Passing id 2 to the shape fails with the same code as getFitterParams does for an unknown id.
  EXPECT_EQ(codeOf([&] { Shape(rect, fda_points, Pose{}, std::vector<float>(21, 1.f), {}, {}, 2, 1.f); }),
            0x35377c0eu);
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
