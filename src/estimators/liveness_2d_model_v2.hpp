#pragma once
// nyx::Liveness2DModelV2: two networks that look at a square face box at two
// context scales (2.7 and 4.0) and average their live-class probabilities.
// The model file holds both networks one after the other, enciphered under
// the key of the model name. The buffer pool is not guarded: one call at a
// time per model.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/buffer_pool.hpp"
#include "cnn/module.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {

class Liveness2DModelV2 {
 public:
  static constexpr int input_size = 80;

  // The file must open (0xb3a7a853); each network must take 3 x 80 x 80
  // inputs (0x5b0e93c4) and give at least three outputs (0x2d7f61a8).
  Liveness2DModelV2(const std::string& model_path, const std::string& model_name,
                    const nyx::utils::InferenceSettings& settings);

  // image: 8-bit, one or three channels; box: a square (0xa202866c). The
  // score in [0, 1].
  float estimate(const cv::Mat& image, const cv::Rect& box);

  // crop: 80 x 80 (0x16f71788), CV_32FC3 (0xc6abd319), continuous
  // (0x7e09bf65). The softmax of the first three outputs.
  std::vector<float> runNetwork(const cv::Ptr<nyx::cnn::Module>& network, const cv::Mat& crop);

 private:
  float _first_scale = 2.7f;
  float _second_scale = 4.0f;
  cv::Ptr<nyx::cnn::Module> _first_network;
  cv::Ptr<nyx::cnn::Module> _second_network;
  nyx::cnn::BufferPool _pool;
};

// The box grown about its centre by steps of 0.1 (factor kept in single
// precision) up to the scale, stopping before it would leave the image; a
// scale <= 1 gives the box itself.
cv::Rect expandRectWithinImage(const cv::Rect& box, const cv::Size& image_size, float scale);

std::vector<float> softmax(const std::vector<float>& values);

// The 128-byte key of "ir_liveness_model" or "liveness_2d_v2"; any other name
// fails with 0x6cd229d5.
std::pair<std::size_t, const unsigned char*> getLivenessModelKey(const std::string& model_name);

}  // namespace nyx
