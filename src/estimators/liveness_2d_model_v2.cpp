/*
 * Loads two liveness networks in turn from one keyed binary model file. A square face box is
 * scored by cropping it at two scales, running each crop through its own network and averaging the
 * two softmax probabilities of output 1. expandRectWithinImage grows each box inside the image,
 * and softmax normalises the first three network outputs.
 */
#include "estimators/liveness_2d_model_v2.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "cnn/tensor.hpp"
#include "inference/model_keys.hpp"
#include "utils/binary_io.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace nyx {

// Only the two listed model names have a key, and any other name fails the assertion.
std::pair<std::size_t, const unsigned char*> getLivenessModelKey(const std::string& model_name) {
  using nyx::inference::ModelKeyId;
  if (model_name == "ir_liveness_model")
    return {nyx::inference::kModelKeyLength, nyx::inference::modelKey(ModelKeyId::IR_LIVENESS_MODEL)};
  if (model_name == "liveness_2d_v2")
    return {nyx::inference::kModelKeyLength, nyx::inference::modelKey(ModelKeyId::LIVENESS_2D_V2)};
  NYX_ASSERT_ANON(false, 0x6cd229d5);
  return {0, nullptr};
}

namespace {

void checkNetwork(const cv::Ptr<nyx::cnn::Module>& network, int index, const std::string& path) {
  NYX_ASSERT_TD(network->input_size() == nyx::cnn::Size(3, Liveness2DModelV2::input_size,
                                                        Liveness2DModelV2::input_size),
                "network->input_size() == Size(3, input_size, input_size)", 0x5b0e93c4,
                "liveness network " << index << " of '" << path << "' must take 3 x 80 x 80 inputs ");
  NYX_ASSERT_TD(network->output_size().total() >= 3, "network->output_size().total() >= 3", 0x2d7f61a8,
                "liveness network " << index << " of '" << path << "' must give at least three outputs ");
}

}  // namespace

Liveness2DModelV2::Liveness2DModelV2(const std::string& model_path, const std::string& model_name,
                                     const nyx::utils::InferenceSettings& settings) {
  const std::pair<std::size_t, const unsigned char*> key = getLivenessModelKey(model_name);
  // errno is cleared before the open and copied right after it, so the message reports the open's
  // own error and not one set by later calls.
  errno = 0;
  std::ifstream file(model_path, std::ios::binary);
  const int open_errno = errno;
  nyx::utils::binaryio::bifstream bfile(file, key.first, key.second);
  if (!(bfile.is_open() && bfile.good()))
    throw nyx::utils::rassert::Error(
        0xb3a7a853, "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the file: " +
                        model_path + ". System error description: " + nyx::utils::systemErrorText(open_errno) +
                        ". \"\") Error code: 0xb3a7a853.");
  // The two networks are read in order from the same stream, so the file must hold the first
  // network's data before the second's.
  _first_network = nyx::cnn::loadNetwork(bfile, settings);
  checkNetwork(_first_network, 1, model_path);
  _second_network = nyx::cnn::loadNetwork(bfile, settings);
  checkNetwork(_second_network, 2, model_path);
}

float Liveness2DModelV2::estimate(const cv::Mat& image, const cv::Rect& box) {
  // The box must be square; both expansions scale width and height by the same factor, so the
  // crops stay square.
  NYX_ASSERT_T(box.width == box.height, "detection.width == detection.height", 0xa202866c);
  const cv::Rect first_box = expandRectWithinImage(box, image.size(), _first_scale);
  const cv::Rect second_box = expandRectWithinImage(box, image.size(), _second_scale);
  cv::Mat crops[2];
  const cv::Rect boxes[2] = {first_box, second_box};
  for (int i = 0; i < 2; ++i) {
    cv::resize(image(boxes[i]), crops[i], cv::Size(input_size, input_size), 0, 0, cv::INTER_LINEAR);
    // Grey crops are widened to three channels to match the networks' input. Values stay in their
    // 0..255 range as floats, without scaling.
    if (crops[i].channels() == 1) cv::cvtColor(crops[i], crops[i], cv::COLOR_GRAY2BGR);
    crops[i].convertTo(crops[i], CV_32FC3, 1, 0);
  }
  const std::vector<float> p1 = runNetwork(_first_network, crops[0]);
  const std::vector<float> p2 = runNetwork(_second_network, crops[1]);
  // Index 1 of each softmax is averaged: probabilities 0.8 and 0.6 give 0.7.
  return (p1[1] + p2[1]) * 0.5f;
}

