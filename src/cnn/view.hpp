#pragma once
// Reshape to the output size in channel-major order: output value number
// v = (ch * R + r) * W + c is input value number v.

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class View : public Module {
 public:
  View(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;

};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
