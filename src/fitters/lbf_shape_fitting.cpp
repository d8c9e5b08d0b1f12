/*
 * Fits 2D similarity transforms between two landmark shapes and picks landmark subsets by index.
 * lbfSimilarityTransform centres both shapes on their means, then passes them to a least-squares
 * solver that fills a 2x3 matrix [[a, b, tx], [-b, a, ty]]. Because both shapes are centred, the
 * fitted transform is a rotation and scale about the centroids, with tx and ty near zero. Each
 * direction is solved on its own rather than by inverting the other.
 */
#include "fitters/lbf_shape_fitting.hpp"

#include "utils/error.hpp"

namespace nyx {
namespace detector {

namespace {

// Subtracts the mean point from every point, summing in double; an empty shape gives an empty
// result.
std::vector<cv::Point2f> centred(const std::vector<cv::Point2f>& shape) {
  std::vector<cv::Point2f> out(shape.size());
  if (shape.empty()) return out;
  double sx = 0.0, sy = 0.0;
  for (const cv::Point2f& p : shape) {
    sx += p.x;
    sy += p.y;
  }
  const double mx = sx / static_cast<double>(shape.size());
  const double my = sy / static_cast<double>(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i)
    out[i] = cv::Point2f(static_cast<float>(shape[i].x - mx), static_cast<float>(shape[i].y - my));
  return out;
}

}  // namespace

void selectPointsByIndices(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>& dst,
                           const std::vector<int>& indices) {
  // An empty source leaves dst untouched, even when indices is not empty.
  if (src.empty()) return;
  std::vector<cv::Point2f> picked;
  picked.reserve(indices.size());
  for (int index : indices) {
    // Negative indices are skipped, so dst can hold fewer points than indices.
    if (index < 0) continue;
    NYX_ASSERT_TD(static_cast<std::size_t>(index) < src.size(), "index < src.size()", 0x3b7d19e4,
                  "index " << index << " of a shape of " << src.size() << " points ");
    picked.push_back(src[static_cast<std::size_t>(index)]);
  }
  dst = std::move(picked);
}

void lbfSimilarityLeastSquares(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b,
                               cv::Mat& m) {
  // The unknowns are p = (a, b, tx, ty), and each point gives x' = a x + b y + tx and y' = -b x +
  // a y + ty. For example, a = {(1,0),(-1,0)} and b = {(2,0),(-2,0)} solve to a = 2, b = 0, tx =
  // ty = 0: a scale by 2.
  const int n = static_cast<int>(a.size());
  cv::Mat A(2 * n, 4, CV_64F, cv::Scalar(0.0));
  cv::Mat B(2 * n, 1, CV_64F);
  for (int i = 0; i < n; ++i) {
    const double x = a[static_cast<std::size_t>(i)].x;
    const double y = a[static_cast<std::size_t>(i)].y;
    double* r0 = A.ptr<double>(2 * i);
    double* r1 = A.ptr<double>(2 * i + 1);
    r0[0] = x;
    r0[1] = y;
    r0[2] = 1.0;
    r1[0] = y;
    r1[1] = -x;
    r1[3] = 1.0;
    B.at<double>(2 * i) = b[static_cast<std::size_t>(i)].x;
    B.at<double>(2 * i + 1) = b[static_cast<std::size_t>(i)].y;
  }
  const cv::Mat At = A.t();
  cv::Mat normal = At * A;
  cv::Mat inverse;
  double p[4] = {0.0, 0.0, 0.0, 0.0};
  // With no points, or a singular normal matrix (one point, or all points equal), p stays zero and
  // m becomes all zeros.
  if (n > 0 && cv::invert(normal, inverse, cv::DECOMP_LU) != 0.0) {
    const cv::Mat solution = (inverse * At) * B;
    for (int k = 0; k < 4; ++k) p[k] = solution.at<double>(k);
  }
  m.create(2, 3, CV_64F);
  m.at<double>(0, 0) = p[0];
  m.at<double>(0, 1) = p[1];
  m.at<double>(0, 2) = p[2];
  m.at<double>(1, 0) = -p[1];
  m.at<double>(1, 1) = p[0];
  m.at<double>(1, 2) = p[3];
}

void lbfSimilarityTransform(const std::vector<cv::Point2f>& src_shape,
                            const std::vector<cv::Point2f>& dst_shape, cv::Mat* src_to_dst,
                            cv::Mat* dst_to_src) {
  // The shapes must pair point for point. Either output pointer may be null to skip that
  // direction.
  NYX_ASSERT(src_shape.size() == dst_shape.size(), 0x00000000);
  const std::vector<cv::Point2f> src = centred(src_shape);
  const std::vector<cv::Point2f> dst = centred(dst_shape);
  if (src_to_dst) lbfSimilarityLeastSquares(src, dst, *src_to_dst);
  if (dst_to_src) lbfSimilarityLeastSquares(dst, src, *dst_to_src);
}

}  // namespace detector
}  // namespace nyx
