#pragma once
// Fully connected layer: y = W x + b over (C, 1, 1) tensors; the grouped form
// applies the same W and b to every group of _input_n input channels.

#include <cstdint>

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class Linear : public Module {
 public:
  Linear(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings, bool grouped);

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;

 private:
  std::int64_t _input_n = 0;
  std::int64_t _output_n = 0;
  bool _lanes = false;  // _input_n % 4 == 0: four-lane accumulation
  Tensor _weights;      // (_output_n * _input_n, 1, 1), row o holds output o's weights
  Tensor _bias;         // (_output_n, 1, 1)
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