std::vector<float> Liveness2DModelV2::runNetwork(const cv::Ptr<nyx::cnn::Module>& network, const cv::Mat& crop) {
  NYX_ASSERT_T(crop.rows == input_size && crop.cols == input_size, "img.rows == input_size && img.cols == input_size",
               0x16f71788);
  NYX_ASSERT_T(crop.type() == CV_32FC3, "img.type() == CV_32FC3", 0xc6abd319);
  NYX_ASSERT_T(crop.isContinuous(), "img.isContinuous()", 0x7e09bf65);
  const nyx::cnn::Size size = network->input_size();
  // The load admits only 3 x 80 x 80 inputs, which is the crop's float count.
  NYX_ASSERT_T(size.total() == crop.total() * 3, "input_size.total() == img.total() * 3", 0x5b0e93c4);
  nyx::cnn::Tensor input;
  // The input storage comes from the object's buffer pool, which forward also uses.
  input.setStorage(nyx::cnn::BufferPool::getBuffer(_pool, size.total()));
  input.setSize(size);
  // The crop is continuous, so one copy moves all 80 x 80 x 3 floats in the crop's interleaved
  // pixel order.
  std::memcpy(input.data(), crop.ptr<float>(), size.total() * sizeof(float));
  nyx::cnn::Tensor output;
  network->forward(input, output, &_pool);
  NYX_ASSERT_T(output.size().total() >= 3, "output.size().total() >= 3", 0x2d7f61a8);
  // Only the first three outputs are normalised, whatever the network's full output size.
  return softmax(std::vector<float>(output.data(), output.data() + 3));
}

cv::Rect expandRectWithinImage(const cv::Rect& box, const cv::Size& image_size, float scale) {
  cv::Rect result = box;
  // A scale of 1 or less returns the box unchanged.
  if (scale <= 1.0f) return result;
  float factor = 1.0f;
  do {
    // The factor grows by 0.1 per step, and each grown rect keeps the box's centre. The loop stops
    // at the first step that leaves the image or once the factor reaches scale, so it can pass
    // scale: box (100,100,50,50) in 640 x 480 with scale 1.25 tries 1.1, 1.2 and 1.3 and returns
    // (93,93,65,65).
    factor = static_cast<float>(static_cast<double>(factor) + 0.1);
    const float grown_w = static_cast<float>(box.width) * factor;
    const float grown_h = static_cast<float>(box.height) * factor;
    // Sizes beyond the int range cannot fit any image.
    if (!(grown_w < 2147483520.0f && grown_h < 2147483520.0f)) break;
    const int w = static_cast<int>(grown_w);
    const int h = static_cast<int>(grown_h);
    const int x = box.x - (w - box.width) / 2;
    const int y = box.y - (h - box.height) / 2;
    // x + w must stay below the image width (and y + h below the height), so a rect ending exactly
    // at the right or bottom edge is rejected and the previous one kept.
    if (x < 0 || y < 0 || static_cast<long long>(x) + w >= image_size.width ||
        static_cast<long long>(y) + h >= image_size.height)
      break;
    result = cv::Rect(x, y, w, h);
  } while (scale > factor);
  return result;
}

std::vector<float> softmax(const std::vector<float>& values) {
  std::vector<float> result;
  // Empty input gives empty output.
  if (values.empty()) return result;
  // Subtracting the maximum keeps exp from overflowing. shift is the log of the sum of
  // exponentials, so each output is exp(v - shift): {0, 0, ln 2} gives {0.25, 0.25, 0.5}.
  double m = -std::numeric_limits<double>::infinity();
  for (float v : values) m = std::max(m, static_cast<double>(v));
  double s = 0;
  for (float v : values) s += std::exp(static_cast<double>(v) - m);
  const double shift = std::log(s) + m;
  result.reserve(values.size());
  for (float v : values) result.push_back(static_cast<float>(std::exp(static_cast<double>(v) - shift)));
  return result;
}

}  // namespace nyx
