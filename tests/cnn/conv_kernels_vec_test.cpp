// Vector paths of the convolution building blocks and raw kernels: each path
// against a double-precision reference and bit for bit against the portable
// twin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cnn/buffer_pool.hpp"
#include "cnn/conv_direct_kernel.hpp"
#include "cnn/conv_vec_kernels.hpp"
#include "cnn/mfa_convolution.hpp"
#include "cnn/mfa_tile_transforms.hpp"
#include "cnn/tensor.hpp"
#include "support/conv_reference.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {
namespace {

using lumivex_test::ConvCase;
using lumivex_test::maxRelativeError;
using lumivex_test::normRelativeError;
using lumivex_test::randomFloats;
using lumivex_test::referenceConvolution;

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<float> runDirect(const ConvCase& c, const std::vector<float>& input,
                             const std::vector<float>& file_w, const std::vector<float>& bias,
                             ConvVecPath path) {
  DirectConvGeometry g;
  g.input_channels = c.ic;
  g.output_channels = c.oc;
  g.input_rows = c.rows;
  g.input_cols = c.cols;
  g.rows_padding = c.pad_r;
  g.cols_padding = c.pad_c;
  g.kernel_rows = c.kr;
  g.kernel_cols = c.kc;
  g.d_row = c.d_row;
  g.d_col = c.d_col;
  g.output_rows = c.outRows();
  g.output_cols = c.outCols();
  const std::vector<float> kb = reorderConvolutionKernels(file_w, c.oc, c.ic, c.kr, c.kc);
  std::vector<float> out(static_cast<std::size_t>(c.outRows()) * c.outCols() * c.oc, -7.f);
  convolutionDirectRaw(g, input.data(), kb.data(), bias.data(), out.data(), path);
  return out;
}

// The full Winograd pipeline over raw buffers: kernel, input, product and
// output transforms.
std::vector<float> runMfa(const ConvCase& c, int m, const std::vector<float>& input,
                          const std::vector<float>& file_w, const std::vector<float>& bias,
                          ConvVecPath path) {
  const MfaConfig* cfg = findMfaConfig(m, c.kr);
  EXPECT_NE(cfg, nullptr);
  MfaGeometry g;
  g.input_channels = c.ic;
  g.output_channels = c.oc;
  g.input_n = c.rows;
  g.output_n = c.outRows();
  g.padding = c.pad_r;
  g.k = c.kr;
  g.m = m;
  g.t = cfg->t;
  g.tiles_n = (g.output_n + m - 1) / m;
  g.tn = g.t * g.tiles_n;
  const std::vector<float> kb = reorderConvolutionKernels(file_w, c.oc, c.ic, c.kr, c.kc);
  const std::size_t k2 = static_cast<std::size_t>(c.kr) * c.kr;
  std::vector<std::vector<float>> tk(c.oc, std::vector<float>(g.t * g.t * c.ic));
  std::vector<const float*> tkp(c.oc);
  std::vector<float> scratch(k2 * c.ic);
  for (int o = 0; o < c.oc; ++o) {
    for (std::size_t p = 0; p < k2; ++p)
      for (int ch = 0; ch < c.ic; ++ch)
        scratch[p * c.ic + ch] = kb[(p * c.oc + o) * c.ic + ch];
    mfaTransformKernelRaw(*cfg, c.ic, scratch.data(), tk[o].data(), path);
    tkp[o] = tk[o].data();
  }
  std::vector<float> tinput(static_cast<std::size_t>(g.tn) * g.tn * c.ic, 99.f);
  std::vector<float> tdata(static_cast<std::size_t>(g.tn) * g.tn * c.oc, 99.f);
  std::vector<float> out(static_cast<std::size_t>(g.output_n) * g.output_n * c.oc, 99.f);
  mfaTransformInputRaw(*cfg, g, c.ic, input.data(), tinput.data(), path, 0, g.tiles_n);
  const std::vector<float> packed = packProductKernels(tkp.data(), c.ic, c.oc, g.t);
  mfaProductRaw(g, tinput.data(), tkp.data(), path == ConvVecPath::portable ? nullptr : packed.data(),
                tdata.data(), path, 0, g.tiles_n);
  mfaTransformOutputRaw(*cfg, g, c.oc, tdata.data(), bias.data(), out.data(), path, 0, g.tiles_n);
  return out;
}

struct Data {
  std::vector<float> input, weights, bias;
  explicit Data(const ConvCase& c, std::uint32_t seed = 1)
      : input(randomFloats(static_cast<std::size_t>(c.rows) * c.cols * c.ic, seed)),
        weights(randomFloats(static_cast<std::size_t>(c.oc) * c.ic * c.kr * c.kc, seed + 1)),
        bias(randomFloats(c.oc, seed + 2)) {}
};

TEST(ConvVecKernels, DirectMatchesReferenceAndPortableOnEveryPath) {
  // ic, oc, rows, cols, kr, kc, pad_r, pad_c, d_row, d_col
  const std::vector<ConvCase> cases = {
      {8, 8, 7, 9, 3, 3, 1, 1, 1, 1},     // non-square input
      {16, 8, 6, 6, 3, 3, 1, 1, 1, 1},    // channel steps of 3, 3, 2 (NEON)
      {24, 16, 8, 8, 3, 3, 0, 0, 2, 2},   // stride 2 with a remainder: 3 x 3 output
      {8, 24, 5, 5, 1, 1, 0, 0, 1, 1},    // 1 x 1 kernel
      {1, 8, 9, 7, 3, 3, 1, 1, 1, 1},     // single input channel
      {1, 16, 6, 6, 5, 5, 2, 2, 2, 1},    // single channel, strides differ
      {8, 8, 4, 4, 3, 3, 3, 3, 1, 1},     // padding beyond the kernel's reach
      {8, 8, 2, 2, 3, 3, 1, 1, 1, 1},     // kernel larger than the input
      {32, 32, 5, 3, 5, 3, 2, 0, 1, 1},   // unequal padding
      {8, 8, 6, 6, 3, 3, -1, -1, 1, 1},   // negative padding crops
      {16, 44, 9, 10, 3, 3, 1, 1, 2, 2},  // output channels past one block of 32, border cols
      {64, 72, 16, 15, 3, 3, 1, 1, 2, 2},  // whole register blocks of 64 channels and a tail
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "ic " << c.ic << " oc " << c.oc << " " << c.rows << "x"
                                    << c.cols << " k " << c.kr << "x" << c.kc << " pad "
                                    << c.pad_r << "," << c.pad_c << " d " << c.d_row << ","
                                    << c.d_col);
    const Data d(c);
    const auto want = referenceConvolution(c, d.input, d.weights, d.bias);
    const auto portable = runDirect(c, d.input, d.weights, d.bias, ConvVecPath::portable);
    EXPECT_LT(maxRelativeError(portable, want), 1e-5);
    for (ConvVecPath path : availableConvVecPaths()) {
      SCOPED_TRACE(convVecPathName(path));
      EXPECT_TRUE(sameBits(runDirect(c, d.input, d.weights, d.bias, path), portable));
    }
  }
}

