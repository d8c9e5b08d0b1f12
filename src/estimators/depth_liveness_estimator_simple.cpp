/*
 * Judges liveness from depth geometry alone. estimateLivenessImpl back-projects the depth pixels
 * of an elliptical face region, laid out from the two eye points, into 3D points with a pinhole
 * model built from the fields of view. It drops holes, far pixels and pixels on sharp depth edges,
 * and answers NOT_ENOUGH_DATA when too few points remain. The kept points are centred and fitted
 * by least squares with a plane and then a quadric; a residual under either threshold gives FAKE,
 * otherwise the result is REAL.
 */
#include "estimators/depth_liveness_estimator_simple.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

namespace {

// A bound of a scan range: the value truncated toward zero, NaN as 0 and
// values beyond the int range clamped to it.
int scanBound(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483520.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

double distance(float dx, float dy) {
  return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
}

// Returns the RMS residual of fitting z from x and y, either as a plane c0 + c1 x + c2 y or, with
// quadric set, with the x y, x^2 and y^2 terms added. An empty set gives NaN, which compares false
// against any threshold, so neither fit then yields FAKE.
float residualError(const std::vector<DepthLivenessEstimatorSimple::FacePoint>& points, bool quadric) {
  if (points.empty()) return std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = quadric ? 6 : 3;
  std::vector<std::vector<float>> rows;
  std::vector<float> targets;
  rows.reserve(points.size());
  targets.reserve(points.size());
  for (const auto& p : points) {
    if (quadric)
      rows.push_back({1.0f, p.x, p.y, p.x * p.y, p.x * p.x, p.y * p.y});
    else
      rows.push_back({1.0f, p.x, p.y});
    targets.push_back(p.z);
  }
  const std::vector<float> solution = DepthLivenessEstimatorSimple::leastSquaresFit(rows, targets);
  if (quadric)
    NYX_ASSERT_T(solution.size() == n, "solution.size() == n", 0x8b3b4f45);
  else
    NYX_ASSERT_T(solution.size() == n, "solution.size() == n", 0x92c40f44);
  float sum = 0;
  // Residuals are taken against the unscaled rows, because leastSquaresFit returns coefficients
  // already mapped back to the original columns.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    float e = targets[r];
    for (std::size_t k = 0; k < n; ++k) e -= solution[k] * rows[r][k];
    sum += e * e;
  }
  return std::sqrt(sum / static_cast<float>(points.size()));
}

}  // namespace

DepthLivenessEstimatorSimple::DepthLivenessEstimatorSimple(const nyx::utils::OverridableConfig& config,
                                                           const std::string&, bool video_worker_owned)
    : DepthLivenessEstimator(video_worker_owned) {
  // All eight keys are required; each must be positive, min_face_points at least 50,
  // min_valid_depth_proportion above 0.4 and max_face_threshold_neighbours above 1.
  _min_face_depth = static_cast<float>(config.getDouble("min_face_depth"));
  _max_face_depth = static_cast<float>(config.getDouble("max_face_depth"));
  _max_face_depth_range = static_cast<float>(config.getDouble("max_face_depth_range"));
  _plane_error_threshold = static_cast<float>(config.getDouble("plane_error_threshold"));
  _sqsurf_error_threshold = static_cast<float>(config.getDouble("sqsurf_error_threshold"));
  _min_face_points = config.getInt("min_face_points");
  _min_valid_depth_proportion = static_cast<float>(config.getDouble("min_valid_depth_proportion"));
  _max_face_threshold_neighbours = static_cast<float>(config.getDouble("max_face_threshold_neighbours"));
  NYX_ASSERT(_min_face_depth > 0, 0xb56fbeae);
  NYX_ASSERT(_max_face_depth > 0, 0xc23a14bd);
  NYX_ASSERT(_max_face_depth_range > 0, 0x365b4b90);
  NYX_ASSERT(_plane_error_threshold > 0, 0xab33c72c);
  NYX_ASSERT(_sqsurf_error_threshold > 0, 0xab6d5be0);
  NYX_ASSERT(_min_face_points >= 50, 0xdebba16a);
  NYX_ASSERT(_min_valid_depth_proportion > 0.4f, 0xa9e6f3c6);
  NYX_ASSERT(_max_face_threshold_neighbours > 1.0f, 0x50af7b08);
}

