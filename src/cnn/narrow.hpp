#pragma once
// Channel slice: for every pixel, channels _offset .. _offset + _length - 1.

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class Narrow : public Module {
 public:
  Narrow(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;

 private:
  std::int64_t _offset = 0;
  std::int64_t _length = 0;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