TEST(ConvVecKernels, PixelKernelGivesThePortableBitsForEveryPixelCount) {
  // The vector paths take the pixels in blocks whose sizes follow the count;
  // every count up to two dozen, with and without accumulation, over output
  // channel counts that give every register width, against the portable
  // twin bit for bit.
  const std::size_t row_len = 19;
  for (std::size_t oc : {4u, 8u, 20u, 40u, 64u, 72u}) {
    const std::vector<float> w = randomFloats(row_len * oc, std::uint32_t(oc));
    for (std::size_t count = 1; count <= 25; ++count) {
      SCOPED_TRACE(testing::Message() << "oc " << oc << " pixels " << count);
      const std::vector<float> x = randomFloats(count * row_len, std::uint32_t(count + 100));
      const std::vector<float> start = randomFloats(count * oc, std::uint32_t(count + 200));
      std::vector<const float*> in(count);
      for (std::size_t p = 0; p < count; ++p) in[p] = x.data() + p * row_len;
      for (bool accumulate : {false, true}) {
        auto run = [&](ConvVecPath path) {
          std::vector<float> out = start;
          std::vector<float*> outs(count);
          for (std::size_t p = 0; p < count; ++p) outs[p] = out.data() + p * oc;
          directPixels(oc, in.data(), outs.data(), count, row_len, w.data(), std::ptrdiff_t(oc), accumulate, path);
          return out;
        };
        const std::vector<float> portable = run(ConvVecPath::portable);
        for (ConvVecPath path : availableConvVecPaths()) {
          SCOPED_TRACE(convVecPathName(path));
          EXPECT_TRUE(sameBits(run(path), portable));
        }
      }
    }
  }
}

