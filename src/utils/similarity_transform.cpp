/*
 * Solves the four equations a x + b y + tx = u and -b x + a y + ty = v for two point pairs, giving
 * the similarity in OpenCV's 2x3 affine layout.
 */
#include "utils/similarity_transform.hpp"

cv::Matx23f similarityTransformBy2Points(const cv::Point2d& src1, const cv::Point2d& src2, const cv::Point2d& dst1,
                                         const cv::Point2d& dst2) {
  const float x1 = static_cast<float>(src1.x), y1 = static_cast<float>(src1.y);
  const float x2 = static_cast<float>(src2.x), y2 = static_cast<float>(src2.y);
  // Rows alternate the x and y equations of each point, unknowns ordered (a, b, tx, ty).
  const cv::Matx44f A(x1, y1, 1, 0,
                      y1, -x1, 0, 1,
                      x2, y2, 1, 0,
                      y2, -x2, 0, 1);
  const cv::Matx41f r(static_cast<float>(dst1.x), static_cast<float>(dst1.y), static_cast<float>(dst2.x),
                      static_cast<float>(dst2.y));
  // cv::invert gives the pseudo-inverse for a singular A as well (the fixed
  // size inv() would answer zeros there).
  cv::Matx44f pinv;
  // A Mat header over pinv's own storage, so cv::invert writes straight into the fixed-size
  // matrix.
  cv::Mat pinvView(pinv, false);
  cv::invert(cv::Mat(A), pinvView, cv::DECOMP_SVD);
  const cv::Matx41f s = pinv * r;
  const float a = s(0), b = s(1), tx = s(2), ty = s(3);
  return cv::Matx23f(a, b, tx, -b, a, ty);
}
