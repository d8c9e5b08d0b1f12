#pragma once
// In place, per channel: x -> fma(w[ch], min(0, x), max(0, x)).

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class PReLU : public Module {
 public:
  PReLU(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

 private:
  std::uint64_t _channels = 0;
  Tensor _weights;  // (_channels, 1, 1)
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