TEST(ConvVecKernels, DirectWithWeightsPackedAtLoadGivesTheSameBits) {
  // The layer packs its weights once and hands them to every forward.
  const ConvCase c{64, 24, 11, 11, 3, 3, 1, 1, 2, 2};
  const Data d(c);
  const auto portable = runDirect(c, d.input, d.weights, d.bias, ConvVecPath::portable);
  const std::vector<float> kb = reorderConvolutionKernels(d.weights, c.oc, c.ic, c.kr, c.kc);
  std::vector<float> packed(kb.size());
  packConvolutionKernels(kb.data(), 3, 3, c.ic, c.oc, packed.data());
  DirectConvGeometry g;
  g.input_channels = c.ic;
  g.output_channels = c.oc;
  g.input_rows = g.input_cols = 11;
  g.rows_padding = g.cols_padding = 1;
  g.kernel_rows = g.kernel_cols = 3;
  g.d_row = g.d_col = 2;
  g.output_rows = g.output_cols = 6;
  for (ConvVecPath path : availableConvVecPaths()) {
    SCOPED_TRACE(convVecPathName(path));
    std::vector<float> out(portable.size(), -7.f);
    convolutionDirectRaw(g, d.input.data(), kb.data(), d.bias.data(), out.data(), path,
                         packedConvolutionKernelsUsed(c.ic, path) ? packed.data() : nullptr);
    EXPECT_TRUE(sameBits(out, portable));
  }
}

TEST(ConvVecKernels, DirectBorderPixelsOutOfReachHoldTheBias) {
  const ConvCase c{8, 8, 3, 3, 3, 3, 3, 3, 1, 1};  // output 7 x 7
  const Data d(c);
  for (ConvVecPath path : availableConvVecPaths()) {
    const auto out = runDirect(c, d.input, d.weights, d.bias, path);
    for (int o = 0; o < 8; ++o) {
      EXPECT_EQ(out[o], d.bias[o]);                        // (0, 0)
      EXPECT_EQ(out[(7 * 7 - 1) * 8 + o], d.bias[o]);      // (6, 6)
    }
  }
}

TEST(ConvVecKernels, MfaMatchesReferenceDirectAndPortableForEveryKey) {
  struct MfaCase {
    int m;
    ConvCase c;
  };
  const std::vector<MfaCase> cases = {
      {2, {8, 8, 4, 4, 3, 3, 1, 1}},      // four tiles, first row and column absent
      {4, {8, 8, 7, 7, 3, 3, 1, 1}},      // output 7 not a multiple of 4: _tn = 12
      {4, {16, 24, 13, 13, 3, 3, 0, 0}},  // no padding
      {6, {8, 16, 18, 18, 3, 3, 1, 1}},
      {6, {16, 8, 7, 7, 3, 3, 1, 1}},     // one partial tile per side
      {2, {8, 8, 9, 9, 5, 5, 2, 2}},
      {4, {8, 16, 12, 12, 5, 5, 0, 0}},   // output 8 x 8, _tn = 16
      {4, {8, 8, 7, 7, 5, 5, 2, 2}},
  };
  for (const MfaCase& mc : cases) {
    const ConvCase& c = mc.c;
    SCOPED_TRACE(testing::Message() << "key " << mc.m * 1000 + c.kr << " ic " << c.ic << " oc "
                                    << c.oc << " n " << c.rows << " pad " << c.pad_r);
    Data d(c, 7);
    for (float& v : d.input) v = 0.5f * (v + 1.f);  // activations after a ReLU: [0, 1)
    const auto want = referenceConvolution(c, d.input, d.weights, d.bias);
    const auto direct = runDirect(c, d.input, d.weights, d.bias, ConvVecPath::portable);
    const auto portable = runMfa(c, mc.m, d.input, d.weights, d.bias, ConvVecPath::portable);
    // The configurations with t = 4 and 6 stay within 1e-4 element by
    // element; those with t = 8 interpolate at +-3, whose larger coefficients
    // cost about two decimal digits element-wise.
    const bool t8 = mc.m + c.kr - 1 == 8;
    EXPECT_LT(normRelativeError(portable, want), t8 ? 5e-4 : 1e-5);
    std::vector<double> direct_d(direct.begin(), direct.end());
    EXPECT_LT(normRelativeError(portable, direct_d), t8 ? 5e-4 : 1e-5);
    EXPECT_LT(maxRelativeError(portable, want), t8 ? 1e-2 : 1e-4);
    for (ConvVecPath path : availableConvVecPaths()) {
      SCOPED_TRACE(convVecPathName(path));
      EXPECT_TRUE(sameBits(runMfa(c, mc.m, d.input, d.weights, d.bias, path), portable));
    }
  }
}

