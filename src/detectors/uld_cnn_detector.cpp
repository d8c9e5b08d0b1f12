/*
 * Builds the ULD detector core. Loading reads two networks and derives prior boxes from the input
 * size. For each enabled network, detect letterboxes and normalizes the image, runs it under a
 * mutex, decodes six floats per prior, maps the boxes back to image pixels and merges everything
 * with uldNms. loadUldDetector opens the model file with key material chosen by id.
 */
#include "detectors/uld_cnn_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "detectors/box_suppression.hpp"
#include "inference/model_keys.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace detector {

namespace {

struct PriorTable {
  float width, height;
  std::vector<float> map_widths, map_heights;
};

// The tables are keyed by network input width. Each entry gives the reference input size and the
// width and height of the four feature maps, in the order of minBoxes.
const std::map<int, PriorTable>& priorTables() {
  static const std::map<int, PriorTable> tables = {
      {320, {320.f, 240.f, {40.f, 20.f, 10.f, 5.f}, {30.f, 15.f, 8.f, 4.f}}},
      {640, {640.f, 480.f, {80.f, 40.f, 20.f, 10.f}, {60.f, 30.f, 15.f, 8.f}}},
      {1280, {1280.f, 960.f, {160.f, 80.f, 40.f, 20.f}, {120.f, 60.f, 30.f, 15.f}}},
  };
  return tables;
}

// Prior box sizes in pixels, one list per feature map: three per cell on the first and last maps,
// two on the middle ones.
const std::vector<std::vector<float>>& minBoxes() {
  static const std::vector<std::vector<float>> boxes = {{10.f, 16.f, 24.f}, {32.f, 48.f}, {64.f, 96.f},
                                                        {128.f, 192.f, 256.f}};
  return boxes;
}

float clamp01(float v) { return std::min(std::max(v, 0.f), 1.f); }

}  // namespace

std::vector<UldPrior> uldPriors(int width, int height) {
  std::vector<UldPrior> priors;
  const auto table = priorTables().find(width);
  if (table == priorTables().end()) return priors;
  const PriorTable& t = table->second;
  const float W = static_cast<float>(width);
  const float H = static_cast<float>(height);
  for (std::size_t m = 0; m < minBoxes().size(); ++m) {
    // Strides come from the table's reference size, but scales come from the real width and
    // height. For 320 x 240 and the first map, stride_w is 320 / 40 = 8 and scale_w is 320 / 8 =
    // 40, so the first centre x is 0.5 / 40 = 0.0125.
    const float stride_w = t.width / t.map_widths[m];
    const float stride_h = t.height / t.map_heights[m];
    const float scale_w = W / stride_w;
    const float scale_h = H / stride_h;
    // Priors are laid out map by map, row by row, cell by cell, then box by box, which is the
    // order decode pairs with the output. For 320 the count is 40*30*3 + 20*15*2 + 10*8*2 + 5*4*3
    // = 4420.
    for (int j = 0; static_cast<float>(j) < t.map_heights[m]; ++j) {
      const float cy = static_cast<float>((j + 0.5) / static_cast<double>(scale_h));
      for (int i = 0; static_cast<float>(i) < t.map_widths[m]; ++i) {
        const float cx = static_cast<float>((i + 0.5) / static_cast<double>(scale_w));
        for (float b : minBoxes()[m])
          priors.push_back(UldPrior{clamp01(cx), clamp01(cy), clamp01(b / W), clamp01(b / H)});
      }
    }
  }
  return priors;
}

UldCNNDetector::UldCNNDetector(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings)
    : buffer_pool(new cnn::BufferPool()), detect_mutex(new std::mutex()) {
  first_network = cnn::loadNetwork(stream, settings);
  second_network = cnn::loadNetwork(stream, settings);
  generatePriors();
}

