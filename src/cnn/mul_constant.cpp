/*
 * Loads a one-element weight tensor as the factor of an in-place module and multiplies every
 * element of the tensor by it through the vector kernels.
 */
#include "cnn/mul_constant.hpp"

#include <vector>

#include "cnn/network_reader.hpp"
#include "cnn/vector_kernels.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

MulConstant::MulConstant(utils::binaryio::bifstream& stream, const utils::InferenceSettings&) {
  _inplace = true;
  loadSizes(stream);
  std::vector<std::uint64_t> w_sizes;
  std::vector<float> w;
  readTorchTensor(stream, w_sizes, w);  // its checksum is not part of the hash
  // The record must have exactly one dimension of size one, so that w[0] below exists.
  NYX_ASSERT(w_sizes.size() == 1, 0x00000000);
  NYX_ASSERT(w_sizes[0] == 1, 0x00000000);
  NYX_ASSERT(w.size() == 1, 0x00000000);
  _constant = w[0];
}

void MulConstant::inplace_forward_impl(Tensor& input_output) {
  vector_kernels::kernels().scale(input_output.data(), input_output.size().total(), _constant);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
