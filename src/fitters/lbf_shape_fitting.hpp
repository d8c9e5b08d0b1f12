#pragma once
// Two shape helpers of the LBF models: picking landmark points by an index
// table, and the rotation-and-scale fit between two landmark shapes.
#include <vector>

#include <opencv2/core.hpp>

namespace nyx {
namespace detector {

// An empty source leaves dst untouched. Otherwise dst gets, in list order,
// the source point of every non-negative index (src and dst may be the same
// list). An index at or past the end of the source fails with 0x3b7d19e4
// before dst is touched.
void selectPointsByIndices(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>& dst,
                           const std::vector<int>& indices);

// Both shapes centred on their means (double means, float points); the
// first output (when given) maps the centred source onto the centred
// destination, the second the centred destination onto the centred source.
// Each is the 2 x 3 double matrix [[a, b, tx], [-b, a, ty]] of the
// least-squares fit. Shapes of different sizes fail with code 0.
void lbfSimilarityTransform(const std::vector<cv::Point2f>& src_shape,
                            const std::vector<cv::Point2f>& dst_shape, cv::Mat* src_to_dst,
                            cv::Mat* dst_to_src);

// Least-squares [[p0, p1, p2], [-p1, p0, p3]] with u = p0 x + p1 y + p2 and
// v = -p1 x + p0 y + p3 from the points of a onto those of b (same size),
// solved through the normal equations with an LU inverse; a singular system
// gives zeros.
void lbfSimilarityLeastSquares(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b,
                               cv::Mat& m);

}  // namespace detector
}  // namespace nyx
