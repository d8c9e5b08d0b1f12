#include "cnn/conv_direct_kernel.hpp"

#include <algorithm>

#include "cnn/buffer_pool.hpp"
#include "cnn/tensor.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

std::vector<float> reorderConvolutionKernels(const std::vector<float>& file_order,
                                             std::uint64_t output_channels,
                                             std::uint64_t input_channels,
                                             std::uint64_t kernel_rows, std::uint64_t kernel_cols) {
  std::vector<float> out(file_order.size());
  for (std::uint64_t o = 0; o < output_channels; ++o)
    for (std::uint64_t ch = 0; ch < input_channels; ++ch)
      for (std::uint64_t i = 0; i < kernel_rows; ++i)
        for (std::uint64_t j = 0; j < kernel_cols; ++j)
          out[((i * kernel_cols + j) * output_channels + o) * input_channels + ch] =
              file_order[((o * input_channels + ch) * kernel_rows + i) * kernel_cols + j];
  return out;
}

namespace {

// Weights (floats) of one call of the vector kernel: small enough to stay in
// the first-level cache across the pixels.
constexpr std::size_t kSmallWeights = 8192;

}  // namespace

bool packedConvolutionKernelsUsed(std::uint64_t input_channels, ConvVecPath path) {
  (void)path;
  return input_channels > 1;
}

void packConvolutionKernels(const float* kernel_buffer, std::size_t kernel_rows,
                            std::size_t kernel_cols, std::size_t ic, std::size_t oc,
                            float* packed) {
  const std::size_t block = ic * oc;
  for (std::size_t t = 0; t < kernel_rows * kernel_cols; ++t)
    for (std::size_t o = 0; o < oc; ++o)
      for (std::size_t ch = 0; ch < ic; ++ch)
        packed[t * block + ch * oc + o] = kernel_buffer[t * block + o * ic + ch];
}

void convolutionDirectRaw(const DirectConvGeometry& g, const float* input,
                          const float* kernel_buffer, const float* bias, float* output,
                          ConvVecPath path, const float* packed_kernels) {
  const std::size_t ic = g.input_channels, oc = g.output_channels;
  const std::int64_t kr = static_cast<std::int64_t>(g.kernel_rows);
  const std::int64_t kc = static_cast<std::int64_t>(g.kernel_cols);
  const std::int64_t in_rows = static_cast<std::int64_t>(g.input_rows);
  const std::int64_t in_cols = static_cast<std::int64_t>(g.input_cols);
  const std::int64_t out_rows = static_cast<std::int64_t>(g.output_rows);
  const std::int64_t out_cols = static_cast<std::int64_t>(g.output_cols);
  const std::ptrdiff_t sic = static_cast<std::ptrdiff_t>(ic);
  const std::ptrdiff_t soc = static_cast<std::ptrdiff_t>(oc);

  // Every output pixel starts from the bias.
  for (std::int64_t p = 0; p < out_rows * out_cols; ++p)
    std::copy(bias, bias + oc, output + static_cast<std::size_t>(p) * oc);

  // The weights with the output channels innermost: given, packed here, or
  // (one input channel) the kernel buffer itself.
  std::vector<float> own;
  const float* w = kernel_buffer;
  if (ic > 1) {
    if (!packed_kernels) {
      own.resize(g.kernel_rows * g.kernel_cols * ic * oc);
      packConvolutionKernels(kernel_buffer, g.kernel_rows, g.kernel_cols, ic, oc, own.data());
      packed_kernels = own.data();
    }
    w = packed_kernels;
  }

  // Output col x reaches input col x * d_col + j - cols_padding for the
  // kernel cols j in [j0, j1) that land inside the input; the cols with the
  // same range form one class (the inner cols one, each border col usually
  // its own).
  struct ColClass {
    std::int64_t j0, j1;
    std::vector<std::int64_t> cols;
  };
  std::vector<ColClass> classes;
  for (std::int64_t x = 0; x < out_cols; ++x) {
    const std::int64_t base = x * g.d_col - g.cols_padding;
    const std::int64_t j0 = std::max<std::int64_t>(0, -base);
    const std::int64_t j1 = std::min<std::int64_t>(kc, in_cols - base);
    if (j0 >= j1) continue;
    auto c = std::find_if(classes.begin(), classes.end(),
                          [&](const ColClass& k) { return k.j0 == j0 && k.j1 == j1; });
    if (c == classes.end()) c = classes.insert(classes.end(), ColClass{j0, j1, {}});
    c->cols.push_back(x);
  }

  // Sixty-four output channels and one kernel row at a time, and the
  // pixels of one col class over all output rows whose input row
  // y * d_row + i - rows_padding lies inside the input go to the vector
  // kernel together, a few kernel positions of the row per call, so that
  // their weights stay in the first-level cache across the pixels. Every
  // value still sees its terms in the same order.
  std::vector<const float*> ins;
  std::vector<float*> outs;
  ins.reserve(static_cast<std::size_t>(out_rows * out_cols));
  outs.reserve(static_cast<std::size_t>(out_rows * out_cols));
  for (std::size_t o0 = 0; o0 < oc; o0 += 64) {
    const std::size_t ocb = std::min<std::size_t>(64, oc - o0);
    for (std::int64_t i = 0; i < kr; ++i) {
      for (const ColClass& cls : classes) {
        ins.clear();
        outs.clear();
        for (std::int64_t y = 0; y < out_rows; ++y) {
          const std::int64_t iy = y * g.d_row + i - g.rows_padding;
          if (iy < 0 || iy >= in_rows) continue;
          for (const std::int64_t x : cls.cols) {
            ins.push_back(input + (iy * in_cols + x * g.d_col - g.cols_padding + cls.j0) * sic);
            outs.push_back(output + (y * out_cols + x) * soc + static_cast<std::ptrdiff_t>(o0));
          }
        }
        // Kernel positions per call: as many as keep the call's weights
        // within kSmallWeights floats (at least one).
        const std::int64_t per_call = std::max<std::int64_t>(
            1, static_cast<std::int64_t>(kSmallWeights / (ic * ocb)));
        for (std::int64_t j = cls.j0; j < cls.j1; j += per_call) {
          if (j > cls.j0)
            for (const float*& p : ins) p += per_call * sic;
          const std::int64_t nj = std::min(per_call, cls.j1 - j);
          directPixels(ocb, ins.data(), outs.data(), ins.size(), static_cast<std::size_t>(nj) * ic,
                       w + (i * kc + j) * sic * soc + static_cast<std::ptrdiff_t>(o0), soc, true,
                       path);
        }
      }
    }
  }
}

