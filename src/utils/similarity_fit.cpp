/*
 * Fits the four-parameter similarity x' = a x + b y + tx, y' = -b x + a y + ty by iteratively
 * reweighted least squares. Each pass builds the weighted 4x4 normal equations, scales them to a
 * unit diagonal, solves them by SVD and maps the solution back. Between passes, each point's
 * weight becomes 1 / (median residual + its residual), so outliers count less in the next solve.
 */
#include "utils/similarity_fit.hpp"

#include <algorithm>
#include <cmath>

namespace nyx {
namespace utils {

cv::Matx23f fitSimilarityIrls(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                              int iterations, bool* solved) {
  const std::size_t n = from.size();
  if (solved) *solved = true;
  std::vector<float> w(n, 1.f);
  std::vector<float> e(n, 0.f);
  float a = 0.f, b = 0.f, tx = 0.f, ty = 0.f;
  for (int pass = 0;; ++pass) {
    // Accumulators of the normal equations of the weighted sum of (u - a x - b y - tx)^2 + (v + b
    // x - a y - ty)^2; setting its derivatives by a, b, tx, ty to zero gives the rows of A below.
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
    // Symmetric scaling D A D z = D B with D = diag(s); the +1e-6 keeps a zero diagonal finite.
    // Example: S2 = 1e6 and Sw = 10 give s0 = 0.001 and s2 ≈ 0.316, so both diagonal entries
    // become about 1 before the SVD.
    for (int k = 0; k < 4; ++k)
      s[k] = static_cast<float>(1.0 / std::sqrt(std::fabs(static_cast<double>(A[k][k])) + 1e-6));
    cv::Matx44f As;
    cv::Vec4f Bs;
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) As(j, k) = A[j][k] * s[j] * s[k];
      Bs[j] = B[j] * s[j];
    }
    cv::Vec4f z;
    const bool ok = cv::solve(As, Bs, z, cv::DECOMP_SVD);
    // solved starts true and only ever turns false, so one failed pass marks the whole fit.
    if (!ok && solved) *solved = false;
    a = s[0] * z[0];
    b = s[1] * z[1];
    tx = s[2] * z[2];
    ty = s[3] * z[3];
    // The solve runs before this test, so iterations = 0 still gives one unweighted least-squares
    // fit.
    if (pass >= iterations) break;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = from[i].x, y = from[i].y;
      const float du = to[i].x - (a * x + b * y + tx);
      const float dv = to[i].y - (-b * x + a * y + ty);
      e[i] = static_cast<float>(std::sqrt(static_cast<double>(du) * du + static_cast<double>(dv) * dv));
    }
    std::vector<float> sorted(e);
    // For even n this takes the upper of the two middle residuals.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end());
    const float m = sorted[n / 2];
    for (std::size_t i = 0; i < n; ++i)
      w[i] = static_cast<float>(1.0 / (static_cast<double>(m + e[i]) + 1e-6));
  }
  return cv::Matx23f(a, b, tx, -b, a, ty);
}

}  // namespace utils
}  // namespace nyx
