#include "cnn/mfa_convolution.hpp"

#include <algorithm>

#include "cnn/buffer_pool.hpp"
#include "cnn/mfa_tile_transforms.hpp"
#include "cnn/vector_kernels.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {

namespace {

MfaGeometry geometryOf(const MFAConvolution& c) {
  MfaGeometry g;
  g.input_channels = c.input_channels();
  g.output_channels = c.output_channels();
  g.input_n = c.input_n();
  g.output_n = c.output_n();
  g.padding = c.padding();
  g.k = c.k();
  g.m = c.out_tile_size();
  g.t = c.in_tile_size();
  g.tiles_n = c.tiles_n();
  g.tn = c.tn();
  return g;
}

}  // namespace

MFAConvolution::MFAConvolution(int m, const Size& input_size, const Size& output_size,
                               std::int64_t padding, const Tensor& kernels_buffer,
                               const std::vector<float>& bias, ConvVecPath path)
    : _path(path) {
  _input_channels = static_cast<std::int32_t>(input_size.channels);
  _output_channels = static_cast<std::int32_t>(output_size.channels);
  _input_n = static_cast<std::int32_t>(input_size.rows);
  _output_n = static_cast<std::int32_t>(output_size.rows);
  _padding = static_cast<std::int32_t>(padding);
  _k = static_cast<std::int32_t>(kernels_buffer.size().rows);
  _out_tile_size = m;
  _in_tile_size = m + _k - 1;
  // A tile side that is not positive is refused below with the unsupported
  // key; no tile count is derived from it.
  if (m > 0 && _output_n > 0) {
    _tiles_n = static_cast<std::int32_t>((std::int64_t(_output_n) + m - 1) / m);
    _tn = static_cast<std::int32_t>(std::int64_t(_in_tile_size) * _tiles_n);
  }
  _kernels_bias = bias;

  NYX_ASSERT(_input_channels > 0, 0x00000000);
  NYX_ASSERT(_output_channels > 0, 0x00000000);
  NYX_ASSERT(_input_n > 0, 0x00000000);
  NYX_ASSERT(_output_n > 0, 0x00000000);
  NYX_ASSERT(_k > 0, 0x00000000);
  NYX_ASSERT(_input_channels % 8 == 0, 0x00000000);
  NYX_ASSERT(_output_channels % 8 == 0, 0x00000000);
  NYX_ASSERT(_padding >= 0, 0x00000000);
  NYX_ASSERT(input_size.rows == (size_t) _input_n, 0x00000000);
  NYX_ASSERT(input_size.cols == (size_t) _input_n, 0x00000000);
  NYX_ASSERT(output_size.cols == (size_t) _output_n, 0x00000000);
  NYX_ASSERT(output_size.rows == (size_t) _output_n, 0x00000000);
  NYX_ASSERT(kernels_buffer.size().rows == (size_t) _k, 0x00000000);
  NYX_ASSERT(kernels_buffer.size().cols == (size_t) _k, 0x00000000);
  NYX_ASSERT_T(kernels_buffer.size().channels ==
                   static_cast<std::uint64_t>(_input_channels) *
                       static_cast<std::uint64_t>(_output_channels),
               "kernels_buffer.size().channels == (size_t) _input_channels * _output_channels",
               0x00000000);
  NYX_ASSERT(_kernels_bias.size() == (size_t) _output_channels, 0x00000000);
  NYX_ASSERT_T(std::int64_t(_output_n) ==
                   (std::int64_t(_input_n) + 2 * std::int64_t(_padding) - _k) / 1 + 1,
               "_output_n == (_input_n + 2 * _padding - _k) / 1 + 1", 0x00000000);

  switch (m * 1000 + _k) {
    case 2003:
      _kernel_transform = &MFAConvolution::transformKernel<3, 2, 4>;
      _input_transform = &MFAConvolution::transformInput<3, 2, 4>;
      _output_transform = &MFAConvolution::transformOutput<3, 2, 4>;
      break;
    case 4003:
      _kernel_transform = &MFAConvolution::transformKernel<3, 4, 6>;
      _input_transform = &MFAConvolution::transformInput<3, 4, 6>;
      _output_transform = &MFAConvolution::transformOutput<3, 4, 6>;
      break;
    case 6003:
      _kernel_transform = &MFAConvolution::transformKernel<3, 6, 8>;
      _input_transform = &MFAConvolution::transformInput<3, 6, 8>;
      _output_transform = &MFAConvolution::transformOutput<3, 6, 8>;
      break;
    case 2005:
      _kernel_transform = &MFAConvolution::transformKernel<5, 2, 6>;
      _input_transform = &MFAConvolution::transformInput<5, 2, 6>;
      _output_transform = &MFAConvolution::transformOutput<5, 2, 6>;
      break;
    case 4005:
      _kernel_transform = &MFAConvolution::transformKernel<5, 4, 8>;
      _input_transform = &MFAConvolution::transformInput<5, 4, 8>;
      _output_transform = &MFAConvolution::transformOutput<5, 4, 8>;
      break;
    default:
      throw NYX_ERROR("unsupported MFA params", 0xd8fe01b1);
  }

  const std::uint64_t ic = static_cast<std::uint64_t>(_input_channels);
  const std::uint64_t oc = static_cast<std::uint64_t>(_output_channels);
  const std::uint64_t kk = static_cast<std::uint64_t>(_k) * static_cast<std::uint64_t>(_k);
  Tensor scratch;
  allocateAlignedFloats(scratch, Size(ic, static_cast<std::uint64_t>(_k),
                                      static_cast<std::uint64_t>(_k)),
                        nullptr);
  _tkernels.resize(oc);
  const float* src = kernels_buffer.data();
  float* dst = scratch.data();
  for (std::uint64_t o = 0; o < oc; ++o) {
    for (std::uint64_t p = 0; p < kk; ++p)
      for (std::uint64_t ch = 0; ch < ic; ++ch) dst[p * ic + ch] = src[(p * oc + o) * ic + ch];
    (this->*_kernel_transform)(scratch, _tkernels[o]);
    NYX_ASSERT(_tkernels[o].size().rows == (size_t) _in_tile_size, 0x00000000);
    NYX_ASSERT(_tkernels[o].size().cols == (size_t) _in_tile_size, 0x00000000);
    NYX_ASSERT(_tkernels[o].size().channels == (size_t) _input_channels, 0x00000000);
  }
  {
    std::vector<const float*> tk(oc);
    for (std::uint64_t o = 0; o < oc; ++o) tk[o] = _tkernels[o].data();
    _packed_tkernels = LineAlignedFloats(packProductKernels(tk.data(), ic, oc, _in_tile_size));
  }
  const MfaGeometry g = geometryOf(*this);
  _frame_terms = mfaFrameTerms(*findMfaConfig(m, _k), mfaFrameSide(g), ic);
}