DepthLivenessEstimatorSimple::~DepthLivenessEstimatorSimple() = default;

std::vector<float> DepthLivenessEstimatorSimple::leastSquaresFit(const std::vector<std::vector<float>>& a,
                                                                 const std::vector<float>& b) {
  NYX_ASSERT(a.size() > 0, 0x684ffdf5);
  NYX_ASSERT(a.size() == b.size(), 0x28d749d0);
  NYX_ASSERT(a[0].size() > 0, 0x937f0d85);
  const std::size_t n = a[0].size();
  for (std::size_t i = 0; i < a.size(); ++i) NYX_ASSERT(a[i].size() == n, 0x5421ab76);
  const int m = static_cast<int>(a.size());
  // Each column is scaled by the inverse of its norm (the 1e-9 keeps an all-zero column finite) so
  // that constant and squared columns have comparable size. Solving (A S) y = b and returning x =
  // S y then solves the unscaled system; a column of norm 200 is divided by 200, and its
  // coefficient is multiplied back by 1/200.
  std::vector<float> scales(n);
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0;
    for (const auto& row : a) sum += static_cast<double>(row[k]) * row[k];
    scales[k] = static_cast<float>(1.0 / std::sqrt(sum + 1e-9));
  }
  cv::Mat A(m, static_cast<int>(n), CV_32F), B(m, 1, CV_32F);
  for (int i = 0; i < m; ++i) {
    for (std::size_t k = 0; k < n; ++k) A.at<float>(i, static_cast<int>(k)) = a[i][k] * scales[k];
    B.at<float>(i, 0) = b[i];
  }
  cv::Mat result;
  // DECOMP_SVD with DECOMP_NORMAL solves the normal equations A^T A y = A^T b by SVD, which gives
  // the least-squares answer for a system with more rows than columns.
  const bool success = cv::solve(A, B, result, cv::DECOMP_SVD | cv::DECOMP_NORMAL);
  NYX_ASSERT(success, 0x40aace24);
  NYX_ASSERT_T(result.rows == static_cast<int>(n), "result.rows == n", 0xed4547e7);
  NYX_ASSERT(result.cols == 1, 0x91bbd390);
  std::vector<float> x(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = result.at<float>(static_cast<int>(k), 0) * scales[k];
  return x;
}

float DepthLivenessEstimatorSimple::fitPlaneError(const std::vector<FacePoint>& points) {
  return residualError(points, false);
}

float DepthLivenessEstimatorSimple::fitQuadricError(const std::vector<FacePoint>& points) {
  return residualError(points, true);
}

