#pragma once
// Robust similarity fit of point pairs by iteratively reweighted least squares
// (double precision, rows weighted by 1 / (residual + 0.0001), SVD
// pseudo-inverse of the normal equations), and the rule that tells which
// pairs agree with a fit.
//
// Not the five-point alignment fit of utils/similarity_fit: that one works in
// single precision with weights shifted by the median residual; the trackers
// need this arithmetic.
#include <opencv2/core.hpp>

#include <vector>

namespace facetrackerscommon {

// The similarity (a, b, tx; -b, a, ty; 0, 0, 1) as a 3x3 single-precision
// matrix, fitted with `iterations` reweighting passes. When given, movedPoints
// receives every first point mapped by it (exactly n points) and goodPoints the
// verdict of selectGoodPoints on the distances of the moved points to the
// second points. Throws std::runtime_error "M_estimator got wrong points set"
// for lists of unequal length or fewer than two pairs.
cv::Matx33f calculateRigidTransformation_M_estimator(const std::vector<cv::Point2f>& firstPoints,
                                                     const std::vector<cv::Point2f>& secondPoints,
                                                     int iterations, std::vector<bool>* goodPoints,
                                                     std::vector<cv::Point2f>* movedPoints);

// goodPoints[i] = errors[i] <= median + 2 * (median - minimum), the median
// being the upper middle value; NaN is never good.
void selectGoodPoints(const std::vector<float>& errors, std::vector<bool>& goodPoints);

}  // namespace facetrackerscommon
