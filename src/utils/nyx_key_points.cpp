/*
 * Builds NyxKeyPoints from each landmark scheme's raw point list and keeps its feature-to-index
 * map consistent. Each keyPointsFrom* function checks the input where it has a fixed size, then
 * calls convert with the scheme's source id and table. convert copies coordinates and visibility
 * into Points and tags each point with the feature whose table slot names it. It then hands the
 * list to setPoints, which rebuilds feature2index, and calls check to validate the whole object.
 * getPoint and isAvailable afterwards read positions through feature2index.
 */
#include "utils/nyx_key_points.hpp"

#include <cmath>

#include "utils/error.hpp"

namespace nyx {
namespace fitter {

namespace {

using Table = std::vector<int>;  // indexed by feature id; -1 where the scheme has no point

// A table's position is the feature id and its value is the point index. Here positions 10 and 11
// (FF_LEFT_EYE, FF_RIGHT_EYE) take points 0 and 1, which are the two arguments of
// keyPointsFromTwoPoints in order. A table shorter than FEATURES_COUNT, such as the 14 entries of
// kEsr47, leaves the remaining features without a point.
const Table kTwoPoints = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1};
const Table kIris40 = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 20};
const Table kEsr47 = {8, 10, 22, 23, 34, 25, 11, 9, 18, 19, 16, 17, 20, 21};
const Table kLbf29 = {11, 14, 23, 25, 26, 24, 17, 20, 8, 10, 29, 30, 7, 9};
const Table kLbf68 = {36, 39, 48, 54, 57, 51, 42, 45, 31, 35, 68, 69, 30, 33};
const Table kFda21 = {6, 8, 17, 19, -1, -1, 9, 11, 13, 15, 7, 10, 14, -1, -1, -1, 12, 16, 20, 18};
const Table kMesh470 = {33, 133, 78, 308, 16, 0, 362, 263, 218, 294, 468, 469, 1, 2, -1, -1, 93, 361, 152, -1};

// z is copied only for cv::Point3f input with withZ set; every other point keeps z at 0. The
// resulting object keeps with_points_visibility and the other with_* flags false.
template <class P>
NyxKeyPoints convert(const std::vector<P>& in, const std::vector<float>& visibility, std::int32_t source,
                     const Table& table, bool withZ) {
  NyxKeyPoints kp;
  kp.points_source = source;
  std::vector<NyxKeyPoints::Point> pts(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    pts[i].x = static_cast<double>(in[i].x);
    pts[i].y = static_cast<double>(in[i].y);
    if constexpr (std::is_same<P, cv::Point3f>::value) {
      if (withZ) pts[i].z = static_cast<double>(in[i].z);
    }
    // An empty visibility list gives every point -1, meaning no score; otherwise it is read at the
    // same index as the point.
    pts[i].visibility_score = visibility.empty() ? -1.f : visibility[i];
  }
  for (std::size_t f = 0; f < table.size(); ++f) {
    const int i = table[f];
    // Table entries past the end of the input are skipped, so a short list leaves those features
    // unavailable instead of failing. For example, 20 ESR points skip kEsr47's slot 2 (index 22),
    // so FF_MOUTH_LEFT is not available.
    if (i >= 0 && static_cast<std::size_t>(i) < pts.size()) pts[i].feature = static_cast<std::int32_t>(f);
  }
  // setPoints must come before check, because check compares feature2index against points. The
  // default false with_points_visibility lets the -1 scores pass both.
  kp.setPoints(pts);
  kp.check();
  return kp;
}

}  // namespace

// Every slot starts at -1, so a new object reports no feature as available.
NyxKeyPoints::NyxKeyPoints() { feature2index.fill(-1); }

void NyxKeyPoints::setPoints(const std::vector<Point>& new_points) {
  points = new_points;
  // Resetting the map first keeps features of the previous point list from surviving into the new
  // one.
  feature2index.fill(-1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    // The [0, 1] range is enforced only once with_points_visibility is set; otherwise -1 scores
    // are accepted.
    NYX_ASSERT((p.visibility_score >= 0 && p.visibility_score <= 1) || !with_points_visibility, 0xa43c0b21);
    if (p.feature == -1) continue;
    NYX_ASSERT(p.feature >= 0 && p.feature < FEATURES_COUNT, 0x9378433e);
    // Two points that claim the same feature fail here, so each feature maps to at most one point.
    NYX_ASSERT(feature2index[p.feature] == -1, 0x947ba12b);
    feature2index[p.feature] = static_cast<std::int32_t>(i);
  }
}

