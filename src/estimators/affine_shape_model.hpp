#pragma once
// Landmark tracks of one face explained by one shape seen through per-frame
// affine cameras. The shape's points have a free depth, lie on a quadratic
// surface, or lie flat; the fit alternates damped Gauss-Newton steps over the
// cameras, the points and (for the surface) the surface coefficients, all in
// single precision.
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace zorb {
namespace lumivex {

// A frame's points moved to their centroid and scaled to a mean distance of
// 10 from it. Points whose mean distance is 0 or not a finite number fail
// with 0x3d6b2e94.
std::vector<cv::Point2f> normalizeFramePoints(const std::vector<cv::Point2d>& points);

// One row of a linearised least-squares system: the residual followed by its
// derivatives by the N unknowns.
template <int N>
struct LeastSquaresRow {
  float residual;
  std::array<float, N> derivatives;
};

// The damped-free Gauss-Newton step of the rows: column-scaled normal
// equations in single precision, solved by Cholesky and, when that fails, by
// SVD.
template <int N>
std::array<float, N> solveLeastSquares(const std::vector<LeastSquaresRow<N>>& rows);

class AffineShapeModel {
 public:
  AffineShapeModel() = default;

  // data: one list of (x, y) points per frame; at least two frames of the
  // same number (at least three) of points.
  void initialize(const std::vector<std::vector<cv::Point2d>>& data);
  void iterate(bool use_z, bool use_surface, float step);
  // Mean reprojection error over all frames and points; NaN without frames.
  float meanError() const;

  void updateCameras(float step);
  void updatePoints(float step);
  void fitSurface(float step);

  std::int32_t pointCount() const { return _n; }
  const std::vector<cv::Point3f>& points() const { return _points; }
  const std::vector<std::array<float, 8>>& cameras() const { return _cameras; }
  const std::array<float, 6>& surface() const { return _q; }

 private:
  float surfaceDepth(float x, float y) const;

  bool _use_z_flag = true;
  std::int32_t _n = 0;
  std::array<float, 6> _q{};
  std::vector<std::vector<cv::Point2f>> _observations;
  std::vector<cv::Point3f> _points;
  std::vector<std::array<float, 8>> _cameras;
};

}  // namespace lumivex
}  // namespace zorb