TEST(ConvVecKernels, MfaForwardInBandsGivesTheWholePlaneBits) {
  // The forward runs its transforms and product band by band of tile rows:
  // cache-sized bands for small kernel banks, bands of more rows (down to
  // the whole plane) for banks larger than the cache. Either way each value
  // is the whole-plane pipeline's, on every path.
  struct MfaCase {
    int m;
    ConvCase c;
  };
  const std::vector<MfaCase> cases = {
      {4, {16, 16, 40, 40, 3, 3, 1, 1}},   // small bank: bands of a few tile rows
      {4, {96, 96, 14, 14, 3, 3, 1, 1}},   // 1.3 MB bank: fewer, larger bands
      {4, {128, 64, 9, 9, 5, 5, 2, 2}},    // 2 MB bank, k = 5
      {4, {16, 16, 14, 14, 3, 3, 0, 0}},   // every window inside: the input read in place
      {4, {24, 16, 13, 13, 3, 3, 0, 0}},   // no padding, the last tiles reach past the input
      {4, {8, 8, 4, 4, 3, 3, 1, 1}},       // one tile
  };
  for (const MfaCase& mc : cases) {
    const ConvCase& c = mc.c;
    SCOPED_TRACE(testing::Message() << "key " << mc.m * 1000 + c.kr << " ic " << c.ic << " oc " << c.oc);
    Data d(c, 9);
    Tensor input(Size(c.ic, c.rows, c.cols));
    std::memcpy(input.data(), d.input.data(), d.input.size() * sizeof(float));
    Tensor kernels(Size(std::uint64_t(c.ic) * c.oc, c.kr, c.kc));
    const std::vector<float> kb = reorderConvolutionKernels(d.weights, c.oc, c.ic, c.kr, c.kc);
    std::memcpy(kernels.data(), kb.data(), kb.size() * sizeof(float));
    const auto portable = runMfa(c, mc.m, d.input, d.weights, d.bias, ConvVecPath::portable);
    for (ConvVecPath path : availableConvVecPaths()) {
      SCOPED_TRACE(convVecPathName(path));
      const MFAConvolution mfa(mc.m, input.size(), Size(c.oc, c.outRows(), c.outCols()), c.pad_r, kernels,
                               d.bias, path);
      Tensor out;
      mfa.forward(nullptr, input, out);
      EXPECT_TRUE(sameBits(std::vector<float>(out.data(), out.data() + out.size().total()), portable));
    }
  }
}

TEST(ConvVecKernels, MfaForwardGivesTheSameBitsWhereverTheInputStarts) {
  // Tensors start on 32-byte boundaries, half of them off a cache line; the
  // forward reads such an input from a copy that starts on one. Inputs that
  // start on and off a line give the portable pipeline's bits on every path,
  // for inputs read from their zero-bordered frame (few channels) and in
  // place (more).
  for (int ic : {32, 64}) {
    SCOPED_TRACE(testing::Message() << "ic " << ic);
    const ConvCase c{ic, 16, 12, 12, 3, 3, 1, 1};
    Data d(c, 13);
    Tensor kernels(Size(std::uint64_t(c.ic) * c.oc, c.kr, c.kc));
    const std::vector<float> kb = reorderConvolutionKernels(d.weights, c.oc, c.ic, c.kr, c.kc);
    std::memcpy(kernels.data(), kb.data(), kb.size() * sizeof(float));
    const auto portable = runMfa(c, 4, d.input, d.weights, d.bias, ConvVecPath::portable);
    // One input starting on a line and one 32 bytes past it, whatever the
    // allocator does.
    std::vector<Tensor> inputs;
    for (std::size_t offset : {std::size_t{0}, AlignedFloats::align}) {
      Tensor t;
      t.setStorage(std::make_shared<AlignedFloats>(d.input.size(), offset));
      t.setSize(Size(c.ic, c.rows, c.cols));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % 64, offset);
      std::memcpy(t.data(), d.input.data(), d.input.size() * sizeof(float));
      inputs.push_back(std::move(t));
    }
    for (ConvVecPath path : availableConvVecPaths()) {
      SCOPED_TRACE(convVecPathName(path));
      const MFAConvolution mfa(4, Size(c.ic, c.rows, c.cols), Size(c.oc, c.outRows(), c.outCols()), c.pad_r,
                               kernels, d.bias, path);
      for (const Tensor& input : inputs) {
        BufferPool pool;
        Tensor out;
        mfa.forward(&pool, input, out);
        EXPECT_TRUE(sameBits(std::vector<float>(out.data(), out.data() + out.size().total()), portable));
      }
    }
  }
}

