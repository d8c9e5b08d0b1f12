#include "cnn/copy.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

Copy::Copy(utils::binaryio::bifstream& stream, const utils::InferenceSettings&) {
  _inplace = true;
  loadSizes(stream);
}

// forward has already copied the input into the output.
void Copy::inplace_forward_impl(Tensor&) {}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
