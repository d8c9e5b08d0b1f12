// The Winograd (MFA) convolution: construction checks, geometry, every
// supported configuration against the direct kernel, and its transforms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cnn/buffer_pool.hpp"
#include "cnn/conv_direct_kernel.hpp"
#include "cnn/mfa_convolution.hpp"
#include "cnn/tensor.hpp"
#include "support/conv_reference.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {
namespace {

// Builds the exact message of a failed check raised with error code 0.
std::string assertion(const std::string& expr) {
  return "Assertion '" + expr + "' failed, error code: 0x00000000.";
}

// Fills a new tensor from values in storage order; values must not hold more than size.total()
// floats.
Tensor tensorOf(const Size& size, const std::vector<float>& values) {
  Tensor t(size);
  std::copy(values.begin(), values.end(), t.data());
  return t;
}

// Copies out all size().total() floats in storage order.
std::vector<float> valuesOf(const Tensor& t) {
  return std::vector<float>(t.data(), t.data() + t.size().total());
}

// A layer's worth of data: input (ic, n, n) with values in [0, 1), kernels in
// the kernels' order, bias.
struct Layer {
  // k is the square kernel side and pad is applied equally on rows and cols; convolution stride is
  // 1.
  int ic, oc, n, k, pad;
  Tensor input, kernels;
  std::vector<float> file_weights, bias;