TEST(ConvVecKernels, MfaInputFromItsFrameGivesTheInputTransformBits) {
  // The input transform read from the input's zero-bordered frame, every tile
  // with every term, against the transform that leaves absent cells out:
  // whole planes of one or two tiles (border tiles only), partial tiles at
  // the right and bottom, inputs that need no frame, channel counts below
  // and between the widest registers, bands of one and two tile rows; the
  // same bits on every path. Inputs hold signed values and zeros of both
  // signs.
  struct Case {
    int m, k, ic, n, pad;
  };
  const std::vector<Case> cases = {
      {4, 3, 8, 4, 1},    // one tile, every side a border
      {4, 3, 16, 7, 1},   // two tiles a side, the second partial
      {2, 3, 24, 3, 1},   // two tiles a side, channels between registers
      {4, 3, 32, 13, 0},  // no padding, the last tiles reach past the input
      {4, 3, 16, 14, 0},  // no padding, every window inside: no frame
      {6, 3, 8, 9, 1},
      {2, 5, 16, 6, 2},
      {4, 5, 48, 11, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.m * 1000 + c.k << " ic " << c.ic << " n " << c.n
                                    << " pad " << c.pad);
    const MfaConfig* cfg = findMfaConfig(c.m, c.k);
    ASSERT_NE(cfg, nullptr);
    MfaGeometry g;
    g.input_channels = g.output_channels = c.ic;
    g.input_n = c.n;
    g.output_n = c.n + 2 * c.pad - c.k + 1;
    g.padding = c.pad;
    g.k = c.k;
    g.m = c.m;
    g.t = cfg->t;
    g.tiles_n = (g.output_n + c.m - 1) / c.m;
    g.tn = g.t * g.tiles_n;
    std::vector<float> input = randomFloats(std::size_t(c.n) * c.n * c.ic, 21);
    for (std::size_t i = 0; i < input.size(); i += 7) input[i] = (i / 7) % 2 ? -0.f : 0.f;
    const std::size_t plane = std::size_t(g.tn) * g.tn * c.ic;
    std::vector<float> want(plane, 99.f);
    mfaTransformInputRaw(*cfg, g, c.ic, input.data(), want.data(), ConvVecPath::portable, 0,
                         g.tiles_n);
    const std::int32_t side = mfaFrameSide(g);
    EXPECT_EQ(mfaInputNeedsFrame(g), c.pad > 0 || side > c.n);
    std::vector<float> frame(std::size_t(side) * side * c.ic, 5.f);
    const float* source = input.data();
    if (mfaInputNeedsFrame(g)) {
      mfaFrameInput(g, c.ic, input.data(), frame.data());
      source = frame.data();
      EXPECT_EQ(frame[0], c.pad > 0 ? 0.f : input[0]);
      EXPECT_EQ(frame[(std::size_t(c.pad) * side + c.pad) * c.ic], input[0]);
      EXPECT_EQ(frame.back(), 0.f);
    }
    const MfaFrameTerms terms = mfaFrameTerms(*cfg, side, c.ic);
    const std::size_t row_values = std::size_t(g.t) * g.tn * c.ic;  // one tile row
    for (int band : {1, 2}) {
      for (ConvVecPath path : availableConvVecPaths()) {
        SCOPED_TRACE(testing::Message() << convVecPathName(path) << " band " << band);
        std::vector<float> got(plane, 99.f);
        for (int a0 = 0; a0 < g.tiles_n; a0 += band) {
          const int a1 = std::min(g.tiles_n, a0 + band);
          MfaGeometry gb = g;
          gb.row_origin = a0;
          std::vector<float> buffer(std::size_t(band) * row_values, 77.f);
          mfaTransformFrameRaw(*cfg, gb, c.ic, source, terms, buffer.data(), path, a0, a1);
          std::copy(buffer.begin(), buffer.begin() + std::size_t(a1 - a0) * row_values,
                    got.begin() + std::size_t(a0) * row_values);
        }
        EXPECT_TRUE(sameBits(got, want));
      }
    }
  }
}

