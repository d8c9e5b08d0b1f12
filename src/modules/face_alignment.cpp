/*
 * Fits a 2D similarity transform (uniform scale, rotation, translation) that carries a fixed
 * five-point face layout, scaled to the crop size, onto five detected points, then resamples the
 * image through it. getFaceAlignTransform builds the scaled reference and passes it as the source,
 * so the fitted matrix maps crop pixels to image pixels. warpFaceCrop therefore warps with
 * WARP_INVERSE_MAP.
 */
#include "modules/face_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "modules/keypoint_tables.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {
namespace modules {

const std::vector<cv::Point2f>& alignmentReference112() {
  static const std::vector<cv::Point2f> ref{
      {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
  return ref;
}

std::vector<cv::Point2f> alignmentReference(int cropSize) {
  // k is cropSize / 112, which rescales the 112-pixel layout. For example, cropSize 224 gives k =
  // 2, and the first point becomes (76.6, 103.4).
  const float k = static_cast<float>(static_cast<double>(cropSize) * 0.008928571428571428);
  std::vector<cv::Point2f> pts = alignmentReference112();
  for (auto& p : pts) {
    p.x *= k;
    p.y *= k;
  }
  return pts;
}

// Models u = a*x + b*y + tx and v = -b*x + a*y + ty, and solves the weighted 4x4 normal equations
// for (a, b, tx, ty). After each solve but the last, every point is reweighted by 1 / (median
// residual + its residual), so far-off points count less. The loop makes `iterations` + 1 solves;
// with 0 it is plain least squares.
cv::Matx23f estimateSimilarityTransform(const std::vector<cv::Point2f>& from,
                                        const std::vector<cv::Point2f>& to, int iterations) {
  const std::size_t n = from.size();
  // Points of `to` past the first n are ignored.
  NYX_ASSERT_D(n > 0 && to.size() >= n, 0x7c1d3a52,
               "point lists of " << n << " and " << to.size() << " points");
  std::vector<float> w(n, 1.f);
  std::vector<float> e(n, 0.f);
  float a = 0.f, b = 0.f, tx = 0.f, ty = 0.f;
  for (int pass = 0;; ++pass) {
    float S2 = 0.f, Sx = 0.f, Sy = 0.f, Sw = 0.f, B0 = 0.f, B1 = 0.f, B2 = 0.f, B3 = 0.f;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
      const float wi = w[i];
      S2 = std::fmaf(wi, std::fmaf(x, x, y * y), S2);
      Sx = std::fmaf(wi, x, Sx);
      Sy = std::fmaf(wi, y, Sy);
      Sw += wi;
      B0 = std::fmaf(wi, std::fmaf(x, u, y * v), B0);
      B1 = std::fmaf(wi, std::fmaf(y, u, -(x * v)), B1);
      B2 = std::fmaf(wi, u, B2);
      B3 = std::fmaf(wi, v, B3);
    }
    const float A[4][4] = {{S2, 0.f, Sx, Sy}, {0.f, S2, Sy, -Sx}, {Sx, Sy, Sw, 0.f}, {Sy, -Sx, 0.f, Sw}};
    const float B[4] = {B0, B1, B2, B3};
    float s[4];
    // Scales each row and column by 1/sqrt of its diagonal entry, which balances S2 (squared
    // coordinates) against Sw (summed weights). The 1e-6 keeps a zero diagonal from dividing by
    // zero.
    for (int k = 0; k < 4; ++k)
      s[k] = static_cast<float>(1.0 / std::sqrt(std::fabs(static_cast<double>(A[k][k])) + 1e-6));
    cv::Matx44f As;
    cv::Vec4f Bs;
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) As(j, k) = A[j][k] * s[j] * s[k];
      Bs[j] = B[j] * s[j];
    }
    cv::Vec4f z;
    // SVD still returns a least-norm answer when the system is singular, for example when every
    // source point is the same.
    cv::solve(As, Bs, z, cv::DECOMP_SVD);
    a = s[0] * z[0];
    b = s[1] * z[1];
    tx = s[2] * z[2];
    ty = s[3] * z[3];
    // Stops after a solve, so the returned values always come from the last solve and never from
    // stale weights.
    if (pass >= iterations) break;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = from[i].x, y = from[i].y;
      const float du = to[i].x - (a * x + b * y + tx);
      const float dv = to[i].y - (-b * x + a * y + ty);
      e[i] = static_cast<float>(std::sqrt(static_cast<double>(du) * du + static_cast<double>(dv) * dv));
    }
    std::vector<float> sorted(e);
    // For even n this takes the upper median. For example, n = 4 uses index 2, the third smallest
    // residual.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end());
    const float m = sorted[n / 2];
    for (std::size_t i = 0; i < n; ++i)
      w[i] = static_cast<float>(1.0 / (static_cast<double>(m + e[i]) + 1e-6));
  }
  return cv::Matx23f(a, b, tx, -b, a, ty);
}

cv::Matx23f getFaceAlignTransform(const std::vector<cv::Point2f>& detected5, int cropSize) {
  NYX_ASSERT_D(detected5.size() == 5, 0x5b0e6c31, "got " << detected5.size() << " points");
  // The reference is the source, so the result maps crop coordinates into the image.
  return estimateSimilarityTransform(alignmentReference(cropSize), detected5, 10);
}

cv::Matx23f getFaceAlignTransform(const nyx::data::context::v2::Context& keypoints, const cv::Mat& image,
                                  int cropSize) {
  std::vector<cv::Point2f> named;
  getAlignmentPoints(keypoints, named, image.cols, image.rows);
  // Alignment points 7, 10, 14, 17 and 19 are paired, in that order, with the five reference
  // points. The indexing is unchecked, so `named` must hold at least 20 entries.
  const std::vector<cv::Point2f> detected{named[7], named[10], named[14], named[17], named[19]};
  return estimateSimilarityTransform(alignmentReference(cropSize), detected, 10);
}

void warpFaceCrop(const cv::Mat& src, cv::Mat& dst, const cv::Matx23f& m, cv::Size size) {
  // The matrix maps the destination crop to the source, hence WARP_INVERSE_MAP. Pixels outside the
  // image become 0.
  imaget::warpAffineAntialiased(src, dst, m, size, true, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

}  // namespace modules
}  // namespace nyx