void UldCNNDetector::generatePriors() {
  input_size = first_network->input_size();
  // The input is filled from a three-channel letterboxed image.
  NYX_ASSERT_ANON_D(input_size.channels == 3, 0x2e7f0b64, "the uld network must take a three-channel input");
  NYX_ASSERT_ANON_D(input_size.rows <= 100000 && input_size.cols <= 100000, 0x3c5e91a7,
                    "the uld network input width has no prior table");
  target_width = static_cast<std::int32_t>(input_size.cols);
  target_height = static_cast<std::int32_t>(input_size.rows);
  priors_ = uldPriors(target_width, target_height);
  // Only inputs 320, 640 or 1280 wide get priors; any other width fails here.
  NYX_ASSERT_ANON_D(!priors_.empty(), 0x3c5e91a7, "the uld network input width has no prior table");
  prior_count = static_cast<std::int32_t>(priors_.size());
  NYX_ASSERT_ANON_D(second_network->input_size() == input_size, 0x6a0d4f52,
                    "the two uld networks must take one input size");
  // Each prior owns six output floats: index 1 is the score, 2 and 3 the centre offsets, 4 and 5
  // the size exponents. decode does not read index 0.
  const std::uint64_t expected = 6 * static_cast<std::uint64_t>(prior_count);
  NYX_ASSERT_ANON_D(first_network->output_size().total() == expected &&
                        second_network->output_size().total() == expected,
                    0x51b7e2c9, "the uld network output does not hold six floats per prior");
}

std::vector<UldBox> UldCNNDetector::decode(const float* o, float score_threshold) const {
  std::vector<UldBox> boxes;
  for (std::size_t i = 0; i < priors_.size(); ++i) {
    const float* v = o + 6 * i;
    const float score = v[1];
    if (!(score > score_threshold)) continue;
    const UldPrior& p = priors_[i];
    // Offsets are scaled by the variances: with v[2] = 1 and a prior 0.05 wide centred at 0.5, cx
    // is 0.1 * 1 * 0.05 + 0.5 = 0.505. A v[4] of 0 keeps the prior's width.
    const float cx = center_variance * v[2] * p.width + p.x_center;
    const float cy = center_variance * v[3] * p.height + p.y_center;
    const float w = p.width * static_cast<float>(std::exp(static_cast<double>(size_variance * v[4])));
    const float h = p.height * static_cast<float>(std::exp(static_cast<double>(size_variance * v[5])));
    boxes.push_back(UldBox{clamp01(cx - w / 2.f), clamp01(cy - h / 2.f), clamp01(cx + w / 2.f),
                           clamp01(cy + h / 2.f), clamp01(score)});
  }
  return boxes;
}

Letterboxed letterbox(const cv::Mat& image, cv::Size target, int pad_value) {
  // The smaller ratio keeps the whole image inside the target: 1280 x 720 into 640 x 480 gives
  // min(0.5, 0.667) = 0.5, a 640 x 360 scaled image and 60 pixels of padding above and below.
  const float scale = std::min(static_cast<float>(target.width) / static_cast<float>(image.cols),
                               static_cast<float>(target.height) / static_cast<float>(image.rows));
  cv::Mat scaled;
  const int sw = cvRound(image.cols * static_cast<double>(scale));
  const int sh = cvRound(image.rows * static_cast<double>(scale));
  // resize with an empty size works out its own size from the factors. When that would round to
  // zero, the size is given explicitly instead.
  if (sw >= 1 && sh >= 1) {
    cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
  } else {
    // A very thin image: at least one pixel across.
    cv::resize(image, scaled, cv::Size(std::max(sw, 1), std::max(sh, 1)), 0, 0, cv::INTER_LINEAR);
  }
  // An odd leftover goes to the bottom and right: a gap of 61 gives top 30 and bottom 31.
  const int top = std::max((target.height - scaled.rows) / 2, 0);
  const int left = std::max((target.width - scaled.cols) / 2, 0);
  const int bottom = std::max(target.height - scaled.rows - top, 0);
  const int right = std::max(target.width - scaled.cols - left, 0);
  Letterboxed result;
  cv::copyMakeBorder(scaled, result.image, top, bottom, left, right, cv::BORDER_CONSTANT,
                     cv::Scalar(pad_value, 0, 0));
  result.left = static_cast<float>(left);
  result.top = static_cast<float>(top);
  result.scaled_width = static_cast<float>(scaled.cols);
  result.scaled_height = static_cast<float>(scaled.rows);
  return result;
}

