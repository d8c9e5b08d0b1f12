#pragma once
// Five-point face alignment: the reference layout of a 112-pixel crop, the
// robust similarity fit that maps it onto detected points, and the warp that
// cuts the aligned crop. The one alignment of the library: face crops,
// keypoint crops and the inference blocks all use it. (The alignment of a
// keypoints Context is beside the keypoint tables of the blocks.)
#include <opencv2/core.hpp>
#include <vector>

namespace nyx {
namespace modules {

// left_eye, right_eye, nose, mouth_left, mouth_right of a 112 x 112 crop.
const std::vector<cv::Point2f>& alignmentReference112();

// The reference layout scaled to a square crop of edge `cropSize`.
std::vector<cv::Point2f> alignmentReference(int cropSize);

// Iteratively reweighted least-squares similarity x' = a x + b y + tx,
// y' = -b x + a y + ty mapping from[i] onto to[i]; solved iterations + 1 times.
// Returns rows [a, b, tx] and [-b, a, ty].
cv::Matx23f estimateSimilarityTransform(const std::vector<cv::Point2f>& from,
                                        const std::vector<cv::Point2f>& to, int iterations);

// The alignment for five detected points (left eye, right eye, nose, left and
// right mouth corners, in pixels) and a square crop of edge `cropSize`.
cv::Matx23f getFaceAlignTransform(const std::vector<cv::Point2f>& detected5, int cropSize);

// Writes the crop of `size` cut by `matrix` (crop -> image coordinates) into
// dst; dst may be src. Scales above 2 go through an enlarged image and an area
// resize.
void warpFaceCrop(const cv::Mat& src, cv::Mat& dst, const cv::Matx23f& matrix, cv::Size size);

}  // namespace modules
}  // namespace nyx