  Layer(int ic_, int oc_, int n_, int k_, int pad_) : ic(ic_), oc(oc_), n(n_), k(k_), pad(pad_) {
    // Fixed seeds 11, 12 and 13 make input, weights and bias the same on every run.
    auto in = lumivex_test::randomFloats(std::size_t(ic) * n * n, 11);
    // Maps each v to (v + 1) / 2 so the input lands in [0, 1).
    for (float& v : in) v = 0.5f * (v + 1.f);
    input = tensorOf(Size(ic, n, n), in);
    // Weights are kept in file order for the double reference and also reordered into the kernels'
    // order used by MFA and the direct kernel.
    file_weights = lumivex_test::randomFloats(std::size_t(oc) * ic * k * k, 12);
    kernels = tensorOf(Size(std::uint64_t(ic) * oc, k, k),
                       reorderConvolutionKernels(file_weights, oc, ic, k, k));
    bias = lumivex_test::randomFloats(oc, 13);
  }
  // Stride-1 output side: n = 7, pad 1, k 3 gives 7; n = 12, pad 0, k 5 gives 8.
  int outN() const { return n + 2 * pad - k + 1; }
  Size inputSize() const { return Size(ic, n, n); }
  Size outputSize() const { return Size(oc, outN(), outN()); }
  // m is the output tile side; path defaults to the native vector path.
  MFAConvolution make(int m, ConvVecPath path = nativeConvVecPath()) const {
    return MFAConvolution(m, inputSize(), outputSize(), pad, kernels, bias, path);
  }
  // Direct convolution with the same stride-1 geometry, serving as the reference for MFA; no pool
  // is passed.
  Tensor direct() const {
    Tensor out;
    spatialConvolutionDirect(nullptr, ic, oc, input, pad, pad, k, k, 1, 1, kernels.data(), bias, out);
    return out;
  }
};

// Returns the rassert message, or "" if build returns normally; any other exception propagates.
std::string constructionError(const std::function<void()>& build) {
  try {
    build();
  } catch (const utils::rassert::Error& e) {
    return e.message;
  }
  return "";
}

// tiles and tn are the expected tiles_n() and tn() per case; tiles is the output side over m
// rounded up, e.g. 7 / 4 gives 2 and 18 / 6 gives 3.
TEST(MFAConvolution, EveryKeyMatchesTheDirectKernel) {
  struct Case {
    int m, ic, oc, n, k, pad, tiles, tn;
  };
  const std::vector<Case> cases = {
      {2, 8, 8, 4, 3, 1, 2, 8},      // F(2,3), four tiles
      {4, 8, 16, 7, 3, 1, 2, 12},    // F(4,3) on 7 x 7: last tile clipped
      {6, 16, 8, 18, 3, 1, 3, 24},   // F(6,3)
      {6, 8, 8, 7, 3, 1, 2, 16},     // F(6,3) with a partial tile
      {2, 8, 8, 9, 5, 2, 5, 30},     // F(2,5)
      {4, 8, 8, 12, 5, 0, 2, 16},    // F(4,5), no padding: output 8 x 8
      {4, 8, 24, 7, 5, 2, 2, 16},    // F(4,5) on 7 x 7
  };
  for (const Case& c : cases) {
    // Key m * 1000 + k, e.g. F(4,3) is 4003.
    SCOPED_TRACE(testing::Message() << "key " << c.m * 1000 + c.k << " n " << c.n);
    const Layer layer(c.ic, c.oc, c.n, c.k, c.pad);
    const MFAConvolution mfa = layer.make(c.m);
    EXPECT_EQ(mfa.tiles_n(), c.tiles);
    EXPECT_EQ(mfa.tn(), c.tn);
    // Input tile side is m + k - 1: F(6,3) and F(4,5) give 8.
    EXPECT_EQ(mfa.in_tile_size(), c.m + c.k - 1);
    // One transformed kernel tensor per output channel, each holding ic channels of t x t.
    ASSERT_EQ(mfa.tkernels().size(), std::size_t(c.oc));
    EXPECT_EQ(mfa.tkernels()[0].size(), Size(c.ic, c.m + c.k - 1, c.m + c.k - 1));
    BufferPool pool;
    Tensor out;
    mfa.forward(&pool, layer.input, out);
    ASSERT_EQ(out.size(), layer.outputSize());
    const auto direct = valuesOf(layer.direct());
    // The configurations with t = 8 interpolate at +-3: their larger
    // coefficients cost a few times more rounding than the others.
    EXPECT_LT(lumivex_test::normRelativeError(valuesOf(out),
                                              std::vector<double>(direct.begin(), direct.end())),
              c.m + c.k - 1 == 8 ? 5e-4 : 1e-5);
  }
}

// Every output element against the double reference, the error bounded
// relative to the sum of |w| * |x| over its window (and |bias|): the scale of
// the rounding any order of the same products may give. A wrong coefficient
// or a misplaced tile costs far more than that on some element.
TEST(MFAConvolution, EveryKeyElementWiseAgainstTheDoubleReference) {
  struct Case {
    int m, ic, oc, n, k, pad;
  };
  const std::vector<Case> cases = {
      {2, 64, 16, 10, 3, 1},   {4, 128, 16, 11, 3, 1}, {6, 256, 8, 13, 3, 1},
      {6, 64, 64, 14, 3, 0},   {2, 64, 8, 9, 5, 2},    {4, 256, 8, 11, 5, 2},
      {4, 128, 24, 12, 5, 0},
  };
  for (const Case& c : cases) {
    // t = 8 for F(6,3) and F(4,5), which get the looser bound below.
    const int t = c.m + c.k - 1;
    SCOPED_TRACE(testing::Message() << "key " << c.m * 1000 + c.k << " ic " << c.ic << " oc " << c.oc);
    const Layer layer(c.ic, c.oc, c.n, c.k, c.pad);
    Tensor out;
    layer.make(c.m).forward(nullptr, layer.input, out);
    // Describes the same geometry to the double reference, in file weight order.
    lumivex_test::ConvCase g;
    g.ic = c.ic;
    g.oc = c.oc;
    g.rows = g.cols = c.n;
    g.kr = g.kc = c.k;
    g.pad_r = g.pad_c = c.pad;
    const std::vector<float> input = valuesOf(layer.input);
    const auto want = lumivex_test::referenceConvolution(g, input, layer.file_weights, layer.bias);
    std::vector<float> abs_input(input), abs_weights(layer.file_weights), abs_bias(layer.bias);
    for (float& v : abs_input) v = std::fabs(v);
    for (float& v : abs_weights) v = std::fabs(v);
    for (float& v : abs_bias) v = std::fabs(v);
    // The same convolution over absolute values gives, per output, sum |w| * |x| + |bias|, the
    // scale each error is divided by.
    const auto scale = lumivex_test::referenceConvolution(g, abs_input, abs_weights, abs_bias);
    const auto got = valuesOf(out);
    ASSERT_EQ(got.size(), want.size());
    const double bound = t == 8 ? 1e-4 : 1e-5;
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::fabs(got[i] - want[i]) / scale[i]);
    EXPECT_LT(worst, bound);
  }
}