std::vector<UldBox> UldCNNDetector::runNetwork(const imaget::ImagePtr& image, const cv::Ptr<cnn::Module>& network,
                                               float score_threshold) {
  NYX_ASSERT_ANON(image, 0x75ac89a9);
  cv::Mat work;
  if (image->colored) {
    image->getBgr().copyTo(work);
  } else {
    cv::cvtColor(image->getGray(), work, cv::COLOR_GRAY2BGR);
  }
  NYX_ASSERT_ANON(work.type() == CV_8UC3, 0x2dbeec93);
  const Letterboxed boxed = letterbox(work, cv::Size(target_width, target_height), 0);
  cv::Mat rgb;
  // Pixels are fed as RGB, shifted by -127 and multiplied by 0.0078125, so 255 becomes about 1.0
  // and black padding about -0.99.
  cv::cvtColor(boxed.image, rgb, cv::COLOR_BGR2RGB);
  cv::Mat shifted;
  rgb.convertTo(shifted, CV_32FC3, 1.0, -127.0);
  cv::Mat as_float;
  shifted.convertTo(as_float, CV_32FC3, 0.0078125);
  NYX_ASSERT_T(input_size.channels > 0, "size.channels > 0", 0x00000000);
  NYX_ASSERT_T(input_size.rows > 0, "size.rows > 0", 0x00000000);
  NYX_ASSERT_T(input_size.cols > 0, "size.cols > 0", 0x00000000);
  NYX_ASSERT_ANON_D(as_float.isContinuous() && input_size.total() == as_float.total() * 3, 0x2e7f0b64,
                    "the uld network input differs from the letterboxed image");
  cnn::Tensor input;
  input.setStorage(cnn::BufferPool::getBuffer(*buffer_pool, input_size.total()));
  input.setSize(input_size);
  std::memcpy(input.data(), as_float.ptr<float>(), input_size.total() * sizeof(float));
  cnn::Tensor output;
  network->forward(input, output, buffer_pool.get());
  NYX_ASSERT_ANON_D(output.size().total() == 6 * static_cast<std::uint64_t>(prior_count), 0x51b7e2c9,
                    "the uld network output does not hold six floats per prior");
  std::vector<UldBox> boxes = decode(output.data(), score_threshold);
  const float tw = static_cast<float>(target_width);
  const float th = static_cast<float>(target_height);
  const float iw = static_cast<float>(image->cols);
  const float ih = static_cast<float>(image->rows);
  for (UldBox& b : boxes) {
    // Each corner loses the padding fraction and is divided by the scaled fraction. In the 1280 x
    // 720 example, a y1 of 0.5 gives (0.5 - 60/480) / (360/480) * 720 = 360.
    b.x1 = (b.x1 - boxed.left / tw) / (boxed.scaled_width / tw) * iw;
    b.x2 = (b.x2 - boxed.left / tw) / (boxed.scaled_width / tw) * iw;
    b.y1 = (b.y1 - boxed.top / th) / (boxed.scaled_height / th) * ih;
    b.y2 = (b.y2 - boxed.top / th) / (boxed.scaled_height / th) * ih;
  }
  return boxes;
}