TEST(ConvVecKernels, MfaOutputTransformOfClippedTilesGivesEachPixelsChain) {
  // Every output pixel is its cell's chain of terms over its tile, from the
  // bias (one chainOffsets per pixel on the portable path): whole and clipped
  // tiles (right column, bottom row, a single tile clipped on both sides),
  // channel counts below and between the widest registers, bands of one and
  // two tile rows; the same bits on every path.
  struct Case {
    int m, k, n, output_n;
  };
  const std::vector<Case> cases = {
      {4, 3, 8, 3},    // one tile, clipped right and below
      {4, 3, 16, 7},   // two tiles a side, the second clipped
      {2, 3, 24, 3},   // two tiles a side, channels between registers
      {4, 3, 48, 14},  // four tiles a side, the last clipped
      {6, 3, 8, 13},
      {2, 5, 16, 5},
      {4, 5, 32, 8},   // no tile clipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.m * 1000 + c.k << " n " << c.n << " output "
                                    << c.output_n);
    const MfaConfig* cfg = findMfaConfig(c.m, c.k);
    ASSERT_NE(cfg, nullptr);
    MfaGeometry g;
    g.input_channels = g.output_channels = c.n;
    g.output_n = c.output_n;
    g.input_n = c.output_n + c.k - 1;
    g.k = c.k;
    g.m = c.m;
    g.t = cfg->t;
    g.tiles_n = (g.output_n + c.m - 1) / c.m;
    g.tn = g.t * g.tiles_n;
    const std::vector<float> tdata = randomFloats(std::size_t(g.tn) * g.tn * c.n, 31);
    const std::vector<float> bias = randomFloats(c.n, 32);
    std::vector<float> want(std::size_t(c.output_n) * c.output_n * c.n, 99.f);
    for (int y = 0; y < c.output_n; ++y)
      for (int x = 0; x < c.output_n; ++x) {
        std::vector<float> w;
        std::vector<std::ptrdiff_t> off;
        for (const MfaConfig::Term& term : cfg->output_terms[std::size_t((y % c.m) * c.m + x % c.m)]) {
          w.push_back(term.w);
          off.push_back((std::ptrdiff_t(term.row) * g.tn + term.col) * c.n);
        }
        const float* tile = tdata.data() + (std::size_t(y / c.m) * g.t * g.tn + std::size_t(x / c.m) * g.t) * c.n;
        chainOffsets(want.data() + (std::size_t(y) * c.output_n + x) * c.n, bias.data(), c.n, tile,
                     w.data(), off.data(), w.size(), ConvVecPath::portable);
      }
    const std::size_t row_values = std::size_t(g.t) * g.tn * c.n;  // one tile row of tdata
    for (int band : {1, 2}) {
      for (ConvVecPath path : availableConvVecPaths()) {
        SCOPED_TRACE(testing::Message() << convVecPathName(path) << " band " << band);
        std::vector<float> got(want.size(), 99.f);
        for (int a0 = 0; a0 < g.tiles_n; a0 += band) {
          const int a1 = std::min(g.tiles_n, a0 + band);
          MfaGeometry gb = g;
          gb.row_origin = a0;
          mfaTransformOutputRaw(*cfg, gb, c.n, tdata.data() + std::size_t(a0) * row_values, bias.data(),
                                got.data(), path, a0, a1);
        }
        EXPECT_TRUE(sameBits(got, want));
      }
    }
  }
}

