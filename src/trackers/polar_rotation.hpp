#pragma once
// Rotation estimation for round image regions: a ring-by-angle pattern of mean
// colours around a point, whole-bin and fractional matching of two such
// patterns, and the direction of the intensity centroid of a disc.
#include <opencv2/core.hpp>

namespace facetrackerscommon {

// Ring-by-angle matrix (rings x bins, CV_32F with the image's channel count)
// of the mean colours of the pixels between the inner and the outer radius
// around centre. Pixels of the parent image around a region are used too.
// Bin j holds the mean over bins j .. j + smoothing - 1 (cyclic); 0 where that
// window holds no pixel. The image is 8-bit; 1 <= smoothing <= bins.
cv::Mat polarPattern(const cv::Mat& image, cv::Point2f centre, int bins, int rings, int smoothing,
                     float innerRadius, float outerRadius);

// The best whole-bin cyclic shift (-2 .. 2 bins) of `to` against `from`:
// (angle in radians in [0, 2 pi), cost).
cv::Vec2f matchRotationCoarse(const cv::Mat& from, const cv::Mat& to);

// Refines a start angle (radians) to a fraction of a bin in five damped
// rounds: (angle in radians, cost); (0, 1e9) when no round costs less than 1e9.
cv::Vec2f refineRotation(const cv::Mat& from, const cv::Mat& to, float startAngle);

// (cos theta, sin theta) of the direction from the pixel nearest to point to
// the intensity centroid of the disc of the given radius around it. The disc
// must lie inside the 8-bit image.
cv::Vec2f intensityCentroidDirection(const cv::Mat& image, int radius, cv::Point2f point);

}  // namespace facetrackerscommon