std::int32_t DepthLivenessEstimatorSimple::estimateLivenessImpl(const apiObject* sample, const DepthFrame& frame) {
  const cv::Mat& depth = frame.depth;
  const int depth_map_rows = depth.rows;
  const int depth_map_cols = depth.cols;
  const long long depth_data_stride_in_bytes = static_cast<long long>(depth.step[0]);
  const float depth_map_2_image_scale_x = frame.depth_map_2_image_scale_x;
  const float depth_map_2_image_scale_y = frame.depth_map_2_image_scale_y;
  const float horizontal_fov = frame.horizontal_fov;
  const float vertical_fov = frame.vertical_fov;
  const float depth_unit_in_millimeters = frame.depth_unit_in_millimeters;
  const std::uint16_t* depth_data = depth.ptr<std::uint16_t>();
  // Size, scales, fields of view and unit must be positive. The stride read back from the Mat must
  // cover a full row and be a whole number of 16-bit elements.
  NYX_ASSERT(depth_map_rows > 0, 0x5f012548);
  NYX_ASSERT(depth_map_cols > 0, 0xfc004902);
  NYX_ASSERT(depth_map_2_image_scale_x > 0, 0x827a5cc8);
  NYX_ASSERT(depth_map_2_image_scale_y > 0, 0x56978f2c);
  NYX_ASSERT(horizontal_fov > 0, 0xedc422f9);
  NYX_ASSERT(vertical_fov > 0, 0x0db64537);
  NYX_ASSERT(depth_unit_in_millimeters > 0, 0xa7396d9c);
  NYX_ASSERT(depth_data, 0x7e12df77);
  NYX_ASSERT_T(depth_data_stride_in_bytes >= depth_map_cols * static_cast<long long>(sizeof(std::uint16_t)),
               "depth_data_stride_in_bytes >= depth_map_cols * sizeof(uint16_t)", 0xb3e15d0a);
  NYX_ASSERT_T(depth_data_stride_in_bytes % sizeof(std::uint16_t) == 0,
               "depth_data_stride_in_bytes % sizeof(uint16_t) == 0", 0x60a94c76);
  // Only unsigned 16-bit depths are read from the map.
  NYX_ASSERT_T(depth.type() == CV_16UC1, "depth_frame.depth.type() == CV_16UC1", 0x3d0b6e52);

  const nyx::fitter::NyxKeyPoints original_keypoints = livenessSample(sample).keypointsInFrame();
  NYX_ASSERT(original_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE), 0x8c7fe8d8);
  NYX_ASSERT(original_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE), 0x4f9758a8);
  const cv::Point2d left = original_keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
  const cv::Point2d right = original_keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE);
  const auto toDepth = [&](const cv::Point2d& p) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    return cv::Point2f((x - frame.depth_map_2_image_offset_x) / depth_map_2_image_scale_x,
                       (y - frame.depth_map_2_image_offset_y) / depth_map_2_image_scale_y);
  };
  const cv::Point2f L = toDepth(left), R = toDepth(right);

  // Focal lengths in pixels come from the fields of view, with the principal point at the map
  // centre: f = (size / 2) / tan(fov / 2). With 640 columns and 90 degrees, fx = 320 / tan 45° =
  // 320.
  const float cx = static_cast<float>(depth_map_cols) * 0.5f;
  const float cy = static_cast<float>(depth_map_rows) * 0.5f;
  const float half_h = static_cast<float>(horizontal_fov * M_PI / 180.0) / 2.0f;
  const float half_v = static_cast<float>(vertical_fov * M_PI / 180.0) / 2.0f;
  const float fx = static_cast<float>(cx / std::tan(static_cast<double>(half_h)));
  const float fy = static_cast<float>(cy / std::tan(static_cast<double>(half_v)));
  const float inv_fx = 1.0f / fx, inv_fy = 1.0f / fy;

  // The face ellipse has foci P1 = M - 0.4 v and P2 = M + v, where M is the eye midpoint and v is
  // the eye vector turned by 90 degrees with the same length d; the major axis is b = 2.5 d. With
  // d = 40: b = 100, a = 50, c = 56 and a2 = sqrt(2500 - 784) ≈ 41.4.
  const cv::Point2f M((L.x + R.x) / 2.0f, (L.y + R.y) / 2.0f);
  const cv::Point2f v(L.y - R.y, R.x - L.x);
  const double d = distance(L.x - R.x, L.y - R.y);
  const cv::Point2f P1(M.x - 0.4f * v.x, M.y - 0.4f * v.y);
  const cv::Point2f P2(M.x + v.x, M.y + v.y);
  const float b = static_cast<float>(2.5 * d);
  const float a = b / 2.0f;
  const double c = distance(P1.x - P2.x, P1.y - P2.y);
  const float a2 = std::sqrt(a * a - static_cast<float>((c / 2) * (c / 2)));
  const cv::Point2f C((P1.x + P2.x) / 2.0f, (P1.y + P2.y) / 2.0f);

  const int row_begin = std::max(0, scanBound(C.y - a));
  const int row_end = std::min(depth_map_rows, scanBound(C.y + a));
  const int col_begin = std::max(0, scanBound(C.x - a2));
  const int col_end = std::min(depth_map_cols, scanBound(C.x + a2));

  std::vector<FacePoint> points;
  long long n_region = 0;
  for (int i = row_begin; i < row_end; ++i) {
    const std::uint16_t* row = depth.ptr<std::uint16_t>(i);
    // At the top and bottom rows the missing neighbour row is replaced by the centre row, and
    // columns are clamped to the map, so a border pixel compares against itself on the missing
    // side.
    const std::uint16_t* up = depth.ptr<std::uint16_t>(i > 0 ? i - 1 : i);
    const std::uint16_t* down = depth.ptr<std::uint16_t>(i + 1 < depth_map_rows ? i + 1 : i);
    for (int j = col_begin; j < col_end; ++j) {
      const float qx = static_cast<float>(j), qy = static_cast<float>(i);
      const double d1 = distance(qx - P1.x, qy - P1.y);
      if (static_cast<float>(d1) > b) continue;
      const double d2 = distance(qx - P2.x, qy - P2.y);
      if (static_cast<float>(d1 + d2) > b) continue;
      ++n_region;
      const std::uint16_t r = row[j];
      if (r == 0) continue;
      const float z = static_cast<float>(r) * depth_unit_in_millimeters;
      // Holes and depths beyond max_face_depth are skipped, but they still count in n_region.
      if (z > _max_face_depth) continue;
      // Kept in 32 bits: nine differences of up to 65535 each cannot wrap.
      std::uint32_t s = 0;
      for (int k = std::max(j - 1, 0); k <= std::min(j + 1, depth_map_cols - 1); ++k)
        s += static_cast<std::uint32_t>(std::abs(int(r) - int(up[k])) + std::abs(int(r) - int(down[k])) +
                                        std::abs(int(r) - int(row[k])));
      // s sums absolute differences to the 3x3 neighbourhood in raw units and is converted to
      // millimetres before the comparison, so a pixel on a sharp depth edge is dropped.
      if (static_cast<float>(s) * depth_unit_in_millimeters > _max_face_threshold_neighbours) continue;
      // The pixel is back-projected as horizontal offset (qx - cx) z / fx, the depth z, and
      // vertical offset (cy - qy) z / fy, which grows upward.
      points.push_back({(qx - cx) * z * inv_fx, z, (cy - qy) * z * inv_fy});
    }
  }
  if (points.empty()) return NOT_ENOUGH_DATA;

  // Points are kept when their z lies strictly between min_face_depth and the smallest z plus
  // max_face_depth_range; with a smallest z of 500 and a range of 150, z must stay under 650.
  float zmin = 1e9f;
  for (const FacePoint& p : points) zmin = std::min(zmin, p.z);
  std::vector<FacePoint> kept;
  kept.reserve(points.size());
  for (const FacePoint& p : points)
    if (_min_face_depth < p.z && p.z < zmin + _max_face_depth_range) kept.push_back(p);
  const std::size_t n = kept.size();
  // n_region is positive here because every point came from an ellipse pixel. The kept share of
  // all ellipse pixels, holes included, must reach min_valid_depth_proportion (900 of 2000 is 0.45
  // and fails 0.5), and at least min_face_points must remain.
  if (_min_valid_depth_proportion > static_cast<float>(n) / static_cast<float>(n_region)) return NOT_ENOUGH_DATA;
  if (static_cast<long long>(n) < _min_face_points) return NOT_ENOUGH_DATA;

  // Centring on the mean only conditions the fits: both models contain every lower-order term, so
  // in exact arithmetic the shift changes no residual.
  float sx = 0, sz = 0, sy = 0;
  for (const FacePoint& p : kept) {
    sx += p.x;
    sz += p.z;
    sy += p.y;
  }
  const float inv_n = 1.0f / static_cast<float>(n);
  const float mx = sx * inv_n, mz = sz * inv_n, my = sy * inv_n;
  for (FacePoint& p : kept) {
    p.x -= mx;
    p.z -= mz;
    p.y -= my;
  }
  // A surface that a plane or a quadric fits within its threshold is FAKE, and only a surface too
  // uneven for both is REAL; the quadric fit runs only when the plane fit does not decide.
  if (fitPlaneError(kept) < _plane_error_threshold) return FAKE;
  if (fitQuadricError(kept) < _sqsurf_error_threshold) return FAKE;
  return REAL;
}

}  // namespace lumivex
}  // namespace zorb
