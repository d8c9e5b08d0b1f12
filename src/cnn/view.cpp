/*
 * Reshapes a tensor to the output size read from the stream. Input value number v, in
 * channel-major order, becomes output value number v, while both tensors store channels innermost
 * at (r * cols + c) * channels + ch.
 */
#include "cnn/view.hpp"

#include <cstring>

#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

View::View(utils::binaryio::bifstream& stream, const utils::InferenceSettings&) {
  loadSizes(stream);
  NYX_ASSERT(input_size().total() == output_size().total(), 0x00000000);
}

void View::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  NYX_ASSERT(input.size() == input_size(), 0x00000000);
  allocateAlignedFloats(output, output_size(), pool);
  const Size& in = input.size();
  const Size& out = output.size();
  if (in == out) {
    std::memcpy(output.data(), input.data(), in.total() * sizeof(float));
    return;
  }
  // Walk the values in channel-major order v = (ch * R + r) * W + c.
  const float* src = input.data();
  float* dst = output.data();
  std::uint64_t v = 0;
  for (std::uint64_t ch = 0; ch < out.channels; ++ch) {
    for (std::uint64_t r = 0; r < out.rows; ++r) {
      for (std::uint64_t c = 0; c < out.cols; ++c, ++v) {
        // Example: an input of 2 channels, 1 row and 2 cols with v = 3 gives in_c 1, in_r 0 and
        // in_ch 1. That reads source index (0 * 2 + 1) * 2 + 1 = 3.
        const std::uint64_t in_c = v % in.cols;
        const std::uint64_t in_r = (v / in.cols) % in.rows;
        const std::uint64_t in_ch = v / (in.cols * in.rows);
        dst[(r * out.cols + c) * out.channels + ch] = src[(in_r * in.cols + in_c) * in.channels + in_ch];
      }
    }
  }
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
