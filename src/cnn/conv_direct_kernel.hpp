#pragma once
// The direct convolution kernel: a 2-D convolution of one channels-innermost
// float tensor with a bank of kernels, zero padding realised by skipping
// taps, strides and a per-channel bias. No im2col buffer, no padded copy.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cnn/conv_vec_kernels.hpp"

namespace nyx {
namespace cnn {

struct BufferPool;
class Tensor;

namespace meat_simd128 {

struct DirectConvGeometry {
  std::uint64_t input_channels = 0;
  std::uint64_t output_channels = 0;
  std::uint64_t input_rows = 0;
  std::uint64_t input_cols = 0;
  std::int64_t rows_padding = 0;
  std::int64_t cols_padding = 0;
  std::uint64_t kernel_rows = 0;
  std::uint64_t kernel_cols = 0;
  std::int64_t d_row = 1;
  std::int64_t d_col = 1;
  std::uint64_t output_rows = 0;
  std::uint64_t output_cols = 0;
};

// Rearranges kernel weights from the network file's order [output channel]
// [input channel][kernel row][kernel col] into the kernels' order
// [kernel row][kernel col][output channel][input channel].
std::vector<float> reorderConvolutionKernels(const std::vector<float>& file_order,
                                             std::uint64_t output_channels,
                                             std::uint64_t input_channels,
                                             std::uint64_t kernel_rows, std::uint64_t kernel_cols);

// The arithmetic of the kernel on raw buffers, without checks. Every output
// value starts from its bias; then, for the kernel positions that reach the
// input, kernel row by kernel row and position by position, and for each
// position input channel by input channel, it grows by one fused
// multiply-add of the input value and the weight (directPixels, output
// channels in the vector lanes). input is (input_rows, input_cols,
// input_channels), output (output_rows, output_cols, output_channels),
// kernel_buffer [kernel row][kernel col][output channel][input channel].
// input_channels is 1 or a multiple of 4, output_channels a multiple of 4.
// packed_kernels (may be null): kernel_buffer as packConvolutionKernels
// writes it, read instead of packing on every call.
void convolutionDirectRaw(const DirectConvGeometry& g, const float* input,
                          const float* kernel_buffer, const float* bias, float* output,
                          ConvVecPath path, const float* packed_kernels = nullptr);

// Whether the kernel runs on packed weights (with one input channel the
// kernel buffer already has their order).
bool packedConvolutionKernelsUsed(std::uint64_t input_channels, ConvVecPath path);
// Packs the weights for the kernel into packed (the same size): per kernel
// position, the output channels innermost: [kernel row][kernel col][input
// channel][output channel].
void packConvolutionKernels(const float* kernel_buffer, std::size_t kernel_rows,
                            std::size_t kernel_cols, std::size_t ic, std::size_t oc,
                            float* packed);

// The kernel on engine tensors: checks its arguments, (re)creates output
// through the pool and fills it.
void spatialConvolutionDirect(BufferPool* pool, std::uint64_t input_channels,
                              std::uint64_t output_channels, const Tensor& input,
                              std::int64_t rows_padding, std::int64_t cols_padding,
                              std::uint64_t kernel_rows, std::uint64_t kernel_cols,
                              std::int64_t d_row, std::int64_t d_col, const float* kernel_buffer,
                              const std::vector<float>& bias, Tensor& output,
                              ConvVecPath path = nativeConvVecPath(),
                              const float* packed_kernels = nullptr);

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
