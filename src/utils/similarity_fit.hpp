#pragma once
// Robust similarity fit shared by every face alignment of the library:
// iteratively reweighted least squares of x' = a x + b y + tx,
// y' = -b x + a y + ty, solved iterations + 1 times.
#include <opencv2/core.hpp>
#include <vector>

namespace nyx {
namespace utils {

// Returns rows [a, b, tx] and [-b, a, ty]; false in `solved` when the solver
// reported a failure. `from` and `to` hold at least one point each and
// `to` at least as many as `from`.
cv::Matx23f fitSimilarityIrls(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                              int iterations, bool* solved = nullptr);

}  // namespace utils
}  // namespace nyx