TEST(ConvVecKernels, BuildingBlocksAgreeBitForBit) {
  // Direct pixels: every register block and its remainders (pixel counts up
  // to 13, channel counts with tails), stored or added.
  const std::size_t len = 24;
  const auto x = randomFloats(13 * len, 3);
  for (std::size_t oc : {4u, 12u, 20u, 44u, 72u}) {
    const auto w = randomFloats(len * oc, 4);
    for (std::size_t count = 1; count <= 13; ++count) {
      for (bool accumulate : {false, true}) {
        std::vector<const float*> in(count);
        for (std::size_t p = 0; p < count; ++p) in[p] = x.data() + (12 - p) * len;  // any order
        auto run = [&](ConvVecPath path) {
          std::vector<float> out(count * oc + 1, 0.25f);
          std::vector<float*> outs(count);
          for (std::size_t p = 0; p < count; ++p) outs[p] = out.data() + p * oc;
          directPixels(oc, in.data(), outs.data(), count, len, w.data(),
                       static_cast<std::ptrdiff_t>(oc), accumulate, path);
          return out;
        };
        const auto want = run(ConvVecPath::portable);
        float first = accumulate ? 0.25f : 0.f;
        for (std::size_t k = 0; k < len; ++k) first = std::fmaf(in[0][k], w[k * oc], first);
        EXPECT_EQ(want[0], first);
        EXPECT_EQ(want[count * oc], 0.25f);  // nothing past the last pixel
        for (ConvVecPath path : availableConvVecPaths())
          EXPECT_TRUE(sameBits(run(path), want))
              << convVecPathName(path) << " oc " << oc << " count " << count;
      }
    }
  }
  // Chains of terms for every length of the register blocks' tails.
  for (std::size_t n : {3u, 4u, 8u, 13u, 60u, 64u, 70u, 136u}) {
    const auto a = randomFloats(n, 5), b = randomFloats(n, 6), init = randomFloats(n, 8);
    const ChainTerm terms[3] = {{0.5f, a.data()}, {-1.75f, b.data()}, {3.f, a.data()}};
    for (bool with_init : {false, true}) {
      std::vector<float> want(n);
      chainTerms(want.data(), with_init ? init.data() : nullptr, n, terms, 3,
                 ConvVecPath::portable);
      EXPECT_EQ(want[0], std::fmaf(3.f, a[0], std::fmaf(-1.75f, b[0], std::fmaf(0.5f, a[0],
                                                             with_init ? init[0] : 0.f))));
      for (ConvVecPath path : availableConvVecPaths()) {
        std::vector<float> got(n, 5.f);
        chainTerms(got.data(), with_init ? init.data() : nullptr, n, terms, 3, path);
        EXPECT_TRUE(sameBits(got, want)) << convVecPathName(path) << " n " << n;
      }
    }
  }
}

TEST(ConvVecKernels, ChainsOverSeveralBasesAgreeBitForBit) {
  // Chains with shared terms over nb bases: every block of chains and every
  // count left after the blocks (nb up to 14), channel counts of one to five
  // registers of either width and counts the wide kernels leave to the
  // one-chain form; each chain as chainOffsets gives it on the portable path.
  const std::size_t stride = 200;
  const auto data = randomFloats(16 * stride, 11), init = randomFloats(stride, 12);
  const float weights[5] = {0.25f, -1.f, 4.f, -5.f, 1.f};
  const std::ptrdiff_t offsets[5] = {0, 7, 64, 3, 130};
  for (std::size_t n : {8u, 16u, 24u, 32u, 48u, 64u, 80u, 12u}) {
    for (std::size_t nb = 1; nb <= 14; ++nb) {
      std::vector<const float*> bases(nb);
      for (std::size_t k = 0; k < nb; ++k) bases[k] = data.data() + ((k * 5) % 14) * stride;  // any order
      for (bool with_init : {false, true}) {
        const float* in = with_init ? init.data() : nullptr;
        std::vector<float> want(nb * stride + 1, -3.f);
        for (std::size_t k = 0; k < nb; ++k)
          chainOffsets(want.data() + k * stride + 1, in, n, bases[k], weights, offsets, 5,
                       ConvVecPath::portable);
        float first = with_init ? init[0] : 0.f;
        for (int i = 0; i < 5; ++i) first = std::fmaf(weights[i], bases[0][offsets[i]], first);
        EXPECT_EQ(want[1], first);
        for (ConvVecPath path : availableConvVecPaths()) {
          std::vector<float> got(nb * stride + 1, -3.f);
          std::vector<float*> outs(nb);
          for (std::size_t k = 0; k < nb; ++k) outs[k] = got.data() + k * stride;
          chainOffsetsMulti(outs.data(), 1, bases.data(), nb, in, n, weights, offsets, 5, path);
          EXPECT_TRUE(sameBits(got, want))
              << convVecPathName(path) << " n " << n << " nb " << nb << " init " << with_init;
        }
      }
    }
  }
}

}  // namespace
}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
