/*
 * Provides max and average pooling, both as free functions and as two layers loaded from records.
 * The free functions and SpatialMaxPooling's fused ReLU variant all go through runPooling.
 * runPooling checks the geometry, fills a PoolGeometry, sizes the output (from the pool when
 * given) and calls the chosen vector kernel. SpatialPoolingBase reads the shared record fields and
 * checks the declared output size against the same window arithmetic, and the layers' forwards
 * pass those fields to runPooling unchanged.
 */
#include "cnn/spatial_pooling.hpp"

#include "cnn/vector_kernels.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

using utils::binaryio::loadIntBin;

namespace {

using KernelFn = void (*)(const float*, const vector_kernels::PoolGeometry&, float*);

// All three pooling entry points meet here and differ only in the kernel pointer, so every check
// and the output sizing are shared.
void runPooling(KernelFn kernel, BufferPool* pool, const Tensor& input, std::int64_t pad_rows,
                std::int64_t pad_cols, std::int64_t kernel_rows, std::int64_t kernel_cols,
                std::int64_t d_row, std::int64_t d_col, Tensor& output) {
  // Empty input is refused before any geometry is computed.
  NYX_ASSERT(input.size().total() > 0, 0x00000000);
  NYX_ASSERT(kernel_rows > 0, 0x00000000);
  NYX_ASSERT(kernel_cols > 0, 0x00000000);
  NYX_ASSERT(d_row > 0, 0x00000000);
  NYX_ASSERT(d_col > 0, 0x00000000);
  // Paddings are never negative (refused at load); checked again for direct callers.
  NYX_ASSERT(pad_rows >= 0 && pad_cols >= 0, 0x00000000);
  const std::uint64_t input_rows = input.size().rows;
  const std::uint64_t input_cols = input.size().cols;
  // Padding is not counted here, unlike in the convolution check: the window must fit inside the
  // unpadded input. This also keeps the unsigned numerators below from wrapping.
  NYX_ASSERT_T(input_rows >= static_cast<std::uint64_t>(kernel_rows), "input_rows >= kernel_rows", 0x00000000);
  NYX_ASSERT_T(input_cols >= static_cast<std::uint64_t>(kernel_cols), "input_cols >= kernel_cols", 0x00000000);
  const std::uint64_t channels = input.size().channels;

  vector_kernels::PoolGeometry g;
  g.channels = channels;
  g.rows = input_rows;
  g.cols = input_cols;
  g.pad_rows = static_cast<std::ptrdiff_t>(pad_rows);
  g.pad_cols = static_cast<std::ptrdiff_t>(pad_cols);
  g.kernel_rows = static_cast<std::size_t>(kernel_rows);
  g.kernel_cols = static_cast<std::size_t>(kernel_cols);
  g.d_row = static_cast<std::size_t>(d_row);
  g.d_col = static_cast<std::size_t>(d_col);
  g.out_rows = (input_rows + 2 * static_cast<std::uint64_t>(pad_rows) - g.kernel_rows) / g.d_row + 1;
  // Example: 7 columns, padding 1, kernel 3 and stride 2 give (7 + 2 - 3) / 2 + 1 = 4 output
  // columns.
  g.out_cols = (input_cols + 2 * static_cast<std::uint64_t>(pad_cols) - g.kernel_cols) / g.d_col + 1;

  // With a pool, output ends up with storage of exactly the output's element count; without one,
  // existing storage that is large enough is reused (see allocateAlignedFloats).
  allocateAlignedFloats(output, Size(channels, g.out_rows, g.out_cols), pool);
  // Channel counts from 1 to 3 and any multiple of 4 are accepted; 6, for example, is refused.
  NYX_ASSERT_T((channels < 4) || (channels % 4 == 0), "(channels < 4) || (channels % 4 == 0)", 0x00000000);
  // The kernel reads input and writes output through raw pointers, taking all its bounds from g.
  kernel(input.data(), g, output.data());
}

}  // namespace

void spatialMaxPooling(BufferPool* pool, const Tensor& input, std::int64_t pad_rows, std::int64_t pad_cols,
                       std::int64_t kernel_rows, std::int64_t kernel_cols, std::int64_t d_row,
                       std::int64_t d_col, Tensor& output) {
  runPooling(vector_kernels::kernels().max_pool, pool, input, pad_rows, pad_cols, kernel_rows,
             kernel_cols, d_row, d_col, output);
}

