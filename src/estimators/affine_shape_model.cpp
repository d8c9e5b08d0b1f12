/*
 * Fits landmark tracks of one face with a single point cloud seen through one affine 2x4 camera
 * per frame. Initialize normalizes each frame and starts from identity-like cameras and a flat
 * shape at depth 1, so it must run before iterate. Iterate takes one damped Gauss-Newton step for
 * each camera with the points fixed, then for each point with the cameras fixed, and optionally
 * for the six coefficients of a quadratic depth surface. meanError measures the fit in the
 * normalized units.
 */
#include "estimators/affine_shape_model.hpp"

#include <cmath>
#include <limits>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

// Each frame is moved to its centroid and scaled so its mean distance from the centroid is 10. For
// example, (0,0) and (2,0) become (-10,0) and (10,0). Empty or all-equal input gives a non-finite
// scale and fails the assertion.
std::vector<cv::Point2f> normalizeFramePoints(const std::vector<cv::Point2d>& points) {
  double cx = 0.0;
  double cy = 0.0;
  for (const cv::Point2d& p : points) {
    cx += p.x;
    cy += p.y;
  }
  const double count = static_cast<double>(points.size());
  cx /= count;
  cy /= count;
  double mean_distance = 0.0;
  for (const cv::Point2d& p : points) mean_distance += std::sqrt((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy));
  mean_distance /= count;
  const double scale = 10.0 / mean_distance;
  NYX_ASSERT(std::isfinite(scale) && std::isfinite(cx) && std::isfinite(cy), 0x3d6b2e94);
  std::vector<cv::Point2f> result;
  result.reserve(points.size());
  for (const cv::Point2d& p : points)
    result.emplace_back(static_cast<float>((p.x - cx) * scale), static_cast<float>((p.y - cy) * scale));
  return result;
}

// Each derivative column is scaled to unit norm; the 1e-9 keeps all-zero columns from dividing by
// zero. The method then solves J^T J d = -J^T r, falling back from Cholesky to SVD when Cholesky
// fails, and unscales d.
template <int N>
std::array<float, N> solveLeastSquares(const std::vector<LeastSquaresRow<N>>& rows) {
  std::array<float, N> scale{};
  for (const LeastSquaresRow<N>& row : rows)
    for (int k = 0; k < N; ++k) scale[k] += row.derivatives[k] * row.derivatives[k];
  for (int k = 0; k < N; ++k) scale[k] = std::sqrt(scale[k]) + 1e-9f;

  cv::Matx<float, N, N> a = cv::Matx<float, N, N>::zeros();
  cv::Matx<float, N, 1> b = cv::Matx<float, N, 1>::zeros();
  for (const LeastSquaresRow<N>& row : rows) {
    std::array<float, N> j;
    for (int k = 0; k < N; ++k) j[k] = row.derivatives[k] / scale[k];
    for (int k = 0; k < N; ++k) {
      for (int l = 0; l < N; ++l) a(k, l) += j[k] * j[l];
      b(k) -= row.residual * j[k];
    }
  }
  cv::Mat result;
  if (!cv::solve(cv::Mat(a), cv::Mat(b), result, cv::DECOMP_CHOLESKY))
    cv::solve(cv::Mat(a), cv::Mat(b), result, cv::DECOMP_SVD);
  NYX_ASSERT_T(result.rows == N, "result.rows == N", 0x00000000);
  NYX_ASSERT_T(result.cols == 1, "result.cols == 1", 0x00000000);
  std::array<float, N> delta;
  for (int k = 0; k < N; ++k) delta[k] = result.at<float>(k) / scale[k];
  return delta;
}

// The template is defined here, so each unknown count the model uses is instantiated explicitly: 8
// camera, 3 point and 6 surface unknowns.
template std::array<float, 8> solveLeastSquares<8>(const std::vector<LeastSquaresRow<8>>&);
template std::array<float, 3> solveLeastSquares<3>(const std::vector<LeastSquaresRow<3>>&);
template std::array<float, 6> solveLeastSquares<6>(const std::vector<LeastSquaresRow<6>>&);

void AffineShapeModel::initialize(const std::vector<std::vector<cv::Point2d>>& data) {
  // The model needs at least two frames, more than two points, and the same point count in every
  // frame.
  NYX_ASSERT(data.size() > 1, 0x00000000);
  NYX_ASSERT(data[0].size() > 2, 0x00000000);
  for (std::size_t i = 1; i < data.size(); ++i) NYX_ASSERT(data[i].size() == data[0].size(), 0x00000000);

  std::vector<std::vector<cv::Point2f>> observations;
  observations.reserve(data.size());
  for (const std::vector<cv::Point2d>& frame : data) observations.push_back(normalizeFramePoints(frame));

  _observations = std::move(observations);
  _n = static_cast<std::int32_t>(data[0].size());
  // Elements c0 to c3 give x and c4 to c7 give y, so the starting camera projects (x, y, z) to (x,
  // y).
  _cameras.assign(_observations.size(), std::array<float, 8>{1, 0, 0, 0, 0, 1, 0, 0});
  _points.assign(static_cast<std::size_t>(_n), cv::Point3f(0, 0, 1.0f));
  const float frames = static_cast<float>(_observations.size());
  // Each starting point is the mean of its normalized track, at depth 1.
  for (std::int32_t p = 0; p < _n; ++p) {
    float sx = 0;
    float sy = 0;
    for (const std::vector<cv::Point2f>& frame : _observations) {
      sx += frame[p].x;
      sy += frame[p].y;
    }
    _points[p].x = sx / frames;
    _points[p].y = sy / frames;
  }
  // The starting surface is a flat plane at depth 1, matching the starting points.
  _q = {0, 0, 0, 0, 0, 1};
}

