#include "cnn/conv_direct_kernel.hpp"

#include <algorithm>

#include "cnn/buffer_pool.hpp"
#include "cnn/tensor.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

namespace {

// Collects the pixels of one kernel position into groups of four and hands
// each full group (and the last, partial one) to the vector building blocks.
class PixelGrouper {
 public:
  PixelGrouper(std::size_t ic, std::size_t oc, const float* wblock,
               const std::vector<const float*>& wrows, const float* packed, ConvVecPath path)
      : _ic(ic), _oc(oc), _wblock(wblock), _wrows(wrows), _packed(packed), _path(path) {}

  void add(const float* in, float* out) {
    _in[_count] = in;
    _out[_count] = out;
    if (++_count == 4) flush();
  }

  void flush() {
    if (_count == 0) return;
    if (_ic == 1)
      broadcastGroup(_in, _count, _wblock, _oc, _out, _path);
    else if (_packed)
      dotGroupPacked(_ic, _in, _count, _packed, _oc, _out, true, _path);
    else
      dotGroup(_ic, _in, _count, _wrows.data(), _oc, _out, true, _path);
    _count = 0;
  }

 private:
  std::size_t _ic, _oc;
  const float* _wblock;
  const std::vector<const float*>& _wrows;
  const float* _packed;
  ConvVecPath _path;
  const float* _in[4] = {nullptr, nullptr, nullptr, nullptr};
  float* _out[4] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t _count = 0;
};

}  // namespace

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

bool packedConvolutionKernelsUsed(std::uint64_t input_channels, ConvVecPath path) {
  return input_channels > 1 && packedDotIsNative(path);
}

namespace {

// The weights of kernel row i as oc rows of kc * ic floats (the kc kernel
// positions of the row one after another), as the row's dot products read
// them: [kernel row][output channel][kernel col][input channel].
std::vector<float> kernelRowWeights(const float* kernel_buffer, std::size_t kernel_rows,
                                    std::size_t kernel_cols, std::size_t ic, std::size_t oc) {
  std::vector<float> rows(kernel_rows * kernel_cols * oc * ic);
  float* dst = rows.data();
  for (std::size_t i = 0; i < kernel_rows; ++i)
    for (std::size_t o = 0; o < oc; ++o)
      for (std::size_t j = 0; j < kernel_cols; ++j) {
        const float* src = kernel_buffer + ((i * kernel_cols + j) * oc + o) * ic;
        dst = std::copy(src, src + ic, dst);
      }
  return rows;
}

}  // namespace

void packConvolutionKernels(const float* kernel_buffer, std::size_t kernel_rows,
                            std::size_t kernel_cols, std::size_t ic, std::size_t oc,
                            float* packed) {
  const std::vector<float> rows = kernelRowWeights(kernel_buffer, kernel_rows, kernel_cols, ic, oc);
  const std::size_t row_ic = kernel_cols * ic;
  for (std::size_t i = 0; i < kernel_rows; ++i)
    packWeightRows(rows.data() + i * oc * row_ic, row_ic, oc, packed + i * oc * row_ic);
}