void spatialConvolutionDirect(BufferPool* pool, std::uint64_t input_channels,
                              std::uint64_t output_channels, const Tensor& input,
                              std::int64_t rows_padding, std::int64_t cols_padding,
                              std::uint64_t kernel_rows, std::uint64_t kernel_cols,
                              std::int64_t d_row, std::int64_t d_col, const float* kernel_buffer,
                              const std::vector<float>& bias, Tensor& output, ConvVecPath path,
                              const float* packed_kernels) {
  NYX_ASSERT(d_row > 0, 0x00000000);
  NYX_ASSERT(d_col > 0, 0x00000000);
  NYX_ASSERT(input.size().total() > 0, 0x00000000);
  NYX_ASSERT(bias.size() > 0, 0x00000000);
  NYX_ASSERT(input.size().channels == input_channels, 0x00000000);
  const std::int64_t input_rows = static_cast<std::int64_t>(input.size().rows);
  const std::int64_t input_cols = static_cast<std::int64_t>(input.size().cols);
  NYX_ASSERT_T(input_rows + 2 * rows_padding >= static_cast<std::int64_t>(kernel_rows),
               "input_rows + 2 * rows_padding >= kernel_rows", 0x00000000);
  NYX_ASSERT_T(input_cols + 2 * cols_padding >= static_cast<std::int64_t>(kernel_cols),
               "input_cols + 2 * cols_padding >= kernel_cols", 0x00000000);
  NYX_ASSERT(bias.size() == output_channels, 0x00000000);

  DirectConvGeometry g;
  g.input_channels = input_channels;
  g.output_channels = output_channels;
  g.input_rows = input.size().rows;
  g.input_cols = input.size().cols;
  g.rows_padding = rows_padding;
  g.cols_padding = cols_padding;
  g.kernel_rows = kernel_rows;
  g.kernel_cols = kernel_cols;
  g.d_row = d_row;
  g.d_col = d_col;
  g.output_rows = static_cast<std::uint64_t>(
      (input_rows + 2 * rows_padding - static_cast<std::int64_t>(kernel_rows)) / d_row + 1);
  g.output_cols = static_cast<std::uint64_t>(
      (input_cols + 2 * cols_padding - static_cast<std::int64_t>(kernel_cols)) / d_col + 1);
  allocateAlignedFloats(output, Size(output_channels, g.output_rows, g.output_cols), pool);

  NYX_ASSERT_T(std::size_t(input.data()) % 32 == 0, "size_t(input.ptr()) % 32 == 0", 0x00000000);
  NYX_ASSERT_T(std::size_t(output.data()) % 32 == 0, "size_t(output.ptr()) % 32 == 0",
               0x00000000);
  NYX_ASSERT(size_t(kernel_buffer) % 32 == 0, 0x00000000);
  NYX_ASSERT(output_channels % 4 == 0, 0x00000000);
  NYX_ASSERT((input_channels == 1) || (input_channels % 4 == 0), 0x00000000);
  NYX_ASSERT((input_channels == 1) || (input_channels % 8 == 0), 0x00000000);
  NYX_ASSERT(output_channels % 8 == 0, 0x00000000);

  convolutionDirectRaw(g, input.data(), kernel_buffer, bias.data(), output.data(), path,
                       packed_kernels);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
