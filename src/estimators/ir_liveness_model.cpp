/*
 * Loads the infrared liveness network from a model file read through a keyed binary stream, checks
 * its input and output shapes, and scores prepared face crops with it. prepareInput stores copies
 * of both images and cuts a 112-pixel crop from each by its landmarks. It also turns the
 * histogram-equalised IR crop into a three-channel float image. estimate then copies that image
 * into a pooled tensor, runs the network and compares its first output with the class threshold.
 * The colour crop is kept but does not feed the network.
 */
#include "estimators/ir_liveness_model.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "cnn/tensor.hpp"
#include "estimators/liveness_2d_model_v2.hpp"
#include "utils/binary_io.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace nyx {

IRLivenessModel::IRLivenessModel(const std::string& model_path, const std::string& key_name,
                                 const nyx::utils::InferenceSettings& settings, float class_threshold) {
  const std::pair<std::size_t, const unsigned char*> key = getLivenessModelKey(key_name);
  // errno is cleared before the open and copied right after it, so the message reports this open's
  // error rather than a stale or later one.
  errno = 0;
  std::ifstream file(model_path, std::ios::binary);
  const int open_errno = errno;
  nyx::utils::binaryio::bifstream bfile(file, key.first, key.second);
  if (!(bfile.is_open() && bfile.good()))
    throw nyx::utils::rassert::Error(
        0xb809c619, "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the file: " +
                        model_path + ". System error description: " + nyx::utils::systemErrorText(open_errno) +
                        ". \"\") Error code: 0xb809c619.");
  _network = nyx::cnn::loadNetwork(bfile, settings);
  NYX_ASSERT_TD(_network->input_size() == nyx::cnn::Size(3, input_size, input_size),
                "network->input_size() == Size(3, input_size, input_size)", 0x2b95d6c3,
                "the IR liveness network of '" << model_path << "' must take 3 x 112 x 112 inputs ");
  NYX_ASSERT_TD(_network->output_size().total() >= 1, "network->output_size().total() >= 1", 0x77e0a4b2,
                "the IR liveness network of '" << model_path << "' must give an output ");
  _class_threshold = class_threshold;
}

IRLivenessModel::~IRLivenessModel() = default;

void IRLivenessModel::prepareInput(const cv::Mat& ir, const nyx::fitter::NyxKeyPoints& ir_keypoints,
                                   const cv::Mat& color, const nyx::fitter::NyxKeyPoints& color_keypoints) {
  NYX_ASSERT_T(ir.type() == CV_8UC1, "ir.type() == CV_8UC1", 0x054b4cff);
  _ir = ir.clone();
  cv::Mat transform;
  // The transform is not used afterwards; the colour crop overwrites it.
  _ir_crop = nyx::crop_by_fda::cropFromKeyPoints(_ir, ir_keypoints, input_size,
                                                 nyx::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, false, 1);
  cv::Mat equalized;
  cv::equalizeHist(_ir_crop, equalized);
  cv::Mat as_float;
  equalized.convertTo(as_float, CV_32F);
  // The equalised gray values stay in 0..255, unscaled, and are copied into three equal channels
  // to fit the 3-channel network.
  cv::cvtColor(as_float, _input, cv::COLOR_GRAY2BGR);
  // The colour image and its crop are stored but never read by estimate.
  _color = color.clone();
  _color_crop = nyx::crop_by_fda::cropFromKeyPoints(_color, color_keypoints, input_size,
                                                    nyx::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, false, 1);
}

std::int32_t IRLivenessModel::estimate() {
  // The copies of the smart pointer and the Mat header share the same network and pixels.
  const cv::Ptr<nyx::cnn::Module> network = _network;
  const cv::Mat input = _input;
  return runNetwork(network, input);
}

std::int32_t IRLivenessModel::runNetwork(const cv::Ptr<nyx::cnn::Module>& network, const cv::Mat& img) {
  const nyx::cnn::Size size = network->input_size();
  NYX_ASSERT_T(size.channels > 0, "size.channels > 0", 0x00000000);
  NYX_ASSERT_T(size.rows > 0, "size.rows > 0", 0x00000000);
  NYX_ASSERT_T(size.cols > 0, "size.cols > 0", 0x00000000);
  nyx::cnn::Tensor tensor;
  // The buffer comes from _pool, sized to the input's float count; the same pool is handed to
  // forward.
  tensor.setStorage(nyx::cnn::BufferPool::getBuffer(_pool, size.total()));
  tensor.setSize(size);
  NYX_ASSERT_T(img.rows == input_size && img.cols == input_size, "img.rows == input_size && img.cols == input_size",
               0x94e2f540);
  NYX_ASSERT_T(img.type() == CV_32FC3, "img.type() == CV_32FC3", 0x368e102d);
  NYX_ASSERT_T(img.isContinuous(), "img.isContinuous()", 0x93944462);
  // The load admits only 3 x 112 x 112 inputs: the image's float count.
  NYX_ASSERT_T(size.total() == img.total() * 3, "size.total() == img.total() * 3", 0x2b95d6c3);
  // The floats are copied in the image's interleaved pixel order, without reordering into planes.
  std::memcpy(tensor.data(), img.ptr<float>(), size.total() * sizeof(float));
  nyx::cnn::Tensor output;
  network->forward(tensor, output, &_pool);
  NYX_ASSERT_T(output.size().total() >= 1, "output.size().total() >= 1", 0x77e0a4b2);
  const float s = output.data()[0];
  NYX_ASSERT_T(!std::isnan(s), "!std::isnan(score)", 0x4a7d2e19);
  // Only a score strictly above the threshold is FAKE (2). With threshold 0.5, a score of exactly
  // 0.5 gives REAL (1).
  return _class_threshold < s ? 2 : 1;
}

}  // namespace nyx
