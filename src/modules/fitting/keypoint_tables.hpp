#pragma once
// The 21 named face points shared by the face-fitter blocks, the per-fitter
// tables that say which fitter points supply them, and the conversions of a
// keypoints Context into named points.
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "data/context.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

// left_eye_brow_left ... chin, in table order (built once, read-only).
const std::vector<std::string>& fdaPointNames();

// The 21 named points of `keypoints` (fitter_type "mesh", "tddfa" or "fda"),
// x times width and y times height.
void getAlignmentPoints(const Context& keypoints, std::vector<cv::Point2f>& out, int width, int height);

// Mean of the `proj` coordinates of the listed fitter points, scaled.
cv::Point2f meanPoint(const Context& keypoints, const std::vector<int>& indices, cv::Size scale);

// keypoints[name]["proj"] = [x, y].
void setNamedPoint(Context& keypoints, const cv::Point2f& point, const std::string& name);

// Adds the 21 named points to keypoints in normalised coordinates.
void constructFdaPoints2Context(Context& keypoints);

// The five-point alignment (utils/face_alignment.hpp) for an object's
// keypoints: left_eye, right_eye, nose, mouth_left and mouth_right read in
// pixels of `image` (only its size is used), for a square crop of `cropSize`.
cv::Matx23f getFaceAlignTransform(const Context& keypoints, const cv::Mat& image, int cropSize);

}  // namespace modules
}  // namespace nyx
