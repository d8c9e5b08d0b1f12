/*
 * Loads and runs a channel slice. The constructor reads the offset and length after the size
 * record and checks them against both sizes. forward copies, for every pixel, a contiguous run of
 * _length channels starting at _offset. Channels are innermost in memory, so each pixel's channels
 * sit next to each other with a stride of in_c.
 */
#include "cnn/narrow.hpp"

#include <cstring>

#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

using utils::binaryio::loadIntBin;

Narrow::Narrow(utils::binaryio::bifstream& stream, const utils::InferenceSettings&) {
  loadSizes(stream);
  _offset = loadIntBin(stream);
  _length = loadIntBin(stream);
  // The spatial size passes through unchanged: rows against rows, cols
  // against cols.
  NYX_ASSERT(input_size().rows == output_size().rows && input_size().cols == output_size().cols,
             0x83be4309);
  NYX_ASSERT_T(output_size().channels == static_cast<std::uint64_t>(_length),
               "output_size().channels == _length", 0xa90b4603);
  // Requiring the sum to be non-negative before the cast keeps a negative total from wrapping to a
  // huge unsigned value that would pass the comparison.
  NYX_ASSERT_T(_length + _offset >= 0 &&
                   input_size().channels >= static_cast<std::uint64_t>(_length + _offset),
               "input_size().channels >= _length + _offset", 0x65d6f242);
  NYX_ASSERT(_offset % 4 == 0, 0xb1733925);
  NYX_ASSERT(_length % 4 == 0, 0x8c9d0e9f);
  NYX_ASSERT(input_size().channels % 4 == 0, 0xc1644476);
  NYX_ASSERT(output_size().channels % 4 == 0, 0x47799db8);
  // A slice never starts before a pixel's first channel.
  NYX_ASSERT(_offset >= 0, 0x00000000);
}

void Narrow::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  NYX_ASSERT(input.size() == input_size(), 0x00000000);
  allocateAlignedFloats(output, output_size(), pool);
  const std::uint64_t pixels = input.size().rows * input.size().cols;
  const std::uint64_t in_c = input.size().channels;
  const std::size_t bytes = static_cast<std::size_t>(_length) * sizeof(float);
  // Example: with in_c 16, _offset 4 and _length 8, pixel 0 copies floats 4..11 to output 0..7 and
  // pixel 1 copies floats 20..27 to output 8..15.
  const float* src = input.data() + _offset;
  float* dst = output.data();
  for (std::uint64_t p = 0; p < pixels; ++p) std::memcpy(dst + p * _length, src + p * in_c, bytes);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
