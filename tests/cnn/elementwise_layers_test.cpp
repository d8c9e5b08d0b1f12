// ReLU, Sigmoid, Tanh, MulConstant, PReLU, Narrow and View.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cnn_test_util.hpp"

using namespace lumivex_test::netfile;
using cnn_test::assertion;
using cnn_test::expectError;
using cnn_test::expectLoadError;
using cnn_test::loadBytes;
using cnn_test::makeTensor;
using cnn_test::values;
using nyx::cnn::BufferPool;
using nyx::cnn::Module;
using nyx::cnn::Size;
using nyx::cnn::Tensor;

namespace {

std::vector<float> run(const std::string& file, const Size& in_size, const std::vector<float>& in) {
  cv::Ptr<Module> net = loadBytes(file);
  Tensor input = makeTensor(in_size, in);
  Tensor output;
  BufferPool pool;
  net->forward(input, output, &pool);
  // The input is never changed (compared bit for bit: NaN included).
  EXPECT_EQ(0, std::memcmp(input.data(), in.data(), in.size() * sizeof(float)));
  return values(output);
}

}  // namespace

// ReLU on the same seven inputs, cut to 3 and then run whole at 7, so the two lengths reach the
// layer with different counts; the test name ties them to the scalar tail and the vector groups.
TEST(ElementwiseLayersTest, ReluScalarTailAndVectorGroups) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int n : {3, 7}) {
    const Shape s{1, 1, n};
    // resize keeps the first n values: at n = 3 the layer sees {-1.5, 2, -0}, and the NaN in slot
    // 5 reaches it only at n = 7.
    std::vector<float> in = {-1.5f, 2.0f, -0.0f, -3.0f, 4.0f, nan, -7.0f};
    in.resize(n);
    const std::vector<float> out = run(network(s, s, {relu(s)}), Size(1, 1, n), in);
    for (int i = 0; i < n; ++i) {
      // Any NaN passes: only NaN-ness is required, not a particular payload.
      if (std::isnan(in[i])) {
        EXPECT_TRUE(std::isnan(out[i]));
      } else {
        EXPECT_EQ(out[i], in[i] < 0 ? 0.0f : in[i]) << i;
        // Negatives must become +0, not -0; -0.0 is not < 0, so in[2] must come back as -0.0 with
        // its sign bit set, which EXPECT_EQ alone cannot tell from +0.
        EXPECT_EQ(std::signbit(out[i]), in[i] < 0 ? false : std::signbit(in[i])) << i;
      }
    }
  }
}

// Both layers must match the float formulas exactly (EXPECT_EQ, not NEAR) on ordinary inputs and
// at extremes where exp overflows.
TEST(ElementwiseLayersTest, SigmoidAndTanhFormulasAndSaturation) {
  const Shape s{1, 1, 8};
  const std::vector<float> in = {0.0f, 1.0f, -2.5f, 30.0f, 100.0f, -100.0f, 1e30f, -1e30f};
  const std::vector<float> sig = run(network(s, s, {sigmoid(s)}), Size(1, 1, 8), in);
  const std::vector<float> th = run(network(s, s, {tanh(s)}), Size(1, 1, 8), in);
  for (int i = 0; i < 8; ++i) {
    const float x = in[i];
    // At x = -100, exp(100) overflows to inf in float and 1 / (inf + 1) is exactly 0; at x = 1e30,
    // exp(-1e30) is 0 and the result is exactly 1.
    EXPECT_EQ(sig[i], 1.0f / (std::exp(-x) + 1.0f)) << i;
    // Tanh must stay finite even at ±1e30, where the quotient formula would give inf / inf.
    EXPECT_FALSE(std::isnan(th[i])) << i;
    // For |x| < 20 tanh must equal the exp quotient bit for bit; inputs 30, 100, -100, 1e30 and
    // -1e30 take the other branch and must be exactly ±1.
    if (std::fabs(x) < 20.0f) {
      EXPECT_EQ(th[i], (std::exp(x) - std::exp(-x)) / (std::exp(-x) + std::exp(x))) << i;
    } else {
      EXPECT_EQ(th[i], x > 0 ? 1.0f : -1.0f) << i;
    }
  }
  // Slot 5 is x = -100 and slot 4 is x = 100: sigmoid saturates to exactly 0 and 1 there.
  EXPECT_EQ(sig[5], 0.0f);
  EXPECT_EQ(sig[4], 1.0f);
}

