/*
 * Builds the linear system for the four similarity parameters once, then alternates a weighted
 * solve with reweighting by each pair's residual length, doing iterations + 1 solves in all.
 * Optional outputs map the first points through the fit and classify them with selectGoodPoints,
 * the cutoff rule that the motion estimators also reuse on moves and model scores.
 */
#include "trackers/m_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "utils/error.hpp"

namespace facetrackerscommon {

cv::Matx33f calculateRigidTransformation_M_estimator(const std::vector<cv::Point2f>& firstPoints,
                                                     const std::vector<cv::Point2f>& secondPoints,
                                                     int iterations, std::vector<bool>* goodPoints,
                                                     std::vector<cv::Point2f>* movedPoints) {
  const std::size_t n = firstPoints.size();
  if (secondPoints.size() != n || n < 2) throw std::runtime_error("M_estimator got wrong points set");
  const int rows = static_cast<int>(2 * n);
  cv::Mat A(rows, 4, CV_64F), c(rows, 1, CV_64F);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = firstPoints[i].x, y = firstPoints[i].y;
    double* r0 = A.ptr<double>(static_cast<int>(2 * i));
    double* r1 = A.ptr<double>(static_cast<int>(2 * i + 1));
    // Pair i yields two rows, x' = a x + b y + tx and y' = -b x + a y + ty, with unknowns p = (a,
    // b, tx, ty).
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[3] = 0;
    r1[0] = y, r1[1] = -x, r1[2] = 0, r1[3] = 1;
    c.at<double>(static_cast<int>(2 * i)) = secondPoints[i].x;
    c.at<double>(static_cast<int>(2 * i + 1)) = secondPoints[i].y;
  }
  std::vector<double> weights(n, 1.0);
  cv::Mat WA(rows, 4, CV_64F), Wc(rows, 1, CV_64F), p;
  for (int k = 0;; ++k) {
    for (int r = 0; r < rows; ++r) {
      // Both rows of a pair share its weight; scaling rows by w minimises the sum of w squared
      // times residual squared.
      const double w = weights[static_cast<std::size_t>(r / 2)];
      for (int j = 0; j < 4; ++j) WA.at<double>(r, j) = A.at<double>(r, j) * w;
      Wc.at<double>(r) = c.at<double>(r) * w;
    }
    const cv::Mat N = WA.t() * WA;
    const cv::Mat rhs = WA.t() * Wc;
    cv::Mat Ninv;
    // The SVD pseudo-inverse still returns a least-norm solution when N is singular, e.g. when all
    // first points coincide.
    cv::invert(N, Ninv, cv::DECOMP_SVD);
    p = Ninv * rhs;
    // The break comes after the solve, so iterations = 0 gives a plain unweighted least-squares
    // fit.
    if (k >= iterations) break;
    const cv::Mat e = c - A * p;
    for (std::size_t i = 0; i < n; ++i) {
      const double ex = e.at<double>(static_cast<int>(2 * i));
      const double ey = e.at<double>(static_cast<int>(2 * i + 1));
      // The 0.0001 keeps an exactly fitted pair finite, with weight 10000 instead of infinity.
      weights[i] = 1.0 / (std::sqrt(ex * ex + ey * ey) + 0.0001);
    }
  }
  const double a = p.at<double>(0), b = p.at<double>(1), tx = p.at<double>(2), ty = p.at<double>(3);
  const cv::Matx33f result(static_cast<float>(a), static_cast<float>(b), static_cast<float>(tx),
                           static_cast<float>(-b), static_cast<float>(a), static_cast<float>(ty), 0.f, 0.f,
                           1.f);
  if (goodPoints || movedPoints) {
    std::vector<cv::Point2f> scratch;
    // Distances need the moved points even when the caller wants only goodPoints.
    std::vector<cv::Point2f>& moved = movedPoints ? *movedPoints : scratch;
    const cv::Mat predicted = A * p;
    moved.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      moved[i] = cv::Point2f(static_cast<float>(predicted.at<double>(static_cast<int>(2 * i))),
                             static_cast<float>(predicted.at<double>(static_cast<int>(2 * i + 1))));
    if (goodPoints) {
      std::vector<float> errors(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(moved[i].x) - secondPoints[i].x;
        const double dy = static_cast<double>(moved[i].y) - secondPoints[i].y;
        errors[i] = static_cast<float>(std::sqrt(dx * dx + dy * dy));
      }
      selectGoodPoints(errors, *goodPoints);
    }
  }
  return result;
}

void selectGoodPoints(const std::vector<float>& errors, std::vector<bool>& goodPoints) {
  NYX_ASSERT(!errors.empty(), 0x00000000);
  const std::size_t n = errors.size();
  // NaN errors are left out of the order statistics (they compare false with
  // everything, which would leave the partial selection undefined).
  std::vector<float> sorted;
  sorted.reserve(n);
  for (float e : errors)
    if (!std::isnan(e)) sorted.push_back(e);
  goodPoints.assign(n, false);
  if (sorted.empty()) return;
  const float minimum = *std::min_element(sorted.begin(), sorted.end());
  // size / 2 picks the upper middle, e.g. index 2 of four values.
  const std::size_t mid = sorted.size() / 2;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
  const float median = sorted[mid];
  // Example: errors {1, 2, 3, 10} give minimum 1, median 3 and threshold 3 + 2 * 2 = 7, so only 10
  // is rejected; NaN fails the <= test below.
  const float threshold = median + 2.f * (median - minimum);
  for (std::size_t i = 0; i < n; ++i) goodPoints[i] = errors[i] <= threshold;
}

}  // namespace facetrackerscommon