void convolutionDirectRaw(const DirectConvGeometry& g, const float* input,
                          const float* kernel_buffer, const float* bias, float* output,
                          ConvVecPath path, const float* packed_kernels) {
  const std::size_t ic = g.input_channels, oc = g.output_channels;
  const std::size_t kc = g.kernel_cols;
  const std::int64_t in_rows = static_cast<std::int64_t>(g.input_rows);
  const std::int64_t in_cols = static_cast<std::int64_t>(g.input_cols);
  const std::int64_t out_rows = static_cast<std::int64_t>(g.output_rows);
  const std::int64_t out_cols = static_cast<std::int64_t>(g.output_cols);

  // Every output pixel starts from the bias.
  for (std::int64_t p = 0; p < out_rows * out_cols; ++p)
    std::copy(bias, bias + oc, output + static_cast<std::size_t>(p) * oc);

  // With several input channels, an output pixel whose window row lies wholly
  // inside the input takes that kernel row as one dot product of kc * ic
  // values (the row's input pixels are adjacent); the other pixels take each
  // kernel position that reaches the input as a dot product of its own.
  // Where the packed dot products have a vector path of their own, the row
  // products take the row weights packed (the same values): given, or packed
  // here; otherwise they read the row weights unpacked.
  const bool whole_rows = ic > 1;
  const bool use_packed = whole_rows && packedDotIsNative(path);
  std::vector<float> own_rows;
  if (whole_rows && !(use_packed && packed_kernels)) {
    own_rows = kernelRowWeights(kernel_buffer, g.kernel_rows, kc, ic, oc);
    if (use_packed) {
      std::vector<float> packed(own_rows.size());
      for (std::size_t i = 0; i < g.kernel_rows; ++i)
        packWeightRows(own_rows.data() + i * oc * kc * ic, kc * ic, oc,
                       packed.data() + i * oc * kc * ic);
      own_rows.swap(packed);
      packed_kernels = own_rows.data();
    }
  }

  // Output col x reads input cols x * d_col - cols_padding + j, j < kc; all of
  // them lie inside the input for x in [xa, xb).
  std::int64_t xa = 0, xb = 0;
  if (whole_rows) {
    xa = g.cols_padding <= 0 ? 0 : (g.cols_padding + g.d_col - 1) / g.d_col;
    const std::int64_t last = in_cols - static_cast<std::int64_t>(kc) + g.cols_padding;
    xb = last < 0 ? 0 : std::min(out_cols, last / g.d_col + 1);
    if (xb < xa) xb = xa;
  }

  std::vector<const float*> wrows(oc);
  for (std::uint64_t i = 0; i < g.kernel_rows; ++i) {
    if (xa < xb) {
      const std::size_t row_ic = kc * ic;
      const float* wrow = use_packed ? nullptr : own_rows.data() + i * oc * row_ic;
      for (std::size_t o = 0; o < oc; ++o) wrows[o] = use_packed ? nullptr : wrow + o * row_ic;
      // Thirty-two output channels at a time, so that their row weights stay in
      // the first-level cache across the pixels.
      for (std::size_t o0 = 0; o0 < oc; o0 += 32) {
        const std::size_t ocb = std::min<std::size_t>(32, oc - o0);
        const std::vector<const float*> wsub(wrows.begin() + o0, wrows.begin() + o0 + ocb);
        const float* packed = use_packed ? packed_kernels + (i * oc + o0) * row_ic : nullptr;
        PixelGrouper group(row_ic, ocb, nullptr, wsub, packed, path);
        for (std::int64_t y = 0; y < out_rows; ++y) {
          const std::int64_t iy = y * g.d_row + static_cast<std::int64_t>(i) - g.rows_padding;
          if (iy < 0 || iy >= in_rows) continue;
          const float* in_row = input + static_cast<std::size_t>(iy * in_cols) * ic;
          float* out_row = output + static_cast<std::size_t>(y * out_cols) * oc + o0;
          for (std::int64_t x = xa; x < xb; ++x)
            group.add(in_row + static_cast<std::size_t>(x * g.d_col - g.cols_padding) * ic,
                      out_row + static_cast<std::size_t>(x) * oc);
        }
        group.flush();
      }
    }

    for (std::uint64_t j = 0; j < kc; ++j) {
      const float* wblock = kernel_buffer + (i * kc + j) * oc * ic;
      for (std::size_t o = 0; o < oc; ++o) wrows[o] = wblock + o * ic;
      PixelGrouper group(ic, oc, wblock, wrows, nullptr, path);

      // Output col x reads input col x * d_col + j - cols_padding; the valid
      // x form one range [x0, x1), less [xa, xb) taken by the row products.
      const std::int64_t lo = g.cols_padding - static_cast<std::int64_t>(j);
      const std::int64_t hi = in_cols - 1 + lo;
      if (hi < 0) continue;
      const std::int64_t x0 = lo <= 0 ? 0 : (lo + g.d_col - 1) / g.d_col;
      const std::int64_t x1 = std::min(out_cols, hi / g.d_col + 1);
      if (x0 >= x1) continue;

      for (std::int64_t y = 0; y < out_rows; ++y) {
        const std::int64_t iy = y * g.d_row + static_cast<std::int64_t>(i) - g.rows_padding;
        if (iy < 0 || iy >= in_rows) continue;
        const float* in_row = input + static_cast<std::size_t>(iy * in_cols) * ic;
        float* out_row = output + static_cast<std::size_t>(y * out_cols) * oc;
        for (std::int64_t x = x0; x < x1; ++x) {
          if (x >= xa && x < xb) {
            x = xb - 1;
            continue;
          }
          const std::int64_t ix = x * g.d_col - lo;
          group.add(in_row + static_cast<std::size_t>(ix) * ic,
                    out_row + static_cast<std::size_t>(x) * oc);
        }
      }
      group.flush();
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