// The weight tensor of this record must be one-dimensional with exactly one element: shape {1, 1}
// fails the dimension count and shape {2} fails the length.
TEST(ElementwiseLayersTest, MulConstantRecordChecks) {
  const Shape s{4, 1, 1};
  expectLoadError(network(s, s, {record(0x19f0f2d9, s, s, tensor({1, 1}, {2.0f}))}),
                  assertion("w_sizes.size() == 1"));
  expectLoadError(network(s, s, {record(0x19f0f2d9, s, s, tensor({2}, {2.0f, 3.0f}))}),
                  assertion("w_sizes[0] == 1"));
}

// Expected values are one fmaf per element, w * min(x, 0) + max(x, 0), with channels interleaved
// per pixel so element i belongs to channel i % 8.
TEST(ElementwiseLayersTest, PReluAppliesChannelWeightsAsOneFma) {
  const Shape s{8, 3, 3};  // 9 pixels: one block of 8 and one single pixel
  std::vector<float> w = {0.1f, 0.25f, -1.0f, 3.0f, 0.0f, 0.7f, 1e-3f, 2.0f};
  std::vector<float> in(72);
  // (i * 7) % 11 runs over the integers 0..10, so inputs lie in [-5.3, 4.7] and are never zero: i
  // = 1 gives 1.7, i = 2 gives 14 % 11 - 5.3 = -2.3.
  for (int i = 0; i < 72; ++i) in[i] = float((i * 7) % 11) - 5.3f;
  const std::vector<float> out = run(network(s, s, {prelu(s, w)}), Size(8, 3, 3), in);
  for (int i = 0; i < 72; ++i) {
    const float x = in[i];
    // Worked case: i = 2 is channel 2 with w = -1 and x = -2.3, so fmaf(-1, -2.3, 0) = 2.3.
    EXPECT_EQ(out[i], std::fmaf(w[i % 8], x < 0 ? x : 0.0f, x < 0 ? 0.0f : x)) << i;
  }
}

// Six channels load, but forward rejects them because the channel count is not a multiple of 4;
// the load itself rejects a weight count that differs from the channel count, and weights that are
// not one-dimensional.
TEST(ElementwiseLayersTest, PReluChecks) {
  const Shape s6{6, 1, 1};
  cv::Ptr<Module> net = loadBytes(network(s6, s6, {prelu(s6, {1, 1, 1, 1, 1, 1})}));
  Tensor in = makeTensor(Size(6, 1, 1), {1, 2, 3, 4, 5, 6});
  Tensor out;
  expectError([&] { net->forward(in, out, nullptr); }, assertion("_channels % 4 == 0"), 0);
  const Shape s{4, 1, 1};
  expectLoadError(network(s, s, {prelu(s, {1, 2})}), assertion("weights_sizes[0] == _channels"));
  expectLoadError(network(s, s, {record(0x10b22b34, s, s, tensor({2, 2}, {1, 2, 3, 4}))}),
                  assertion("weights_sizes.size() == 1"));
}

// data[i] = i, so each output value names its source index: pixel p, channel c must hold input
// channel 4 + c of the same pixel, e.g. got[8] = data[20] = 20.
TEST(ElementwiseLayersTest, NarrowCopiesTheChannelSliceOfEveryPixel) {
  const Shape in{16, 8, 8}, out{8, 8, 8};
  std::vector<float> data(16 * 64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i);
  const std::vector<float> got = run(network(in, out, {narrow(in, out, 4, 8)}), Size(16, 8, 8), data);
  // 8 kept channels times 64 pixels.
  ASSERT_EQ(got.size(), 8u * 64);
  for (int p = 0; p < 64; ++p)
    for (int c = 0; c < 8; ++c) EXPECT_EQ(got[p * 8 + c], data[p * 16 + 4 + c]);
}

