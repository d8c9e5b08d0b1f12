/*
 * Loads a 2-D convolution layer from its record and runs it. The constructor reads sizes,
 * paddings, strides, the kernel tensor and the bias. It checks that the declared output size
 * matches the window arithmetic, reorders the kernels and then picks a strategy once. A positive
 * tile size from chooseMfaTileSize builds an MFAConvolution and releases the kernel buffer;
 * otherwise the buffer stays for spatialConvolutionDirect, possibly with a packed copy. Both
 * record tags reach the same reader through two registrations.
 */
#include "cnn/spatial_convolution.hpp"

#include <algorithm>

#include "cnn/conv_direct_kernel.hpp"
#include "cnn/mini_hash.hpp"
#include "cnn/network_labels.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/vector_kernels.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

SpatialConvolution::SpatialConvolution(utils::binaryio::bifstream& stream,
                                       const utils::InferenceSettings& settings,
                                       bool single_padding) {
  using utils::binaryio::loadIntBin;
  loadSizes(stream);
  _input_channels = _input_size.channels;
  _output_channels = _output_size.channels;
  _pad_rows = loadIntBin(stream);
  // A single-padding record holds one padding field, so the row padding is reused and no second
  // field is read.
  _pad_cols = single_padding ? _pad_rows : std::int64_t(loadIntBin(stream));
  _d_row = loadIntBin(stream);
  // _d_row and _d_col serve as the strides in the output-size formula below.
  _d_col = loadIntBin(stream);

  std::vector<std::uint64_t> kernels_sizes;
  std::vector<float> kernels;
  // The kernel tensor precedes the bias in the record; each reader also returns a checksum that is
  // folded into _mini_hash further down.
  const std::int32_t kernels_checksum = readTorchTensor(stream, kernels_sizes, kernels);
  std::vector<std::uint64_t> bias_sizes;
  const std::int32_t bias_checksum = readTorchTensor(stream, bias_sizes, _kernels_bias);

  NYX_ASSERT(_d_row > 0, 0x00000000);
  NYX_ASSERT(_d_col > 0, 0x00000000);
  // Zero padding only: a negative padding would crop the input, which
  // neither strategy is meant to do.
  NYX_ASSERT(_pad_rows >= 0, 0x00000000);
  NYX_ASSERT(_pad_cols >= 0, 0x00000000);
  // Kernels are laid out as (output channels, input channels, kernel rows, kernel cols); the
  // kernel extent is taken from the last two dimensions.
  NYX_ASSERT(kernels_sizes.size() == 4, 0x00000000);
  NYX_ASSERT(kernels_sizes[0] == _output_channels, 0x00000000);
  NYX_ASSERT(kernels_sizes[1] == _input_channels, 0x00000000);
  _kernel_rows = kernels_sizes[2];
  _kernel_cols = kernels_sizes[3];
  NYX_ASSERT(bias_sizes.size() == 1, 0x00000000);
  NYX_ASSERT(bias_sizes[0] == _output_channels, 0x00000000);
  // The window geometry against the record's own sizes, before anything is
  // sized from it. Every field is at most 2^31 - 1, so none of this wraps.
  const std::int64_t input_rows = static_cast<std::int64_t>(_input_size.rows);
  const std::int64_t input_cols = static_cast<std::int64_t>(_input_size.cols);
  const std::int64_t rows_padding = _pad_rows;
  const std::int64_t cols_padding = _pad_cols;
  // A window larger than the padded input would make the numerators below negative, so such a
  // record is refused here.
  NYX_ASSERT_T(input_rows + 2 * rows_padding >= static_cast<std::int64_t>(_kernel_rows),
               "input_rows + 2 * rows_padding >= kernel_rows", 0x00000000);
  NYX_ASSERT_T(input_cols + 2 * cols_padding >= static_cast<std::int64_t>(_kernel_cols),
               "input_cols + 2 * cols_padding >= kernel_cols", 0x00000000);
  // Example: 32 input rows, padding 1, 3 kernel rows and stride 2 give (32 + 2 - 3) / 2 + 1 = 16
  // rows; the integer division drops a partial last window.
  const std::uint64_t output_rows = static_cast<std::uint64_t>(
      (input_rows + 2 * rows_padding - static_cast<std::int64_t>(_kernel_rows)) / _d_row + 1);
  const std::uint64_t output_cols = static_cast<std::uint64_t>(
      (input_cols + 2 * cols_padding - static_cast<std::int64_t>(_kernel_cols)) / _d_col + 1);
  // A record whose declared output size disagrees with this arithmetic fails at load rather than
  // during a forward.
  NYX_ASSERT_T(Size(_output_channels, output_rows, output_cols) == _output_size,
               "output.size() == _output_size", 0x00000000);

  _mini_hash = mini_hash::fold(_mini_hash, kernels_checksum, utils::integrity::kMiniHashConvolution);
  _mini_hash = mini_hash::fold(_mini_hash, bias_checksum, utils::integrity::kMiniHashConvolution);

  // The buffer is shaped (input channels * output channels, kernel rows, kernel cols); the assert
  // below requires the reordered vector to have exactly that total.
  kernels = reorderConvolutionKernels(kernels, _output_channels, _input_channels, _kernel_rows,
                                      _kernel_cols);
  const Size _kernels_buffer_size(_input_channels * _output_channels, _kernel_rows, _kernel_cols);
  allocateAlignedFloats(_kernels_buffer, _kernels_buffer_size, nullptr);
  NYX_ASSERT(kernels.size() == _kernels_buffer_size.total(), 0x00000000);
  std::copy(kernels.begin(), kernels.end(), _kernels_buffer.data());

  // A result above 0 is used as the Winograd tile size, and any other value selects the direct
  // kernel; settings.mfa_enabled is one of its inputs.
  const int m = chooseMfaTileSize(settings.mfa_enabled, _d_row, _d_col, _pad_rows, _pad_cols,
                                  _input_channels, _kernel_rows, _kernel_cols, _input_size,
                                  _output_size);
  if (m > 0) {
    _mfa = cv::makePtr<MFAConvolution>(m, _input_size, _output_size, _pad_rows, _kernels_buffer,
                                       _kernels_bias);
    // MFAConvolution has already been given the buffer, which is then emptied, so kernels_buffer()
    // is empty on this path.
    _kernels_buffer = Tensor();
  } else if (packedConvolutionKernelsUsed(_input_channels, nativeConvVecPath()) &&
             _input_channels % 4 == 0 && _output_channels % 4 == 0) {
    // The direct kernel's packed weights, made once instead of at every forward.
    _packed_kernels.resize(_kernels_buffer_size.total());
    // Packing happens only when the direct path would use packed weights and both channel counts
    // are multiples of 4. Otherwise _packed_kernels stays empty and forward_impl passes nullptr in
    // its place.
    packConvolutionKernels(_kernels_buffer.data(), _kernel_rows, _kernel_cols, _input_channels,
                           _output_channels, _packed_kernels.data());
  }
}

