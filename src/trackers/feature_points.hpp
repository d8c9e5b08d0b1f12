#pragma once
// The points the head tracker follows by optical flow: the head's own points
// first, topped up with FAST corners found inside the head ellipse, spread
// out and limited to 25.
#include <opencv2/core.hpp>
#include <vector>

#include "trackers/face_head.hpp"

namespace facetrackerscommon {

// FAST 9/16 corners with non-maximum suppression. Scores come from the
// centre-minus-circle differences saturated to [-127, 127], so no score
// exceeds 126; a corner is kept only when its score is strictly above its
// eight neighbours' (non-corners count as 0). Threshold clamped to [0, 255].
std::vector<cv::KeyPoint> detectFastCorners(const cv::Mat& gray, int threshold);

// Corners (image pixels, strongest first) inside the head ellipse of the 3x3
// single-precision head transform, searched in its clipped bounding rectangle.
std::vector<cv::Point2f> detectFeatures(const cv::Mat& image, const cv::Mat& headTransform, int threshold);

// At most 25 points in image coordinates, the head's own points first, at
// least 0.105 apart in head coordinates.
void getFeatures(const FaceHead& head, const cv::Mat& image, std::vector<cv::Point2f>& points);

}  // namespace facetrackerscommon
