#pragma once
// Turning an image by the base angle of the search parameters before a CNN
// detector searches it, and mapping the boxes found back.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/detected_face.hpp"
#include "detectors/lbf_detector_params.hpp"
#include "detectors/nyx_face_detector.hpp"
#include "utils/image_t.hpp"

namespace nyx {

// A new image (BGR or grey) turned by params.base_angle: 1 a quarter turn
// clockwise, 2 counter-clockwise, 3 a half turn, otherwise unchanged.
imaget::ImagePtr rotateImage(const imaget::ImagePtr& image, const LbfDetectorParams& params);

// A box found in the turned image, in the unturned image.
cv::Rect rotateRectBack(const imaget::ImagePtr& rotated, const cv::Rect& rect, const LbfDetectorParams& params);

// Runs detector.detect on the turned image and maps every face back; a detect
// that failed with faces in its list throws error_code (an anonymous
// assertion).
std::vector<detector::DetectedFace> detectOnRotatedImage(NyxFaceDetector& detector, const imaget::ImagePtr& image,
                                                         const LbfDetectorParams& params, std::uint32_t error_code);

}  // namespace nyx