// Each case breaks one load rule and pins both the full message and the error code; the last case
// uses assertion(), whose code is 0.
TEST(ElementwiseLayersTest, NarrowLoadChecks) {
  struct Case {
    Shape in, out;
    std::int32_t offset, length;
    std::string message;
    std::uint32_t code;
  } cases[] = {
      // Rows against rows and cols against cols: a non-square map keeps its shape.
      {{8, 5, 7}, {4, 7, 5}, 0, 4,
       "Assertion 'input_size().rows == output_size().rows && input_size().cols == output_size().cols' failed, "
       "error code: 0x83be4309.",
       0x83be4309},
      {{8, 5, 7}, {4, 5, 7}, 0, 8, "Assertion 'output_size().channels == _length' failed, error code: 0xa90b4603.",
       0xa90b4603},
      {{8, 1, 1}, {8, 1, 1}, 4, 8,
       "Assertion 'input_size().channels >= _length + _offset' failed, error code: 0x65d6f242.", 0x65d6f242},
      {{8, 1, 1}, {4, 1, 1}, 2, 4, "Assertion '_offset % 4 == 0' failed, error code: 0xb1733925.", 0xb1733925},
      {{12, 1, 1}, {6, 1, 1}, 4, 6, "Assertion '_length % 4 == 0' failed, error code: 0x8c9d0e9f.", 0x8c9d0e9f},
      {{10, 1, 1}, {4, 1, 1}, 4, 4, "Assertion 'input_size().channels % 4 == 0' failed, error code: 0xc1644476.",
       0xc1644476},
      {{8, 1, 1}, {4, 1, 1}, -4, 4, assertion("_offset >= 0"), 0},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case's expected message, so the broken rule is visible in the
    // output.
    SCOPED_TRACE(c.message);
    expectLoadError(network(c.in, c.out, {narrow(c.in, c.out, c.offset, c.length)}), c.message, c.code);
  }
  // The same non-square shape on both sides loads.
  const Shape in{8, 5, 7}, out{4, 5, 7};
  EXPECT_TRUE(loadBytes(network(in, out, {narrow(in, out, 4, 4)})));
}

TEST(ElementwiseLayersTest, ViewReshapesInChannelMajorOrder) {
  const Shape in{2, 1, 2}, out{4, 1, 1};
  // Pixels p0 = (a0, a1) = (1, 2) and p1 = (b0, b1) = (3, 4).
  EXPECT_EQ(run(network(in, out, {view(in, out)}), Size(2, 1, 2), {1, 2, 3, 4}),
            (std::vector<float>{1, 3, 2, 4}));
  // (3, 2, 2) -> (2, 3, 2): value v = (ch * R + r) * W + c on both sides.
  const Shape a{3, 2, 2}, b{2, 3, 2};
  // Input is stored pixel-major with channels innermost, at index (r * 2 + c) * 3 + ch, and each
  // slot holds its channel-major position under shape (3, 2, 2).
  std::vector<float> data(12);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int ch = 0; ch < 3; ++ch) data[(r * 2 + c) * 3 + ch] = float((ch * 2 + r) * 2 + c);
  // Output slot (r, c, ch) of shape (2, 3, 2) must hold its channel-major position under the new
  // shape; e.g. r = 1, c = 0, ch = 0 expects (0 * 3 + 1) * 2 + 0 = 2.
  const std::vector<float> got = run(network(a, b, {view(a, b)}), Size(3, 2, 2), data);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c)
      for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(got[(r * 2 + c) * 2 + ch], float((ch * 3 + r) * 2 + c));
  // Equal sizes: a plain copy.
  EXPECT_EQ(run(network(a, a, {view(a, a)}), Size(3, 2, 2), data), data);
  // 3 * 2 * 2 = 12 elements cannot be viewed as 5.
  expectLoadError(network(a, {5, 1, 1}, {view(a, {5, 1, 1})}),
                  assertion("input_size().total() == output_size().total()"));
}
