#pragma once
// The second age model: an enciphered CNN-engine network that reads a
// 112 x 112 colour crop aligned by five face points, as interleaved floats.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "cnn/module.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {

class AgeGenderV2 {
 public:
  static constexpr int input_size = 112;

  AgeGenderV2(const std::string& model_path, const std::string& model_name);

  // Fills the working crop and its float form from an 8-bit grey or BGR image.
  void preprocess(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& key_points);
  // The age in years from the working float image.
  float estimateAge();

  // The first output value of the network on a 112 x 112 float BGR image.
  static float runNetwork(const cv::Ptr<nyx::cnn::Module>& network, const cv::Mat& img);

  // The key of a model name: its length (128) and bytes.
  static std::int32_t getModelKey(const std::string& model_name, const unsigned char*& key);

 private:
  cv::Ptr<nyx::cnn::Module> _network;
  cv::Mat _crop;
  cv::Mat _crop_float;
};

}  // namespace nyx
