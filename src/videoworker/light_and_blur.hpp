#pragma once
// Whether a face sample is lit well enough and sharp enough for a template:
// judged on a small grey crop of the eye region aligned by the two eye points.
#include <cstdint>

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// The 40 x 44 grey crop with the left eye at (8, 12) and the right eye at
// (32, 12), nearest-neighbour, 0 outside the image.
cv::Mat eyeRegionCrop(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints);

// Mean grey level (truncated) and the spread between the dark and the bright
// tenth of the pixels of an 8-bit continuous crop.
void lightMeasures(const cv::Mat& crop, std::int32_t& brightness, std::int32_t& brightness_range);

// How much of the crop's fine detail survives a blur (smaller: sharper).
float blurMeasure(const cv::Mat& crop);

// True for good light (brightness >= dark_threshold and range >=
// range_threshold) and good sharpness (blur measure < blur_threshold).
bool checkLightAndBlur(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
                       std::int32_t dark_threshold, std::int32_t range_threshold, float blur_threshold);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
