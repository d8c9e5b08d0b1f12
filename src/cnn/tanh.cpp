#include "cnn/tanh.hpp"

#include <cmath>

namespace nyx {
namespace cnn {
namespace meat_simd128 {

Tanh::Tanh(utils::binaryio::bifstream& stream, const utils::InferenceSettings&) {
  _inplace = true;
  loadSizes(stream);
}

namespace {

// From |x| = 20 on, the quotient of the two exponentials rounds to exactly
// +-1 in single precision (and beyond about 88.7 both exponentials overflow,
// which would give inf / inf); the saturated value is returned directly.
constexpr float kSaturation = 20.0f;

inline float tanhValue(float x) {
  if (x >= kSaturation) return 1.0f;
  if (x <= -kSaturation) return -1.0f;
  const float e_pos = std::exp(x);
  const float e_neg = std::exp(-x);
  return (e_pos - e_neg) / (e_neg + e_pos);
}

}  // namespace

void Tanh::inplace_forward_impl(Tensor& input_output) {
  float* data = input_output.data();
  const std::uint64_t n = input_output.size().total();
  for (std::uint64_t i = 0; i < n; ++i) data[i] = tanhValue(data[i]);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