// Each output channel o gets a kernel that is 1 only at the centre tap of its own input channel,
// so with pad 1 every output must equal its input plus bias.
TEST(MFAConvolution, CentreTapKernelGivesInputPlusBias) {
  for (int m : {2, 4, 6}) {
    Layer layer(8, 8, 9, 3, 1);
    std::vector<float> file(8 * 8 * 9, 0.f);
    // File order is (oc, ic, row, col): ((o * 8 + o) * 3 + 1) * 3 + 1 is the centre of kernel (o,
    // o).
    for (int o = 0; o < 8; ++o) file[((o * 8 + o) * 3 + 1) * 3 + 1] = 1.f;
    layer.kernels = tensorOf(Size(64, 3, 3), reorderConvolutionKernels(file, 8, 8, 3, 3));
    Tensor out;
    layer.make(m).forward(nullptr, layer.input, out);
    // Input and output are both (8, 9, 9) with channels innermost, so element i has channel i % 8;
    // F(6,3) is given 1e-4.
    for (std::uint64_t i = 0; i < out.size().total(); ++i)
      ASSERT_NEAR(out.data()[i], layer.input.data()[i] + layer.bias[i % 8], m == 6 ? 1e-4 : 1e-5)
          << "m " << m;
  }
}

// Each case breaks one constructor check; an empty message means construction must succeed, as
// F(2,5) does while F(6,5), m = 8 and m = 0 raise 'unsupported MFA params'. The padding-0 case
// fails because (8 + 0 - 3) / 1 + 1 = 6, not 8.
TEST(MFAConvolution, ConstructionChecksTheirMessages) {
  const Layer l(8, 8, 8, 3, 1);
  const Layer l5(8, 8, 8, 5, 2);
  std::vector<float> bias7(7, 0.f);
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { MFAConvolution(4, Size(3, 8, 8), l.outputSize(), 1, Tensor(Size(24, 3, 3)), l.bias); },
       assertion("_input_channels % 8 == 0")},
      {[&] { MFAConvolution(4, l.inputSize(), Size(12, 8, 8), 1, Tensor(Size(96, 3, 3)),
                            std::vector<float>(12)); },
       assertion("_output_channels % 8 == 0")},
      {[&] { MFAConvolution(4, l.inputSize(), l.outputSize(), -1, l.kernels, l.bias); },
       assertion("_padding >= 0")},
      {[&] { MFAConvolution(4, Size(8, 8, 9), l.outputSize(), 1, l.kernels, l.bias); },
       assertion("input_size.cols == (size_t) _input_n")},
      {[&] { MFAConvolution(4, l.inputSize(), Size(8, 8, 7), 1, l.kernels, l.bias); },
       assertion("output_size.cols == (size_t) _output_n")},
      {[&] { MFAConvolution(4, l.inputSize(), l.outputSize(), 1, Tensor(Size(64, 3, 5)), l.bias); },
       assertion("kernels_buffer.size().cols == (size_t) _k")},
      {[&] { MFAConvolution(4, l.inputSize(), l.outputSize(), 1, Tensor(Size(72, 3, 3)), l.bias); },
       assertion("kernels_buffer.size().channels == (size_t) _input_channels * _output_channels")},
      {[&] { MFAConvolution(4, l.inputSize(), l.outputSize(), 1, l.kernels, bias7); },
       assertion("_kernels_bias.size() == (size_t) _output_channels")},
      {[&] { MFAConvolution(4, l.inputSize(), l.outputSize(), 0, l.kernels, l.bias); },
       assertion("_output_n == (_input_n + 2 * _padding - _k) / 1 + 1")},
      {[&] { MFAConvolution(6, l5.inputSize(), l5.outputSize(), 2, l5.kernels, l5.bias); },
       "Error 'unsupported MFA params', error code: 0xd8fe01b1."},
      {[&] { MFAConvolution(8, l.inputSize(), l.outputSize(), 1, l.kernels, l.bias); },
       "Error 'unsupported MFA params', error code: 0xd8fe01b1."},
      {[&] { MFAConvolution(0, l.inputSize(), l.outputSize(), 1, l.kernels, l.bias); },
       "Error 'unsupported MFA params', error code: 0xd8fe01b1."},
      {[&] { MFAConvolution(2, l5.inputSize(), l5.outputSize(), 2, l5.kernels, l5.bias); }, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(constructionError(c.build), c.message);
  // constructionError keeps only the message, so the code of the unsupported-params error is read
  // here separately.
  try {
    MFAConvolution(6, l5.inputSize(), l5.outputSize(), 2, l5.kernels, l5.bias);
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xd8fe01b1u);
  }
}