std::vector<UldBox> UldCNNDetector::detect(const imaget::ImagePtr& image, float score_threshold,
                                           float iou_threshold, float first_gate, float second_gate) {
  std::vector<UldBox> boxes;
  // A gate of 1 or more skips its network. With both skipped, no lock is taken and the result is
  // empty.
  if (first_gate < 1.0f || second_gate < 1.0f) {
    std::lock_guard<std::mutex> lock(*detect_mutex);
    if (first_gate < 1.0f) boxes = runNetwork(image, first_network, score_threshold);
    if (second_gate < 1.0f) {
      const std::vector<UldBox> second = runNetwork(image, second_network, score_threshold);
      boxes.insert(boxes.end(), second.begin(), second.end());
    }
  }
  std::vector<UldBox> result;
  // Both networks' boxes are blended with type 2, whatever NMS type the adapter uses.
  uldNms(boxes, result, 2, iou_threshold);
  return result;
}

void uldNms(std::vector<UldBox>& boxes, std::vector<UldBox>& result, int nms_type, float iou_threshold) {
  // Sorting highest first makes each unmarked box the best one left, so it seeds its group.
  // std::sort is not stable, so the order of equal scores is not defined.
  std::sort(boxes.begin(), boxes.end(), [](const UldBox& a, const UldBox& b) { return a.score > b.score; });
  std::vector<bool> marked(boxes.size(), false);
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (marked[i]) continue;
    marked[i] = true;
    group.assign(1, i);
    const CornerBox b{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2};
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      if (marked[j]) continue;
      const CornerBox c{boxes[j].x1, boxes[j].y1, boxes[j].x2, boxes[j].y2};
      // Boxes are matched against the seed only, so members of one group need not overlap each
      // other.
      if (boxesIntersect(b, c) && boxIoU(b, c) > iou_threshold) {
        marked[j] = true;
        group.push_back(j);
      }
    }
    if (nms_type == 1) {
      result.push_back(boxes[i]);
    } else if (nms_type == 2) {
      float total = 0.f;
      // Weights are the softmax of the scores: scores 0.9 and 0.5 get about 0.60 and 0.40, giving
      // a blended score of about 0.74.
      for (std::size_t k : group) total += std::exp(boxes[k].score);
      UldBox blend{0.f, 0.f, 0.f, 0.f, 0.f};
      for (std::size_t k : group) {
        const float w = std::exp(boxes[k].score) / total;
        blend.x1 += w * boxes[k].x1;
        blend.y1 += w * boxes[k].y1;
        blend.x2 += w * boxes[k].x2;
        blend.y2 += w * boxes[k].y2;
        blend.score += w * boxes[k].score;
      }
      result.push_back(blend);
    } else {
      throw NYX_FAIL_D(0x51e2d84d, "Wrong nms_type");
    }
  }
}

ModelKeyMaterial uldModelKey(const std::string& key_id) {
  using inference::ModelKeyId;
  if (key_id == "uld-part1") return {inference::kModelKeyLength, inference::modelKey(ModelKeyId::ULD_DETECTOR_PART1)};
  if (key_id == "uld-part2") return {inference::kModelKeyLength, inference::modelKey(ModelKeyId::ULD_DETECTOR_PART2)};
  if (key_id == "uld-part3") return {inference::kModelKeyLength, inference::modelKey(ModelKeyId::ULD_DETECTOR_PART3)};
  throw utils::rassert::Error(0x7683120cu, "Assertion failed, error code: 0x7683120c.");
}

cv::Ptr<UldCNNDetector> loadUldDetector(const CnnModelKey& key) {
  const std::string file_name = key.path + key.settings.model_path_suffix;
  std::ifstream file(file_name, std::ios::binary);
  // The key id is resolved only after the file opens, so an unknown id fails only for a file that
  // exists.
  if (!(file.is_open() && file.good())) failModelOpen(file_name, 0xbca0be1du, "0xbca0be1d", false);
  const ModelKeyMaterial model_key = uldModelKey(key.key_id);
  auto stream = std::make_shared<utils::binaryio::bifstream>(file, model_key.length, model_key.bytes);
  return cv::Ptr<UldCNNDetector>(new UldCNNDetector(*stream, key.settings));
}

}  // namespace detector
}  // namespace nyx
