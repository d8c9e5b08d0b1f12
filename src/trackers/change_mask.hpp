#pragma once
// Which values of a frame changed since they were last seen, compared at the
// reduced resolution at which the smallest face looked for is 10 pixels
// across.
#include <cstdint>
#include <opencv2/core.hpp>

#include "utils/image_t.hpp"

namespace facetrackerscommon {

// Compares the reduced frame with `reference` (the caller's, updated in place
// where a change is marked) and returns a CV_8UC1 mask with 1 where a value
// (a colour component, or a grey pixel) moved by more than threshold. Returns
// an empty matrix when the reference is (re)started or threshold is negative.
cv::Mat makeChangeMask(cv::Mat& reference, const imaget::ImagePtr& image, cv::Size minFaceSize,
                       std::int16_t threshold);

}  // namespace facetrackerscommon