void NyxKeyPoints::check() const {
  // An empty object passes whatever its other fields hold, including the default points_source of
  // -2.
  if (points.empty()) return;
  NYX_ASSERT(points_source >= -1, 0x85b81a18);
  NYX_ASSERT(points_source < PS_COUNT, 0xdc64400e);
  NYX_ASSERT((face_visibility_score >= 0 && face_visibility_score <= 1) || !with_face_visibility, 0x09024451);
  // Returns how far the vector's length is from 1, computed in double. For example, (0, 0.6, 0.8)
  // gives 0.
  auto normOff = [](const cv::Vec3f& v) {
    const double n = std::sqrt(static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1] +
                               static_cast<double>(v[2]) * v[2]);
    return std::abs(static_cast<float>(n - 1.0));
  };
  NYX_ASSERT_T(normOff(top_direction) < 0.001f || !with_directions,
               "std::abs<float>(cv::norm(top_direction) - 1.f) < 0.001f || !with_directions", 0x944a45d1);
  NYX_ASSERT_T(normOff(front_direction) < 0.001f || !with_directions,
               "std::abs<float>(cv::norm(front_direction) - 1.f) < 0.001f || !with_directions", 0x544941f5);
  for (const Point& p : points) {
    NYX_ASSERT(p.feature >= -1 && p.feature < FEATURES_COUNT, 0x89e0063d);
    NYX_ASSERT((p.visibility_score >= 0 && p.visibility_score <= 1) || !with_points_visibility, 0x5ddba1f7);
  }
  for (int i = 0; i < FEATURES_COUNT; ++i) {
    // Checks the map in both directions: each mapped index is inside points, and the point there
    // names that same feature back.
    NYX_ASSERT(feature2index[i] < (int) points.size(), 0x5083923e);
    NYX_ASSERT(feature2index[i] < 0 || points[feature2index[i]].feature == i, 0x35d84ecb);
  }
}

std::vector<cv::Point2d> NyxKeyPoints::getPoints2D() const {
  std::vector<cv::Point2d> out;
  out.reserve(points.size());
  for (const Point& p : points) out.emplace_back(p.x, p.y);
  return out;
}

std::vector<cv::Point3d> NyxKeyPoints::getPoints3D() const {
  std::vector<cv::Point3d> out;
  out.reserve(points.size());
  for (const Point& p : points) out.emplace_back(p.x, p.y, p.z);
  return out;
}

// Fails on a feature that has no point, so optional features should be tested with isAvailable
// first.
cv::Point2d NyxKeyPoints::getPoint(std::int32_t _feature) const {
  NYX_ASSERT(_feature >= 0 && _feature < FEATURES_COUNT, 0x74ab09fa);
  const int index = feature2index[_feature];
  NYX_ASSERT(index >= 0, 0xf8e44365);
  NYX_ASSERT(index < (int) points.size(), 0xb240888c);
  return {points[index].x, points[index].y};
}

bool NyxKeyPoints::isAvailable(std::int32_t feature) const {
  NYX_ASSERT(feature >= 0 && feature < FEATURES_COUNT, 0x5e8bfa02);
  return feature2index[feature] >= 0;
}

NyxKeyPoints keyPointsFromTwoPoints(const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
  return convert(std::vector<cv::Point2f>{left_eye, right_eye}, {}, NyxKeyPoints::PS_ESR, kTwoPoints, false);
}

NyxKeyPoints keyPointsFromEsr(const std::vector<cv::Point2d>& points) {
  return convert(points, {}, NyxKeyPoints::PS_ESR, kEsr47, false);
}

NyxKeyPoints keyPointsFromLbf29(const std::vector<cv::Point2d>& points) {
  return convert(points, {}, NyxKeyPoints::PS_LBF29, kLbf29, false);
}

NyxKeyPoints keyPointsFromLbf68(const std::vector<cv::Point2d>& points) {
  return convert(points, {}, NyxKeyPoints::PS_LBF68, kLbf68, false);
}

NyxKeyPoints keyPointsFromFda21(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility) {
  // FDA, mesh and iris inputs must have their exact sizes, and visibility must be empty or one
  // score per point. The ESR and LBF converters accept any length.
  NYX_ASSERT(points.size() == 21, 0x956233db);
  NYX_ASSERT(points_visibility.size() == points.size() || points_visibility.empty(), 0xbff17954);
  return convert(points, points_visibility, NyxKeyPoints::PS_FDA, kFda21, false);
}

NyxKeyPoints keyPointsFromMesh470(const std::vector<cv::Point3f>& points, const std::vector<float>& points_visibility) {
  NYX_ASSERT(points.size() == 470, 0x956233db);
  NYX_ASSERT(points_visibility.size() == points.size() || points_visibility.empty(), 0xbff17954);
  return convert(points, points_visibility, NyxKeyPoints::PS_MESH, kMesh470, true);
}

// The 2D mesh gets z = 0 and goes through the 3D path, so the same size checks and the same table
// apply.
NyxKeyPoints keyPointsFromMesh470(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility) {
  std::vector<cv::Point3f> with_z;
  with_z.reserve(points.size());
  for (const auto& p : points) with_z.emplace_back(p.x, p.y, 0.f);
  return keyPointsFromMesh470(with_z, points_visibility);
}

NyxKeyPoints keyPointsFromIris40(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility) {
  NYX_ASSERT(points.size() == 40, 0xe3f1aa79);
  NYX_ASSERT(points_visibility.size() == points.size() || points_visibility.empty(), 0xbff17954);
  return convert(points, points_visibility, NyxKeyPoints::PS_IRIS, kIris40, false);
}

}  // namespace fitter
}  // namespace nyx
