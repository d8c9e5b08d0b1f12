/*
 * Applies the logistic sigmoid in place, element by element: the constructor marks the module
 * in-place and reads only its sizes.
 */
#include "cnn/sigmoid.hpp"

#include <cmath>

namespace nyx {
namespace cnn {
namespace meat_simd128 {

Sigmoid::Sigmoid(utils::binaryio::bifstream& stream, const utils::InferenceSettings&) {
  _inplace = true;
  loadSizes(stream);
}

void Sigmoid::inplace_forward_impl(Tensor& input_output) {
  float* data = input_output.data();
  const std::uint64_t n = input_output.size().total();
  // For a large negative x, exp(-x) overflows to inf in single precision and the element becomes
  // 0.
  for (std::uint64_t i = 0; i < n; ++i) data[i] = 1.0f / (std::exp(-data[i]) + 1.0f);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