// The surface is fitted only when depth is not free, because fitSurface asserts that.
void AffineShapeModel::iterate(bool use_z, bool use_surface, float step) {
  _use_z_flag = use_z;
  updateCameras(step);
  updatePoints(step);
  if (use_surface && !use_z) fitSurface(step);
}

// Each camera is solved on its own from two rows per point, and step damps the update.
void AffineShapeModel::updateCameras(float step) {
  std::vector<LeastSquaresRow<8>> rows;
  rows.reserve(2 * static_cast<std::size_t>(_n));
  for (std::size_t f = 0; f < _cameras.size(); ++f) {
    std::array<float, 8>& c = _cameras[f];
    rows.clear();
    for (std::int32_t p = 0; p < _n; ++p) {
      const cv::Point3f& s = _points[p];
      const cv::Point2f& o = _observations[f][p];
      const float rx = c[0] * s.x + c[1] * s.y + c[2] * s.z + c[3] - o.x;
      const float ry = c[4] * s.x + c[5] * s.y + c[6] * s.z + c[7] - o.y;
      rows.push_back({rx, {s.x, s.y, s.z, 1, 0, 0, 0, 0}});
      rows.push_back({ry, {0, 0, 0, 0, s.x, s.y, s.z, 1}});
    }
    const std::array<float, 8> delta = solveLeastSquares<8>(rows);
    for (int k = 0; k < 8; ++k) c[k] += step * delta[k];
  }
}

void AffineShapeModel::updatePoints(float step) {
  // When depth is not free, the depth derivative column is zeroed, so the solve gives depth no
  // gradient.
  const float u = _use_z_flag ? 1.0f : 0.0f;
  std::vector<LeastSquaresRow<3>> rows;
  rows.reserve(2 * _cameras.size());
  for (std::int32_t p = 0; p < _n; ++p) {
    cv::Point3f& s = _points[p];
    rows.clear();
    for (std::size_t f = 0; f < _cameras.size(); ++f) {
      const std::array<float, 8>& c = _cameras[f];
      const cv::Point2f& o = _observations[f][p];
      const float rx = c[0] * s.x + c[1] * s.y + c[2] * s.z + c[3] - o.x;
      const float ry = c[4] * s.x + c[5] * s.y + c[6] * s.z + c[7] - o.y;
      rows.push_back({rx, {c[0], c[1], c[2] * u}});
      rows.push_back({ry, {c[4], c[5], c[6] * u}});
    }
    const std::array<float, 3> delta = solveLeastSquares<3>(rows);
    s.x += step * delta[0];
    s.y += step * delta[1];
    s.z += step * delta[2];
  }
}

// The depth is q0·x² + q1·y² + q2·x·y + q3·x + q4·y + q5. The starting _q gives 1 everywhere.
float AffineShapeModel::surfaceDepth(float x, float y) const {
  return _q[0] * x * x + _q[1] * y * y + _q[2] * x * y + _q[3] * x + _q[4] * y + _q[5];
}

void AffineShapeModel::fitSurface(float step) {
  NYX_ASSERT(!_use_z_flag, 0x00000000);
  std::vector<LeastSquaresRow<6>> rows;
  rows.reserve(2 * _cameras.size() * static_cast<std::size_t>(_n));
  for (std::int32_t p = 0; p < _n; ++p) {
    const cv::Point3f& s = _points[p];
    // Residuals use the surface depth instead of the stored z. The derivative of the projection by
    // q_k is the camera's depth column times the k-th monomial.
    const float zs = surfaceDepth(s.x, s.y);
    const std::array<float, 6> m{s.x * s.x, s.y * s.y, s.x * s.y, s.x, s.y, 1.0f};
    for (std::size_t f = 0; f < _cameras.size(); ++f) {
      const std::array<float, 8>& c = _cameras[f];
      const cv::Point2f& o = _observations[f][p];
      LeastSquaresRow<6> row_x{c[0] * s.x + c[1] * s.y + c[2] * zs + c[3] - o.x, {}};
      LeastSquaresRow<6> row_y{c[4] * s.x + c[5] * s.y + c[6] * zs + c[7] - o.y, {}};
      for (int k = 0; k < 6; ++k) {
        row_x.derivatives[k] = c[2] * m[k];
        row_y.derivatives[k] = c[6] * m[k];
      }
      rows.push_back(row_x);
      rows.push_back(row_y);
    }
  }
  const std::array<float, 6> delta = solveLeastSquares<6>(rows);
  for (int k = 0; k < 6; ++k) _q[k] += step * delta[k];
  // After the step, every point's depth is overwritten by the new surface.
  for (cv::Point3f& s : _points) s.z = surfaceDepth(s.x, s.y);
}

float AffineShapeModel::meanError() const {
  // This is the mean Euclidean reprojection distance, in the scale of normalizeFramePoints. Before
  // initialize there are no cameras, so it is NaN.
  if (_cameras.empty()) return std::numeric_limits<float>::quiet_NaN();
  float sum = 0.0f;
  for (std::size_t f = 0; f < _cameras.size(); ++f) {
    const std::array<float, 8>& c = _cameras[f];
    for (std::int32_t p = 0; p < _n; ++p) {
      const cv::Point3f& s = _points[p];
      const cv::Point2f& o = _observations[f][p];
      const float rx = c[0] * s.x + c[1] * s.y + c[2] * s.z + c[3] - o.x;
      const float ry = c[4] * s.x + c[5] * s.y + c[6] * s.z + c[7] - o.y;
      sum += std::sqrt(rx * rx + ry * ry);
    }
  }
  return sum / static_cast<float>(_cameras.size() * static_cast<std::size_t>(_n));
}

}  // namespace lumivex
}  // namespace zorb
