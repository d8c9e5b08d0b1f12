/*
 * Reads the depth-sum record and checks that the input holds _k groups of _sum_l channels plus
 * _copy_l pass-through channels, on the same plane as the output. At run time it hands all pixels
 * to the shared depth_sum vector kernel.
 */
#include "cnn/depth_sum.hpp"

#include "cnn/vector_kernels.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

using utils::binaryio::loadIntBin;

DepthSum::DepthSum(utils::binaryio::bifstream& stream, const utils::InferenceSettings&, bool version2) {
  loadSizes(stream);
  _k = loadIntBin(stream);
  if (version2) {
    _sum_l = loadIntBin(stream);
    _copy_l = loadIntBin(stream);
  } else {
    // Output channels come from a positive int32 entry of the size record.
    _sum_l = static_cast<std::int32_t>(output_size().channels);
    _copy_l = 0;
  }
  // At least two groups are needed. _sum_l must be a multiple of 4 in both versions, so a version
  // 1 layer also needs a channel count that is a multiple of 4.
  NYX_ASSERT(_k >= 2, 0x00000000);
  if (version2) {
    NYX_ASSERT(_sum_l > 0, 0x00000000);
    NYX_ASSERT(_copy_l >= 0, 0x00000000);
  }
  NYX_ASSERT(_sum_l % 4 == 0, 0x00000000);
  if (version2) NYX_ASSERT(_copy_l % 4 == 0, 0x00000000);
  NYX_ASSERT(input_size().rows == output_size().rows, 0x00000000);
  NYX_ASSERT(input_size().cols == output_size().cols, 0x00000000);
  // Computed in 64 bits: the 32-bit product could wrap around.
  const std::int64_t in_channels = std::int64_t(_sum_l) * _k + _copy_l;
  const std::int64_t out_channels = std::int64_t(_sum_l) + _copy_l;
  NYX_ASSERT_T(input_size().channels == std::uint64_t(in_channels),
               "input_size().channels == size_t(_sum_l * _k + _copy_l)", 0x00000000);
  NYX_ASSERT_T(output_size().channels == std::uint64_t(out_channels),
               "output_size().channels == size_t(_sum_l + _copy_l)", 0x00000000);
}

void DepthSum::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  allocateAlignedFloats(output, output_size(), pool);
  // Input and output share rows and cols (checked at load), so one pixel count serves both.
  const std::uint64_t pixels = output_size().rows * output_size().cols;
  vector_kernels::kernels().depth_sum(input.data(), pixels, static_cast<std::size_t>(_k),
                                      static_cast<std::size_t>(_sum_l), static_cast<std::size_t>(_copy_l),
                                      output.data());
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
