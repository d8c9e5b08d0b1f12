/*
 * Scales each run of _n consecutive channels of a 1 x 1 tensor in place to unit length; the
 * constructor fixes _n and checks the shape.
 */
#include "cnn/l2_normalize.hpp"

#include <cmath>

#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

L2Normalize::L2Normalize(utils::binaryio::bifstream& stream, const utils::InferenceSettings&, bool grouped) {
  _inplace = true;
  loadSizes(stream);
  _n = grouped ? std::int64_t(utils::binaryio::loadIntBin(stream))
               : static_cast<std::int64_t>(input_size().channels);
  NYX_ASSERT(input_size().rows == 1, 0x00000000);
  NYX_ASSERT(input_size().cols == 1, 0x00000000);
  // A zero or negative group length is refused with the same message.
  if (grouped)
    NYX_ASSERT_T(_n > 0 && input_size().channels % std::uint64_t(_n) == 0,
                 "input_size().channels % _n == 0", 0x00000000);
}

void L2Normalize::inplace_forward_impl(Tensor& input_output) {
  float* data = input_output.data();
  const std::uint64_t channels = input_output.size().channels;
  const std::uint64_t n = static_cast<std::uint64_t>(_n);
  for (std::uint64_t g = 0; g < channels; g += n) {
    float* x = data + g;
    float s = 0.0f;
    // The sum of squares accumulates by fused multiply-add in channel order.
    for (std::uint64_t i = 0; i < n; ++i) s = std::fmaf(x[i], x[i], s);
    // A zero sum leaves the group unchanged. For example, values 3 and 4 give s = 25 and scale
    // 0.2, so they become 0.6 and 0.8.
    if (s > 0.0f) {
      // The reciprocal square root is taken in double and rounded once to float.
      const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s)));
      for (std::uint64_t i = 0; i < n; ++i) x[i] = x[i] * scale;
    }
  }
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
