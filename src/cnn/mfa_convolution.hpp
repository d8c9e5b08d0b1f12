#pragma once
// The fast strategy of the convolution layer: Winograd's minimal filtering
// algorithm F(m x m, k x k) for square inputs, 3 x 3 or 5 x 5 kernels,
// stride 1, equal zero padding on every side, and input and output channel
// counts that are multiples of 8. Kernels are transformed once, at
// construction; every forward transforms the input tiles, multiplies in the
// transform domain and transforms back, adding the bias.

#include <cstdint>
#include <vector>

#include "cnn/conv_vec_kernels.hpp"
#include "cnn/mfa_tile_transforms.hpp"
#include "cnn/tensor.hpp"

namespace nyx {
namespace cnn {

struct BufferPool;

namespace meat_simd128 {

class MFAConvolution {
 public:
  // Input channel counts up to which the forward reads the input from its
  // zero-bordered frame (mfaFrameInput); wider inputs are read in place.
  static constexpr std::int32_t kFramedChannels = 32;

  // m: output tile side; input_size and output_size: the layer's sizes;
  // padding: zero padding on each side; kernels_buffer: (ic * oc, k, k) in
  // the order [kernel row][kernel col][output channel][input channel]; bias:
  // oc values (copied). Supported (m, k): (2,3), (4,3), (6,3), (2,5), (4,5).
  MFAConvolution(int m, const Size& input_size, const Size& output_size, std::int64_t padding,
                 const Tensor& kernels_buffer, const std::vector<float>& bias,
                 ConvVecPath path = nativeConvVecPath());

  // input: (ic, n, n); output is (re)created through pool as (oc, out n, out n).
  // relu: every output value then goes through the layers' ReLU, band by
  // band while the band is still in the cache (the values of a ReLU run on
  // the whole output afterwards).
  void forward(BufferPool* pool, const Tensor& input, Tensor& output, bool relu = false) const;

  // The transforms of one configuration (k, m, t = m + k - 1).
  // kernel (ic, k, k) -> tkernel (ic, t, t) = G g G^T.
  template <int k__, int out_tile_size__, int in_tile_size__>
  void transformKernel(const Tensor& kernel, Tensor& tkernel) const;
  // data (n, input n, input n) -> tinput (n, tn, tn), created through pool.
  template <int k__, int out_tile_size__, int in_tile_size__>
  void transformInput(BufferPool* pool, const Tensor& data, Tensor& tinput) const;
  // tdata (oc, tn, tn) -> output (oc, output n, output n), created through
  // pool, starting from the bias.
  template <int k__, int out_tile_size__, int in_tile_size__>
  void transformOutput(BufferPool* pool, const Tensor& tdata, Tensor& output) const;

  std::int32_t input_channels() const { return _input_channels; }
  std::int32_t output_channels() const { return _output_channels; }
  std::int32_t input_n() const { return _input_n; }
  std::int32_t output_n() const { return _output_n; }
  std::int32_t padding() const { return _padding; }
  std::int32_t k() const { return _k; }
  std::int32_t out_tile_size() const { return _out_tile_size; }
  std::int32_t in_tile_size() const { return _in_tile_size; }
  std::int32_t tiles_n() const { return _tiles_n; }
  std::int32_t tn() const { return _tn; }
  const std::vector<Tensor>& tkernels() const { return _tkernels; }

 private:
  using KernelTransform = void (MFAConvolution::*)(const Tensor&, Tensor&) const;
  using InputTransform = void (MFAConvolution::*)(BufferPool*, const Tensor&, Tensor&) const;
  using OutputTransform = void (MFAConvolution::*)(BufferPool*, const Tensor&, Tensor&) const;

  template <int k__, int out_tile_size__, int in_tile_size__>
  void checkConfiguration() const;
  // The input and output transforms of the tiles of tile rows
  // [row_begin, row_end), into prepared tensors.
  template <int k__, int out_tile_size__, int in_tile_size__>
  void transformInputRows(const Tensor& data, Tensor& tinput, int row_begin, int row_end) const;
  template <int k__, int out_tile_size__, int in_tile_size__>
  void transformOutputRows(const Tensor& tdata, Tensor& output, int row_begin, int row_end) const;

  std::int32_t _input_channels = 0;
  std::int32_t _output_channels = 0;
  std::int32_t _input_n = 0;
  std::int32_t _output_n = 0;
  std::int32_t _padding = 0;
  std::int32_t _k = 0;
  std::int32_t _out_tile_size = 0;
  std::int32_t _in_tile_size = 0;
  std::int32_t _tiles_n = 0;
  std::int32_t _tn = 0;
  std::vector<Tensor> _tkernels;
  std::vector<float> _kernels_bias;
  // _tkernels packed for the transform-domain product (output channels
  // innermost).
  LineAlignedFloats _packed_tkernels;
  // The input transform's terms, for the input read from its frame.
  MfaFrameTerms _frame_terms;
  KernelTransform _kernel_transform = nullptr;
  InputTransform _input_transform = nullptr;
  OutputTransform _output_transform = nullptr;
  ConvVecPath _path;
};

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
