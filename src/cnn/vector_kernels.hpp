#pragma once
// The four-lane float kernels of the layers. Every kernel exists as a
// portable path (four plain floats per vector) and as vector paths (NEON on
// aarch64, SSE4.1 with FMA on x86 when the processor has it); all paths do the
// same arithmetic in the same order, so their results are bit-identical.

#include <cstddef>

namespace nyx {
namespace cnn {
namespace vector_kernels {

// Window geometry shared by the pooling kernels.
struct PoolGeometry {
  std::size_t channels, rows, cols;          // input
  std::size_t out_rows, out_cols;            // output
  std::ptrdiff_t pad_rows, pad_cols;
  std::size_t kernel_rows, kernel_cols;
  std::size_t d_row, d_col;
};

struct KernelTable {
  const char* name;
  // Values below 0 become 0 (NaN and -0 stay): groups of 4, scalar tail.
  void (*relu)(float* data, std::size_t n);
  // x -> fma(w[ch], min(0, x), max(0, x)); channels % 4 == 0.
  void (*prelu)(float* data, std::size_t pixels, std::size_t channels, const float* w);
  // x -> fma(x, weight[ch], bias[ch]); channels % 4 == 0.
  void (*scale_shift)(float* data, std::size_t pixels, std::size_t channels,
                      const float* weight, const float* bias);
  // x -> x * s.
  void (*scale)(float* data, std::size_t n, float s);
  // Max pooling: start at -1e9, raise by in-range pixels; channels < 4 or % 4 == 0.
  void (*max_pool)(const float* input, const PoolGeometry& g, float* output);
  // Max pooling of the input passed through the relu above as it is read:
  // max_pool of the relu's output, without that output.
  void (*max_pool_relu)(const float* input, const PoolGeometry& g, float* output);
  // Average pooling: sum of in-range pixels times 1 / (kernel area).
  void (*average_pool)(const float* input, const PoolGeometry& g, float* output);
  // Per pixel: b[j] = a[j] + a[s + j] + ... (k groups, left to right), then
  // copy_l values copied; sum_l % 4 == 0 and copy_l % 4 == 0.
  void (*depth_sum)(const float* input, std::size_t pixels, std::size_t k, std::size_t sum_l,
                    std::size_t copy_l, float* output);
  // output[i] = (arrays[0][i] + arrays[1][i]) + ... + arrays[k - 1][i] (left
  // to right, as depth_sum adds its groups), then the relu above when relu
  // is set; k >= 1, groups of 4, scalar tail.
  void (*sum_arrays)(const float* const* arrays, std::size_t k, std::size_t n, bool relu,
                     float* output);
  // y[o] = b[o] + ((l0 + l1) + (l2 + l3)), lane l accumulating
  // fma(W[o][k + l], x[k + l]) for k = 0, 4, ...; input_n % 4 == 0.
  void (*linear_lanes)(const float* weights, const float* bias, std::size_t input_n,
                       std::size_t output_n, const float* x, float* y);
};

// The portable path (always present).
const KernelTable& portableKernels();
// The NEON path, or null when this build has none.
const KernelTable* neonKernels();
// The x86 path, or null when this build or this processor has none.
const KernelTable* x86Kernels();
// The fastest path available here; the layers use it.
const KernelTable& kernels();

}  // namespace vector_kernels
}  // namespace cnn
}  // namespace nyx
