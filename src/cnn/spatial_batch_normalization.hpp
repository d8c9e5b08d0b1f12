#pragma once
// In place per-channel affine map: x -> fma(x, weight[ch], bias[ch]).

#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class SpatialBatchNormalization : public Module {
 public:
  SpatialBatchNormalization(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

 protected:
  void inplace_forward_impl(Tensor& input_output) override;

 private:
  std::uint64_t _channels = 0;
  Tensor _weights;  // (_channels, 1, 1)
  Tensor _bias;     // (_channels, 1, 1)
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
