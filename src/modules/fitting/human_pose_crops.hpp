#pragma once
// The person crop of the human-pose block and its keypoint output: the label
// map of keypoint names, the box widened to the network's aspect, the crop
// padded where the box leaves the image, the letterbox into the network
// input, and the keypoint Context of one person.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"

namespace nyx {
namespace modules {

// A person box x1, y1, x2, y2 in image pixels.
using PoseBox = cv::Vec4d;

// The JSON object of the file (keys: numbers as std::stoi reads them; values:
// names) as index -> name; a later key of the same number wins. A file that
// cannot be opened reads as empty text (which the JSON reader refuses).
std::map<int, std::string> readLabelMap(const std::string& path);

// Widens boxes[0] to the aspect a : b around its centre, then scales it by f;
// `boxes` holds exactly that box afterwards (an empty vector stays empty).
void fitBoxToAspect(std::vector<PoseBox>& boxes, const std::pair<std::int32_t, std::int32_t>& aspect, double f);

// The box region of the image (edges truncated toward zero), zero where the
// box leaves the image. A box whose edges are not finite or whose sides
// exceed 32768 pixels fails with 0x3e81b5d5.
cv::Mat cropBoxWithPadding(const cv::Mat& image, const std::vector<PoseBox>& boxes);

// Scales the crop to fit W x H and pads it to W x H (200 in channel 0 of the
// border, 0 elsewhere); returns [left padding, top padding, scale].
std::vector<double> letterboxResize(cv::Mat& crop, int W, int H);

// One person's records (x, y, confidence in image pixels) as a Context of
// name -> {"proj": [x / width, y / height], "confidence"}; an index without a
// name is added to `labels` with the name "". `shape` is the image's
// (height, width, ...).
nyx::data::context::v2::Context keypointsToContext(const std::vector<std::vector<float>>& records,
                                                   std::map<int, std::string>& labels,
                                                   const std::vector<std::int32_t>& shape);

}  // namespace modules
}  // namespace nyx