SpatialConvolution::~SpatialConvolution() = default;

// Only the input channel count is checked here; sizing the output is left to the chosen strategy.
void SpatialConvolution::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  NYX_ASSERT(input.size().channels == _input_channels, 0x00000000);
  if (_mfa) {
    _mfa->forward(pool, input, output);
    return;
  }
  spatialConvolutionDirect(pool, _input_channels, _output_channels, input, _pad_rows, _pad_cols,
                           _kernel_rows, _kernel_cols, _d_row, _d_col, _kernels_buffer.data(),
                           _kernels_bias, output, nativeConvVecPath(),
                           _packed_kernels.empty() ? nullptr : _packed_kernels.data());
}

// On the Winograd path, true asks the strategy's forward to apply the ReLU. The direct path runs
// the full convolution and then the vector ReLU over every output element. Unlike forward_impl,
// this requires the whole input size to equal input_size() and checks the output size afterwards.
void SpatialConvolution::forwardWithRelu(const Tensor& input, Tensor& output, BufferPool* pool) {
  NYX_ASSERT(input.size() == input_size(), 0x00000000);
  if (_mfa) {
    _mfa->forward(pool, input, output, true);
  } else {
    forward_impl(input, output, pool);
    vector_kernels::kernels().relu(output.data(), output.size().total());
  }
  NYX_ASSERT(output.size() == output_size(), 0x00000000);
}

namespace {

// Serves both tags; only spatial_convolution_one_pad records carry a single padding field.
cv::Ptr<Module> readSpatialConvolution(utils::binaryio::bifstream& stream,
                                       const utils::InferenceSettings& settings,
                                       std::int32_t tag) {
  return cv::Ptr<Module>(
      new SpatialConvolution(stream, settings, tag == labels::spatial_convolution_one_pad));
}

// These objects are built during static initialization and tie each tag to readSpatialConvolution.
const ModuleReaderRegistration separate_padding_registration(labels::spatial_convolution,
                                                             &readSpatialConvolution);
const ModuleReaderRegistration single_padding_registration(labels::spatial_convolution_one_pad,
                                                           &readSpatialConvolution);

}  // namespace

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
