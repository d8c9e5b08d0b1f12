/*
 * Declares the landmark container used by the fitter and the converters implemented with it. Each
 * point carries a Feature id or -1, and feature2index is the reverse map that setPoints rebuilds
 * and check verifies. points should therefore be replaced through setPoints so that the map stays
 * in step. The with_* flags tell check which optional fields must hold valid values.
 */
#pragma once
// The landmark set of one face: points with optional named features, the
// scheme they come from, head directions and visibility scores; plus the
// converters from each scheme's raw point list.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace nyx {
namespace fitter {

namespace points_set_sizes {
constexpr int only_eyes_points_count = 2;
constexpr int esr_points_count = 47;
// These counts are one larger than the highest index in the matching tables. For example, kLbf29
// refers to index 30, which needs 31 points, and kLbf68 refers to index 69, which needs 70.
constexpr int lbf_29_points_count = 31;
constexpr int lbf_68_points_count = 70;
constexpr int lbf_68_29_points_count = 101;
constexpr int fda_points_count = 21;
constexpr int mesh_points_count = 470;
}  // namespace points_set_sizes

class NyxKeyPoints {
 public:
  // check accepts the values from -1 up to PS_COUNT - 1 once the object has points.
  enum PointsSource : std::int32_t {
    PS_UNDEFINED = -1,
    PS_ESR = 0,
    PS_LBF29 = 1,
    PS_LBF68 = 2,
    PS_LBF68_29 = 3,
    PS_FDA = 4,
    PS_MESH = 5,
    PS_IRIS = 6,
    PS_COUNT = 7,
  };

  enum Feature : std::int32_t {
    FF_LEFT_EYE_LEFT = 0,
    FF_LEFT_EYE_RIGHT = 1,
    FF_MOUTH_LEFT = 2,
    FF_MOUTH_RIGHT = 3,
    FF_MOUTH_BOTTOM = 4,
    FF_MOUTH_TOP = 5,
    FF_RIGHT_EYE_LEFT = 6,
    FF_RIGHT_EYE_RIGHT = 7,
    FF_NOSE_LEFT = 8,
    FF_NOSE_RIGHT = 9,
    FF_LEFT_EYE = 10,
    FF_RIGHT_EYE = 11,
    FF_NOSE = 12,
    FF_NOSE_BOTTOM = 13,
    FF_RESERVED_14 = 14,
    FF_RESERVED_15 = 15,
    FF_LEFT_EAR_BOTTOM = 16,
    FF_RIGHT_EAR_BOTTOM = 17,
    FF_CHIN = 18,
    FF_MOUTH = 19,
  };
  // FEATURES_COUNT sizes feature2index and is the exclusive upper bound for every feature id.
  static constexpr int FEATURES_COUNT = 20;

  struct Point {
    std::int32_t feature = -1;
    double x = 0;
    double y = 0;
    double z = 0;
    // -1 means no score. Values must lie in [0, 1] only while with_points_visibility is set.
    float visibility_score = -1;
    // The conversion to cv::Point2f narrows the double coordinates to float.
    operator cv::Point2f() const { return {static_cast<float>(x), static_cast<float>(y)}; }
    operator cv::Point2d() const { return {x, y}; }
  };

  NyxKeyPoints();

  void check() const;
  void setPoints(const std::vector<Point>& points);
  std::vector<Point> getPoints() const { return points; }
  std::vector<cv::Point2d> getPoints2D() const;
  std::vector<cv::Point3d> getPoints3D() const;
  cv::Point2d getPoint(std::int32_t feature) const;
  bool isAvailable(std::int32_t feature) const;
  bool empty() const { return points.empty(); }

  // -2 lies below PS_UNDEFINED. It fails check once points are set, so the converters always
  // assign a real source.
  std::int32_t points_source = -2;
  bool with_directions = false;
  // The zero defaults would fail the unit-length check, so both directions must be set to unit
  // vectors before with_directions is turned on.
  cv::Vec3f top_direction{0, 0, 0};
  cv::Vec3f front_direction{0, 0, 0};
  bool with_face_visibility = false;
  float face_visibility_score = -1;
  bool with_points_visibility = false;
  std::vector<Point> points;
  // The constructor fills this with -1. A value of i >= 0 means points[i] carries that feature.
  std::array<std::int32_t, FEATURES_COUNT> feature2index;
};

NyxKeyPoints keyPointsFromTwoPoints(const cv::Point2f& left_eye, const cv::Point2f& right_eye);
NyxKeyPoints keyPointsFromEsr(const std::vector<cv::Point2d>& points);
NyxKeyPoints keyPointsFromLbf29(const std::vector<cv::Point2d>& points);
NyxKeyPoints keyPointsFromLbf68(const std::vector<cv::Point2d>& points);
NyxKeyPoints keyPointsFromFda21(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility);
NyxKeyPoints keyPointsFromMesh470(const std::vector<cv::Point3f>& points, const std::vector<float>& points_visibility);
NyxKeyPoints keyPointsFromMesh470(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility);
NyxKeyPoints keyPointsFromIris40(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility);

}  // namespace fitter
}  // namespace nyx
