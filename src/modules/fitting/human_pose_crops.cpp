/*
 * Helpers of the human-pose block: reading the keypoint label map, shaping and cutting the person
 * box, letterboxing the crop to the network size, and turning one person's decoded keypoints into
 * a Context. The block calls fitBoxToAspect, cropBoxWithPadding and letterboxResize in that order
 * on each object. It calls keypointsToContext once per object after decoding.
 */
#include "modules/fitting/human_pose_crops.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "data/context_json.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

std::map<int, std::string> readLabelMap(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  // A file that cannot be opened leaves text empty, which the JSON reader then refuses.
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  Context parsed = nyx::data::contextFromJson(text);
  // Only a JSON object (a node) has key-value pairs to iterate.
  if (!parsed.isNode()) throw std::runtime_error("kvbegin() is not applicable for the called Context");
  std::map<int, std::string> labels;
  for (auto it = parsed.kvbegin(); it != parsed.kvend(); ++it)
    labels[std::stoi(it.key())] = it->second.get<std::string>();
  return labels;
}

void fitBoxToAspect(std::vector<PoseBox>& boxes, const std::pair<std::int32_t, std::int32_t>& aspect, double f) {
  if (boxes.empty()) return;
  const PoseBox b = boxes[0];
  const double r = static_cast<double>(aspect.first) / static_cast<double>(aspect.second);
  double w = b[2] - b[0];
  double h = b[3] - b[1];
  const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
  // r is width / height, so (192, 256) gives 0.75. For a 100 x 100 box, r * h = 75 < 100, so h
  // becomes 133.3. After f = 1.25 the box is 125 x 166.7 around the same centre.
  if (r * h < w)
    h = w / r;
  else if (r * h > w)
    w = r * h;
  w *= f;
  h *= f;
  boxes.assign(1, PoseBox(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2));
}

cv::Mat cropBoxWithPadding(const cv::Mat& image, const std::vector<PoseBox>& boxes) {
  const PoseBox& b = boxes.at(0);
  const double limit = static_cast<double>(kMaxModelInputSide);
  bool usable = true;
  // Edges must be finite and below 1e9 in size so the int conversions below stay in range. Each
  // truncated side must also be at most kMaxModelInputSide.
  for (int k = 0; k < 4; ++k) usable = usable && std::isfinite(b[k]) && std::fabs(b[k]) < 1e9;
  usable = usable && std::fabs(std::trunc(b[2]) - std::trunc(b[0])) <= limit &&
           std::fabs(std::trunc(b[3]) - std::trunc(b[1])) <= limit;
  NYX_ASSERT_ANON_D(usable, 0x3e81b5d5, "the person box is not finite or larger than " << kMaxModelInputSide
                                                                                          << " pixels");
  const int x1 = static_cast<int>(b[0]), y1 = static_cast<int>(b[1]);
  const int x2 = static_cast<int>(b[2]), y2 = static_cast<int>(b[3]);
  // min and max order the edges, so a box given with swapped corners still yields a non-negative
  // crop size.
  const int left = std::min(x1, x2), top = std::min(y1, y2);
  const int right = std::max(x1, x2), bottom = std::max(y1, y2);
  // Zero-filled crop of the box's size; only the overlap with the image is copied in, and the rest
  // stays 0.
  cv::Mat crop = cv::Mat::zeros(bottom - top, right - left, image.type());
  const int ix1 = std::max(left, 0), iy1 = std::max(top, 0);
  const int ix2 = std::min(right, image.cols), iy2 = std::min(bottom, image.rows);
  if (ix1 < ix2 && iy1 < iy2)
    image(cv::Rect(ix1, iy1, ix2 - ix1, iy2 - iy1)).copyTo(crop(cv::Rect(ix1 - left, iy1 - top, ix2 - ix1, iy2 - iy1)));
  return crop;
}

std::vector<double> letterboxResize(cv::Mat& crop, int W, int H) {
  NYX_ASSERT_ANON_D(W >= 1 && H >= 1, 0x3e81b5d5, "the letterbox size must be positive");
  cv::Mat resized;
  // An empty crop has no scale: the image library's resize refuses it.
  if (crop.empty()) cv::resize(crop, resized, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  // s is the larger shrink ratio, so both sides fit. For a 200 x 200 crop into 192 x 256, s =
  // max(1.0417, 0.78125) = 1.0417. The crop is resized to 192 x 192 with a top pad of 32, a bottom
  // pad of 32, and no left or right pad.
  const double s = std::max(static_cast<double>(crop.cols) / W, static_cast<double>(crop.rows) / H);
  const int width = static_cast<int>(crop.cols / s);
  const int height = static_cast<int>(crop.rows / s);
  cv::resize(crop, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  // Padding is split evenly, and an odd pixel goes to the bottom or the right.
  const int top = (H - height) / 2, left = (W - width) / 2;
  cv::copyMakeBorder(resized, crop, top, H - height - top, left, W - width - left, cv::BORDER_CONSTANT,
                     cv::Scalar(200, 0, 0, 0));
  return {static_cast<double>(left), static_cast<double>(top), s};
}

Context keypointsToContext(const std::vector<std::vector<float>>& records, std::map<int, std::string>& labels,
                           const std::vector<std::int32_t>& shape) {
  Context result;
  // No records: an empty Context is returned.
  if (records.empty()) return result;
  // shape is (height, width, ...), so x is divided by width and y by height.
  const float height = static_cast<float>(shape.at(0));
  const float width = static_cast<float>(shape.at(1));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::vector<float>& r = records[i];
    Context point;
    Context& proj = point["proj"];
    proj.push_back(static_cast<double>(r.at(0) / width));
    proj.push_back(static_cast<double>(r.at(1) / height));
    point["confidence"] = static_cast<double>(r.at(2));
    const std::string& name = labels[static_cast<int>(i)];  // an unnamed index gets ""
    result[name] = std::move(point);
  }
  return result;
}

}  // namespace modules
}  // namespace nyx