// Forward checks the input's channels, rows and cols; the transform templates take kernel side,
// output tile and input tile (3 + 4 - 1 = 6, 5 + 4 - 1 = 8) and must match the instance's k = 3
// and m = 4.
TEST(MFAConvolution, ForwardAndTransformChecks) {
  const Layer l(8, 8, 8, 3, 1);
  const MFAConvolution mfa = l.make(4);
  Tensor out;
  EXPECT_EQ(constructionError([&] { mfa.forward(nullptr, Tensor(Size(16, 8, 8)), out); }),
            assertion("input.size().channels == (size_t) _input_channels"));
  EXPECT_EQ(constructionError([&] { mfa.forward(nullptr, Tensor(Size(8, 9, 9)), out); }),
            assertion("input.size().rows == (size_t) _input_n"));
  EXPECT_EQ(constructionError([&] { mfa.forward(nullptr, Tensor(Size(8, 8, 9)), out); }),
            assertion("input.size().cols == (size_t) _input_n"));
  Tensor tk;
  EXPECT_EQ(constructionError([&] { mfa.transformKernel<3, 4, 6>(Tensor(Size(8, 5, 5)), tk); }),
            assertion("kernel.size().rows == (size_t) _k"));
  EXPECT_EQ(constructionError([&] { mfa.transformKernel<5, 4, 8>(Tensor(Size(8, 5, 5)), tk); }),
            assertion("_k == k__"));
  EXPECT_EQ(constructionError([&] { mfa.transformInput<3, 6, 8>(nullptr, l.input, tk); }),
            assertion("_out_tile_size == out_tile_size__"));
  EXPECT_EQ(constructionError([&] { mfa.transformOutput<3, 4, 6>(nullptr, Tensor(Size(8, 12, 11)), tk); }),
            assertion("tdata.size().cols == _tn"));
  EXPECT_EQ(constructionError([&] { mfa.transformInput<3, 4, 6>(nullptr, Tensor(Size(8, 7, 8)), tk); }),
            assertion("data.size().rows == _input_n"));
}

// Every available vector path must give output bit-identical to the portable path, not merely
// close.
TEST(MFAConvolution, EveryPathGivesTheSameBits) {
  const Layer l(16, 8, 10, 3, 1);
  Tensor want;
  l.make(4, ConvVecPath::portable).forward(nullptr, l.input, want);
  for (ConvVecPath path : availableConvVecPaths()) {
    Tensor got;
    l.make(4, path).forward(nullptr, l.input, got);
    EXPECT_EQ(valuesOf(got), valuesOf(want)) << convVecPathName(path);
  }
}

// After the first forward fills the pool, later forwards on the same input must reuse the same
// blocks; only the fresh output out2 may add one.
TEST(MFAConvolution, AStreamOfEqualInputsAllocatesOnlyOnce) {
  const Layer l(8, 8, 12, 3, 1);
  const MFAConvolution mfa = l.make(4);
  BufferPool pool;
  Tensor out;
  mfa.forward(&pool, l.input, out);
  const std::size_t buffers = pool.buffers.size();
  std::vector<const AlignedFloats*> blocks;
  for (const auto& b : pool.buffers) blocks.push_back(b.get());
  const auto first = valuesOf(out);
  Tensor out2;
  // Writes out2 once, then out twice more; out is reused, so it must not need a new block.
  for (int i = 0; i < 3; ++i) mfa.forward(&pool, l.input, i == 0 ? out2 : out);
  EXPECT_EQ(pool.buffers.size(), buffers + 1);  // out2 needed one more block, nothing else
  // Pointer identity proves the earlier blocks were reused in place, not freed and reallocated.
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(pool.buffers[i].get(), blocks[i]);
  // Reusing the pool must not change the result: out after the repeats equals the first output.
  EXPECT_EQ(valuesOf(out), first);
}

}  // namespace
}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