template <int k__, int out_tile_size__, int in_tile_size__>
void MFAConvolution::checkConfiguration() const {
  NYX_ASSERT(_k == k__, 0x00000000);
  NYX_ASSERT(_out_tile_size == out_tile_size__, 0x00000000);
  NYX_ASSERT(_in_tile_size == in_tile_size__, 0x00000000);
}

template <int k__, int out_tile_size__, int in_tile_size__>
void MFAConvolution::transformKernel(const Tensor& kernel, Tensor& tkernel) const {
  checkConfiguration<k__, out_tile_size__, in_tile_size__>();
  NYX_ASSERT(kernel.size().rows == (size_t) _k, 0x00000000);
  NYX_ASSERT(kernel.size().cols == (size_t) _k, 0x00000000);
  const std::uint64_t ic = kernel.size().channels;
  // Keeps tkernel's storage when it is large enough (no pool).
  allocateAlignedFloats(tkernel, Size(ic, in_tile_size__, in_tile_size__), nullptr);
  mfaTransformKernelRaw(*findMfaConfig(out_tile_size__, k__), ic, kernel.data(), tkernel.data(),
                        _path);
}

template <int k__, int out_tile_size__, int in_tile_size__>
void MFAConvolution::transformInput(BufferPool* pool, const Tensor& data, Tensor& tinput) const {
  checkConfiguration<k__, out_tile_size__, in_tile_size__>();
  NYX_ASSERT_T(data.size().rows == std::uint64_t(_input_n), "data.size().rows == _input_n",
               0x00000000);
  // The transform reads input_n columns of every row.
  NYX_ASSERT_T(data.size().cols == std::uint64_t(_input_n), "data.size().cols == _input_n",
               0x00000000);
  const std::uint64_t n = data.size().channels;
  allocateAlignedFloats(tinput, Size(n, static_cast<std::uint64_t>(_tn),
                                     static_cast<std::uint64_t>(_tn)),
                        pool);
  transformInputRows<k__, out_tile_size__, in_tile_size__>(data, tinput, 0, _tiles_n);
}

template <int k__, int out_tile_size__, int in_tile_size__>
void MFAConvolution::transformInputRows(const Tensor& data, Tensor& tinput, int row_begin,
                                        int row_end) const {
  checkConfiguration<k__, out_tile_size__, in_tile_size__>();
  mfaTransformInputRaw(*findMfaConfig(out_tile_size__, k__), geometryOf(*this),
                       data.size().channels, data.data(), tinput.data(), _path, row_begin,
                       row_end);
}

