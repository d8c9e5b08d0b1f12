#include "cnn/relu.hpp"

#include "cnn/vector_kernels.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

ReLU::ReLU(utils::binaryio::bifstream& stream, const utils::InferenceSettings&) {
  _inplace = true;
  loadSizes(stream);
}

void ReLU::inplace_forward_impl(Tensor& input_output) {
  vector_kernels::kernels().relu(input_output.data(), input_output.size().total());
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
