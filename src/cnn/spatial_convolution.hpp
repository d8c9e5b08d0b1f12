#pragma once
// The engine's 2-D convolution layer. At load it checks its record, puts the
// kernel weights into the compute kernels' order and chooses once between the
// Winograd strategy (MFAConvolution) and the direct kernel.

#include <cstdint>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/convolution_strategy.hpp"
#include "cnn/mfa_convolution.hpp"
#include "cnn/module.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace meat_simd128 {

class SpatialConvolution : public Module {
 public:
  // Reads the record after its tag. single_padding: the record carries one
  // padding for rows and cols.
  SpatialConvolution(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings,
                     bool single_padding);
  ~SpatialConvolution() override;

  std::uint64_t input_channels() const { return _input_channels; }
  std::uint64_t output_channels() const { return _output_channels; }
  std::int64_t pad_rows() const { return _pad_rows; }
  std::int64_t pad_cols() const { return _pad_cols; }
  std::uint64_t kernel_rows() const { return _kernel_rows; }
  std::uint64_t kernel_cols() const { return _kernel_cols; }
  std::int64_t d_row() const { return _d_row; }
  std::int64_t d_col() const { return _d_col; }
  // Empty once the Winograd strategy is built.
  const Tensor& kernels_buffer() const { return _kernels_buffer; }
  const std::vector<float>& kernels_bias() const { return _kernels_bias; }
  // Empty when the direct kernel is used.
  // The forward followed by the ReLU on the output, that ReLU run on each
  // band of Winograd rows while the band is in the cache: what this layer
  // and a ReLU after it give.
  void forwardWithRelu(const Tensor& input, Tensor& output, BufferPool* pool);
  const cv::Ptr<MFAConvolution>& mfa() const { return _mfa; }

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;

 private:
  std::uint64_t _input_channels = 0;
  std::uint64_t _output_channels = 0;
  std::int64_t _pad_rows = 0;
  std::int64_t _pad_cols = 0;
  std::uint64_t _kernel_rows = 0;
  std::uint64_t _kernel_cols = 0;
  std::int64_t _d_row = 0;
  std::int64_t _d_col = 0;
  Tensor _kernels_buffer;
  std::vector<float> _kernels_bias;
  cv::Ptr<MFAConvolution> _mfa;
  // _kernels_buffer packed for the direct kernel's vector path, when it uses
  // packed weights (empty otherwise).
  LineAlignedFloats _packed_kernels;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