template <int k__, int out_tile_size__, int in_tile_size__>
void MFAConvolution::transformOutput(BufferPool* pool, const Tensor& tdata, Tensor& output) const {
  checkConfiguration<k__, out_tile_size__, in_tile_size__>();
  NYX_ASSERT_T(tdata.size().rows == std::uint64_t(_tn), "tdata.size().rows == _tn", 0x00000000);
  NYX_ASSERT_T(tdata.size().cols == std::uint64_t(_tn), "tdata.size().cols == _tn", 0x00000000);
  // Every output pixel starts from the bias: one value per channel.
  NYX_ASSERT(tdata.size().channels == _kernels_bias.size(), 0x00000000);
  const std::uint64_t n = tdata.size().channels;
  allocateAlignedFloats(output, Size(n, static_cast<std::uint64_t>(_output_n),
                                     static_cast<std::uint64_t>(_output_n)),
                        pool);
  transformOutputRows<k__, out_tile_size__, in_tile_size__>(tdata, output, 0, _tiles_n);
}

template <int k__, int out_tile_size__, int in_tile_size__>
void MFAConvolution::transformOutputRows(const Tensor& tdata, Tensor& output, int row_begin,
                                         int row_end) const {
  checkConfiguration<k__, out_tile_size__, in_tile_size__>();
  mfaTransformOutputRaw(*findMfaConfig(out_tile_size__, k__), geometryOf(*this),
                        tdata.size().channels, tdata.data(), _kernels_bias.data(), output.data(),
                        _path, row_begin, row_end);
}