void spatialAveragePooling(BufferPool* pool, const Tensor& input, std::int64_t pad_rows,
                           std::int64_t pad_cols, std::int64_t kernel_rows, std::int64_t kernel_cols,
                           std::int64_t d_row, std::int64_t d_col, Tensor& output) {
  runPooling(vector_kernels::kernels().average_pool, pool, input, pad_rows, pad_cols, kernel_rows,
             kernel_cols, d_row, d_col, output);
}

// Record field order: sizes, then pad rows and pad cols (padded records only), then kernel rows,
// kernel cols, row stride and column stride.
SpatialPoolingBase::SpatialPoolingBase(utils::binaryio::bifstream& stream, bool padded) {
  loadSizes(stream);
  // Pooling keeps the channel count, so the record's input and output channels must agree.
  NYX_ASSERT(input_size().channels == output_size().channels, 0x00000000);
  // An unpadded record leaves both paddings at their default of 0.
  if (padded) {
    _pad_rows = loadIntBin(stream);
    _pad_cols = loadIntBin(stream);
  }
  _kernel_rows = loadIntBin(stream);
  _kernel_cols = loadIntBin(stream);
  _d_row = loadIntBin(stream);
  _d_col = loadIntBin(stream);
  // A bad record fails here at load instead of at the first forward; runPooling repeats these
  // checks for direct callers.
  NYX_ASSERT(_kernel_rows > 0, 0x00000000);
  NYX_ASSERT(_kernel_cols > 0, 0x00000000);
  NYX_ASSERT(_d_row > 0, 0x00000000);
  NYX_ASSERT(_d_col > 0, 0x00000000);
  NYX_ASSERT(_pad_rows >= 0, 0x00000000);
  NYX_ASSERT(_pad_cols >= 0, 0x00000000);
  // The window geometry against the record's own sizes, so that a forward
  // never sizes its output from fields the declared output does not match.
  const std::uint64_t input_rows = input_size().rows;
  const std::uint64_t input_cols = input_size().cols;
  NYX_ASSERT_T(input_rows >= static_cast<std::uint64_t>(_kernel_rows), "input_rows >= kernel_rows", 0x00000000);
  NYX_ASSERT_T(input_cols >= static_cast<std::uint64_t>(_kernel_cols), "input_cols >= kernel_cols", 0x00000000);
  // Every field is at most 2^31 - 1, so none of this wraps.
  const std::uint64_t output_rows =
      (input_rows + 2 * static_cast<std::uint64_t>(_pad_rows) - static_cast<std::uint64_t>(_kernel_rows)) /
          static_cast<std::uint64_t>(_d_row) + 1;
  const std::uint64_t output_cols =
      (input_cols + 2 * static_cast<std::uint64_t>(_pad_cols) - static_cast<std::uint64_t>(_kernel_cols)) /
          static_cast<std::uint64_t>(_d_col) + 1;
  // This is the same formula runPooling uses, so a forward on an input of the declared size
  // produces exactly output_size().
  NYX_ASSERT_T(Size(input_size().channels, output_rows, output_cols) == output_size(),
               "output.size() == _output_size", 0x00000000);
}

SpatialMaxPooling::SpatialMaxPooling(utils::binaryio::bifstream& stream, const utils::InferenceSettings&,
                                     bool padded)
    : SpatialPoolingBase(stream, padded) {}

// The input is not compared with input_size() here; runPooling checks it only against the
// load-time window fields.
void SpatialMaxPooling::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  spatialMaxPooling(pool, input, _pad_rows, _pad_cols, _kernel_rows, _kernel_cols, _d_row, _d_col, output);
}

// max_pool_relu replaces max_pool, so the ReLU's output is never stored. Unlike forward_impl, the
// input must have exactly the declared size.
void SpatialMaxPooling::forwardOfRelu(const Tensor& input, Tensor& output, BufferPool* pool) {
  NYX_ASSERT(input.size() == input_size(), 0x00000000);
  runPooling(vector_kernels::kernels().max_pool_relu, pool, input, _pad_rows, _pad_cols, _kernel_rows,
             _kernel_cols, _d_row, _d_col, output);
  // Holds whenever the input check passed, given the geometry check made at load.
  NYX_ASSERT(output.size() == output_size(), 0x00000000);
}

SpatialAveragePooling::SpatialAveragePooling(utils::binaryio::bifstream& stream,
                                             const utils::InferenceSettings&, bool padded)
    : SpatialPoolingBase(stream, padded) {}

// Follows the same path as max pooling, with the average kernel.
void SpatialAveragePooling::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  spatialAveragePooling(pool, input, _pad_rows, _pad_cols, _kernel_rows, _kernel_cols, _d_row, _d_col,
                        output);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
