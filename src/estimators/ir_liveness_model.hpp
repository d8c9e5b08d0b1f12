#pragma once
// nyx::IRLivenessModel: the network of the infrared liveness estimator. It
// cuts a 112 x 112 face crop from the infrared image by its 21 landmark
// points (and one from the colour image the same way), and judges the
// equalised crop: FAKE when the network's score is above the class
// threshold, else REAL. Calls prepareInput, then estimate; one thread at a
// time.
#include <string>

#include <opencv2/core.hpp>

#include "cnn/buffer_pool.hpp"
#include "cnn/module.hpp"
#include "utils/inference_settings.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {

class IRLivenessModel {
 public:
  static constexpr int input_size = 112;

  // The key name selects the model key (0x6cd229d5 before the file is
  // opened); the file must open (0xb809c619); the network must take
  // 3 x 112 x 112 inputs (0x2b95d6c3) and give at least one output
  // (0x77e0a4b2).
  IRLivenessModel(const std::string& model_path, const std::string& key_name,
                  const nyx::utils::InferenceSettings& settings, float class_threshold);
  ~IRLivenessModel();

  // ir: 8-bit one channel (0x054b4cff); both landmark sets from the 21-point
  // fitter.
  void prepareInput(const cv::Mat& ir, const nyx::fitter::NyxKeyPoints& ir_keypoints, const cv::Mat& color,
                    const nyx::fitter::NyxKeyPoints& color_keypoints);
  // REAL (1) or FAKE (2); a score that is not a number fails with 0x4a7d2e19.
  std::int32_t estimate();
  std::int32_t runNetwork(const cv::Ptr<nyx::cnn::Module>& network, const cv::Mat& img);

 private:
  cv::Ptr<nyx::cnn::Module> _network;
  nyx::cnn::BufferPool _pool;
  float _class_threshold = 0;
  cv::Mat _color;
  cv::Mat _ir;
  cv::Mat _ir_crop;
  cv::Mat _color_crop;
  cv::Mat _input;
};

}  // namespace nyx