void MFAConvolution::forward(BufferPool* pool, const Tensor& input, Tensor& output, bool relu) const {
  NYX_ASSERT(input.size().channels == (size_t) _input_channels, 0x00000000);
  NYX_ASSERT(input.size().rows == (size_t) _input_n, 0x00000000);
  NYX_ASSERT(input.size().cols == (size_t) _input_n, 0x00000000);

  // Input transform, product and output transform run band by band of tile
  // rows, through transform-domain buffers that hold one band, so that a
  // band's transformed values are still in the cache when the next step
  // reads them and the buffers stay in the cache from band to band. Each
  // value is computed as in whole passes over whole planes.
  const std::uint64_t tn = static_cast<std::uint64_t>(_tn);
  const std::size_t row_bytes = std::size_t(_tiles_n) * std::size_t(_in_tile_size) *
                                std::size_t(_in_tile_size) *
                                std::size_t(_input_channels + _output_channels) * sizeof(float);
  int band = std::min(_tiles_n, static_cast<int>(std::max<std::size_t>(1, (256u << 10) / row_bytes)));
  // Every band reads all transformed kernels once. When they outgrow the
  // second-level cache (deep layers: 4 x 4 tiles of 512 x 512 channels hold
  // 36 MB), bands of more tile rows read them fewer times: take the band
  // that moves the fewest bytes, counting the transform-domain buffers twice
  // (written, then read back) once a band no longer fits the cache.
  const std::size_t weight_bytes = std::size_t(_in_tile_size) * std::size_t(_in_tile_size) *
                                   std::size_t(_input_channels) * std::size_t(_output_channels) *
                                   sizeof(float);
  if (weight_bytes > (1u << 20)) {
    double best = 0;
    for (int b = 1; b <= _tiles_n; ++b) {
      const double passes = double((_tiles_n + b - 1) / b);
      const double spill = std::size_t(b) * row_bytes > (256u << 10) ? 2.0 * double(_tiles_n) * double(row_bytes) : 0.0;
      const double cost = passes * double(weight_bytes) + spill;
      if (b == 1 || cost < best) {
        best = cost;
        band = b;
      }
    }
  }
  const std::uint64_t band_rows = static_cast<std::uint64_t>(band) * static_cast<std::uint64_t>(_in_tile_size);
  // The two transform-domain buffers hold one tile row more than a band, and
  // the band starts at the first cache-line boundary within that row: the
  // widest vector loads and stores of the steps then never straddle two
  // lines.
  Tensor tinput;
  allocateAlignedFloats(tinput, Size(static_cast<std::uint64_t>(_input_channels), band_rows + 1, tn), pool);
  NYX_ASSERT(tinput.size().channels == (size_t) _input_channels, 0x00000000);
  NYX_ASSERT(tinput.size().cols == (size_t) _tn, 0x00000000);
  // Every position of a band of tdata is stored by the product.
  Tensor tdata;
  allocateAlignedFloats(tdata, Size(static_cast<std::uint64_t>(_output_channels), band_rows + 1, tn), pool);
  float* const tin = lineAligned(tinput.data());
  float* const tdat = lineAligned(tdata.data());
  allocateAlignedFloats(output, Size(static_cast<std::uint64_t>(_output_channels),
                                     static_cast<std::uint64_t>(_output_n),
                                     static_cast<std::uint64_t>(_output_n)),
                        pool);

  // Narrow inputs (few channels, many small tiles) are read from their
  // frame (the input with its zero border), so that the border tiles join
  // the bands' groups; wider ones in place, where copying the frame costs
  // more than the border groups (measured). Either copy starts on a
  // cache-line boundary: an input that does not is read from one on the
  // AVX-512 path, so that the widest vector loads never straddle lines.
  MfaGeometry g = geometryOf(*this);
  const bool framed = _input_channels <= kFramedChannels;
  const float* in = input.data();
  const bool misaligned = _path == ConvVecPath::avx512 && in != lineAligned(const_cast<float*>(in));
  Tensor copy_storage;
  if (framed && (mfaInputNeedsFrame(g) || misaligned)) {
    const std::uint64_t side = static_cast<std::uint64_t>(mfaFrameSide(g));
    allocateAlignedFloats(copy_storage, Size(input.size().channels, side + 1, side), pool);
    float* copy = lineAligned(copy_storage.data());
    mfaFrameInput(g, input.size().channels, in, copy);
    in = copy;
  } else if (!framed && misaligned) {
    allocateAlignedFloats(copy_storage, Size(input.size().channels, input.size().rows + 1, input.size().cols), pool);
    float* copy = lineAligned(copy_storage.data());
    std::copy(in, in + input.size().total(), copy);
    in = copy;
  }
  std::vector<const float*> tk(_tkernels.size());
  for (std::size_t o = 0; o < _tkernels.size(); ++o) tk[o] = _tkernels[o].data();
  const float* packed = _packed_tkernels.empty() ? nullptr : _packed_tkernels.data();
  for (int a0 = 0; a0 < _tiles_n; a0 += band) {
    const int a1 = std::min(_tiles_n, a0 + band);
    g.row_origin = a0;
    const MfaConfig& cfg = *findMfaConfig(_out_tile_size, _k);
    if (framed)
      mfaTransformFrameRaw(cfg, g, input.size().channels, in, _frame_terms, tin, _path, a0, a1);
    else
      mfaTransformInputRaw(cfg, g, input.size().channels, in, tin, _path, a0, a1);
    mfaProductRaw(g, tin, tk.data(), packed, tdat, _path, a0, a1);
    mfaTransformOutputRaw(cfg, g, tdata.size().channels, tdat, _kernels_bias.data(),
                          output.data(), _path, a0, a1);
    if (relu) {
      const std::size_t row_values = std::size_t(_output_n) * std::size_t(_output_channels);
      const std::size_t r0 = std::size_t(a0) * std::size_t(_out_tile_size);
      const std::size_t r1 = std::min(std::size_t(a1) * std::size_t(_out_tile_size), std::size_t(_output_n));
      vector_kernels::kernels().relu(output.data() + r0 * row_values, (r1 - r0) * row_values);
    }
  }

  NYX_ASSERT(output.size().rows == (size_t) _output_n, 0x00000000);
  NYX_ASSERT(output.size().cols == (size_t) _output_n, 0x00000000);
  NYX_ASSERT(output.size().channels == (size_t) _output_channels, 0x00000000);
}

#define NYX_MFA_INSTANCES(K, M, T)                                                             \
  template void MFAConvolution::transformKernel<K, M, T>(const Tensor&, Tensor&) const;        \
  template void MFAConvolution::transformInput<K, M, T>(BufferPool*, const Tensor&, Tensor&)   \
      const;                                                                                   \
  template void MFAConvolution::transformOutput<K, M, T>(BufferPool*, const Tensor&, Tensor&)  \
      const;                                                                                   \
  template void MFAConvolution::transformInputRows<K, M, T>(const Tensor&, Tensor&, int, int)  \
      const;                                                                                   \
  template void MFAConvolution::transformOutputRows<K, M, T>(const Tensor&, Tensor&, int, int) \
      const;

NYX_MFA_INSTANCES(3, 2, 4)
NYX_MFA_INSTANCES(3, 4, 6)
NYX_MFA_INSTANCES(3, 6, 8)
NYX_MFA_INSTANCES(5, 2, 6)
NYX_MFA_INSTANCES(5, 4, 8)

#undef NYX_MFA_INSTANCES

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
