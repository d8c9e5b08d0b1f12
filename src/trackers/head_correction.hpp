#pragma once
// Moves a tracked head a quarter of the way toward the head its landmarks
// imply, when the two agree closely.
#include <opencv2/core.hpp>
#include <vector>

#include "trackers/face_head.hpp"

namespace facetrackerscommon {

// landmarks: image pixels (x, y used); referencePoints: where the same
// landmarks lie in the unit square of a detector's face rectangle. With
// undoLastMotion the comparison and blend are made at the head's position
// before its last point step and carried forward by that step.
void correctByLandmarks(FaceHead& head, const std::vector<cv::Point3f>& landmarks,
                        const std::vector<cv::Point2f>& referencePoints, bool undoLastMotion, cv::Mat* debugImage);

}  // namespace facetrackerscommon
