// The convolution layer: its record, weight order, strategy choice, and its
// forward through a loaded network.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cnn/buffer_pool.hpp"
#include "cnn/convolution_strategy.hpp"
#include "cnn/network_labels.hpp"
#include "cnn/sequential.hpp"
#include "cnn/spatial_convolution.hpp"
#include "cnn_test_util.hpp"
#include "support/conv_reference.hpp"
#include "utils/binary_io.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {
namespace {

using lumivex_test::netfile::Convolution;
using lumivex_test::netfile::Shape;
namespace nf = lumivex_test::netfile;

TEST(ConvolutionStrategy, OutputSideSelectsTheTileSize) {
  struct Case {
    int k, n, m;
  };
  // Each case gives a kernel side k, an output side n and the expected tile size m, where 0 means
  // the direct kernel. For k = 3, m is 6 only at n 17–18, 29–30 and 41–42, 0 at 5 and 100, and 4
  // otherwise; for k = 5, n = 6 gives 0.
  const std::vector<Case> cases = {
      {3, 5, 0},  {3, 6, 4},  {3, 7, 4},   {3, 16, 4},  {3, 17, 6},  {3, 18, 6}, {3, 19, 4},
      {3, 28, 4}, {3, 29, 6}, {3, 30, 6},  {3, 31, 4},  {3, 32, 4},  {3, 40, 4}, {3, 41, 6},
      {3, 42, 6}, {3, 43, 4}, {3, 100, 0}, {3, 101, 4}, {5, 6, 0},   {5, 7, 4},  {5, 40, 4},
  };
  for (const Case& c : cases) {
    // Padding (k - 1) / 2 keeps the side: input n, output n.
    const int pad = (c.k - 1) / 2;
    // With pad (k - 1) / 2 this is n + k - 1 - (k - 1) = n. For example, k 3 and n 16 give 16 + 2
    // - 2 = 16.
    const int in = c.n + c.k - 1 - 2 * pad;
    // The arguments are the enable flag, two steps, two paddings, 16 input channels, the kernel
    // sides, and the input and output sizes with 32 output channels.
    EXPECT_EQ(chooseMfaTileSize(true, 1, 1, pad, pad, 16, c.k, c.k, Size(16, in, in),
                                Size(32, c.n, c.n)),
              c.m)
        << "k " << c.k << " n " << c.n;
  }
}

TEST(ConvolutionStrategy, EveryConditionFallsBackToTheDirectKernel) {
  const Size in(16, 32, 32), out(32, 32, 32);
  // The baseline meets every condition and picks tile 4. Each line below breaks exactly one
  // condition.
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 1, 16, 3, 3, in, out), 4);
  EXPECT_EQ(chooseMfaTileSize(false, 1, 1, 1, 1, 16, 3, 3, in, out), 0);  // mfa_enabled off
  EXPECT_EQ(chooseMfaTileSize(true, 2, 1, 1, 1, 16, 3, 3, in, out), 0);   // step 2
  EXPECT_EQ(chooseMfaTileSize(true, 1, 2, 1, 1, 16, 3, 3, in, out), 0);
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 0, 16, 3, 3, in, out), 0);   // unequal padding
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 1, 1, 3, 3, Size(1, 32, 32), out), 0);  // one channel
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 0, 0, 16, 1, 1, in, out), 0);   // 1 x 1 kernel
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 1, 16, 3, 5, in, out), 0);   // 3 x 5 kernel
  // A non-square input, a 5 x 5 side and a non-square output each fall back too.
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 1, 16, 3, 3, Size(16, 32, 31), out), 0);
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 1, 16, 3, 3, Size(16, 5, 5), Size(32, 5, 5)), 0);
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 1, 16, 3, 3, in, Size(32, 32, 31)), 0);
  // Channels that are not a multiple of 8 still choose Winograd (its
  // constructor refuses them).
  EXPECT_EQ(chooseMfaTileSize(true, 1, 1, 1, 1, 3, 3, 3, Size(3, 32, 32), out), 4);
}

// One convolution layer case. It holds the shapes and a Convolution with seeded random weights,
// and builds the layer alone, as a file record, or as the reference's geometry.
struct LayerCase {
  Shape in{16, 32, 32};
  Shape out{32, 32, 32};
  Convolution conv;

  explicit LayerCase(Shape in_ = {16, 32, 32}, Shape out_ = {32, 32, 32}, int k = 3, int pad = 1,
                     int step = 1)
      : in(in_), out(out_) {
    conv.kernel_rows = conv.kernel_cols = k;
    conv.pad_rows = conv.pad_cols = pad;
    conv.d_row = conv.d_col = step;
    // Seeds 21 and 22 fix the kernels and bias, so cases with equal shapes carry equal weights.
    // There are out x in x k x k kernel values.
    conv.kernels = lumivex_test::randomFloats(std::size_t(out.channels) * in.channels * k * k, 21);
    conv.bias = lumivex_test::randomFloats(out.channels, 22);
  }
  std::string record() const { return nf::convolution(in, out, conv); }
  // Builds the layer from the record body (after the tag).
  SpatialConvolution build(bool mfa_enabled = true) const {
    // substr(4) skips the 4-byte tag, because the constructor reads from the body. The one-padding
    // flag is passed separately because the record's form depends on it.
    std::istringstream stream(record().substr(4));
    utils::binaryio::bifstream model(stream);
    utils::InferenceSettings settings;
    settings.mfa_enabled = mfa_enabled;
    return SpatialConvolution(model, settings, conv.one_padding);
  }
  lumivex_test::ConvCase geometry() const {
    return {in.channels, out.channels, in.rows,      in.cols,    conv.kernel_rows,
            conv.kernel_cols, conv.pad_rows, conv.pad_cols, conv.d_row, conv.d_col};
  }
  // Seed 23 makes every call return the same vector, which runNetwork and the reference both rely
  // on. Each value x becomes 0.5 * (x + 1).
  std::vector<float> input() const {
    auto v = lumivex_test::randomFloats(std::size_t(in.channels) * in.rows * in.cols, 23);
    for (float& x : v) x = 0.5f * (x + 1.f);
    return v;
  }
};

// Loads the layer as the only child of a network, so the loader chooses the strategy under the
// given setting. Returns the output values.
std::vector<float> runNetwork(const LayerCase& lc, bool mfa_enabled, BufferPool* pool) {
  std::istringstream stream(nf::network(lc.in, lc.out, {lc.record()}));
  utils::InferenceSettings settings;
  settings.mfa_enabled = mfa_enabled;
  const cv::Ptr<Module> net = loadNetwork(stream, settings);
  const Tensor input = cnn_test::makeTensor(Size(lc.in.channels, lc.in.rows, lc.in.cols), lc.input());
  Tensor output;
  net->forward(input, output, pool);
  return cnn_test::values(output);
}

TEST(SpatialConvolution, LoadChoosesTheStrategyAndForwardMatchesTheReference) {
  struct Case {
    LayerCase layer;
    bool mfa_enabled;
    int m;  // 0: direct
  };
  // m is the expected tile size. The 5 x 5 kernels keep the side with padding 2. The step-2 case
  // gives (9 + 2 - 3) / 2 + 1 = 5.
  const std::vector<Case> cases = {
      {LayerCase({16, 32, 32}, {32, 32, 32}), true, 4},
      {LayerCase({16, 18, 18}, {32, 18, 18}), true, 6},
      {LayerCase({16, 32, 32}, {32, 32, 32}), false, 0},
      {LayerCase({8, 7, 7}, {8, 7, 7}, 5, 2), true, 4},
      {LayerCase({8, 6, 6}, {8, 6, 6}, 5, 2), true, 0},
      {LayerCase({8, 9, 9}, {16, 5, 5}, 3, 1, 2), true, 0},  // step 2
  };
  for (const Case& c : cases) {
    const LayerCase& lc = c.layer;
    SCOPED_TRACE(testing::Message() << "n " << lc.out.rows << " k " << lc.conv.kernel_rows
                                    << " mfa_enabled " << c.mfa_enabled);
    const SpatialConvolution layer = lc.build(c.mfa_enabled);
    // A direct layer keeps its reordered kernels shaped (in x out, kernel rows, kernel cols). A
    // Winograd layer keeps no direct kernels.
    if (c.m == 0) {
      EXPECT_TRUE(layer.mfa().empty());
      EXPECT_EQ(layer.kernels_buffer().size(),
                Size(std::uint64_t(lc.in.channels) * lc.out.channels, lc.conv.kernel_rows,
                     lc.conv.kernel_cols));
    } else {
      ASSERT_FALSE(layer.mfa().empty());
      EXPECT_EQ(layer.mfa()->out_tile_size(), c.m);
      EXPECT_TRUE(layer.kernels_buffer().empty());
      EXPECT_EQ(layer.kernels_buffer().size(), Size());
    }
    // The bias is kept as read under either strategy.
    EXPECT_EQ(layer.kernels_bias(), lc.conv.bias);
    BufferPool pool;
    const auto got = runNetwork(lc, c.mfa_enabled, &pool);
    const auto want = lumivex_test::referenceConvolution(lc.geometry(), lc.input(), lc.conv.kernels,
                                                         lc.conv.bias);
    // Winograd with t = 8 (F(6,3), F(4,5)) interpolates at +-3 and rounds more.
    const bool t8 = c.m + lc.conv.kernel_rows - 1 == 8;
    EXPECT_LT(lumivex_test::normRelativeError(got, want), c.m == 0 ? 1e-6 : t8 ? 5e-4 : 1e-5);
  }
}

TEST(SpatialConvolution, RecordFormsAndWeightOrder) {
  // Output 6 x 4: rows keep 6 with padding 1, and cols give 6 - 3 + 1 = 4 with padding 0. Unequal
  // padding forces the direct kernel.
  LayerCase lc({8, 6, 6}, {8, 6, 4}, 3, 1);
  lc.conv.pad_cols = 0;  // rows padded by 1, cols not
  const SpatialConvolution separate = lc.build();
  EXPECT_EQ(separate.pad_rows(), 1);
  EXPECT_EQ(separate.pad_cols(), 0);
  EXPECT_TRUE(separate.mfa().empty());
  // File (o, ch, i, j) lands at ((i * kc + j) * oc + o) * ic + ch.
  const float* kb = separate.kernels_buffer().data();
  // For o 5, ch 3, i 2, j 1, with 8 channels on each side and a 3-wide kernel, the buffer index is
  // ((2 * 3 + 1) * 8 + 5) * 8 + 3 = 491 and the file index is ((5 * 8 + 3) * 3 + 2) * 3 + 1 = 394.
  EXPECT_EQ(kb[((2 * 3 + 1) * 8 + 5) * 8 + 3], lc.conv.kernels[((5 * 8 + 3) * 3 + 2) * 3 + 1]);

  LayerCase one({8, 6, 6}, {8, 6, 6}, 3, 1);
  one.conv.one_padding = true;
  one.conv.pad_rows = 1;
  one.conv.pad_cols = 7;  // not written in this form
  const SpatialConvolution single = one.build(false);
  // In the one-padding form the single padding value serves both directions, so cols read 1 and
  // not 7.
  EXPECT_EQ(single.pad_rows(), 1);
  EXPECT_EQ(single.pad_cols(), 1);
}

TEST(SpatialConvolution, MiniHashFoldsTheWeights) {
  LayerCase a({8, 6, 6}, {8, 6, 6});
  // Copies of a with one bias value, or one kernel weight, raised by 1.
  LayerCase b = a;
  b.conv.bias[3] += 1.f;
  LayerCase c = a;
  c.conv.kernels[7] += 1.f;
  const std::int32_t ha = a.build().mini_hash();
  EXPECT_NE(ha, b.build().mini_hash());
  EXPECT_NE(ha, c.build().mini_hash());
  // Building with the Winograd strategy off gives the same hash, so the hash follows the weights
  // as read and not the chosen strategy.
  EXPECT_EQ(ha, a.build(false).mini_hash());
}

TEST(SpatialConvolution, LoadChecksTheirMessages) {
  using cnn_test::assertion;
  using cnn_test::expectLoadError;
  const Shape in{8, 6, 6}, out{8, 6, 6};
  auto body = [&](int d_row, int d_col, const std::vector<std::int32_t>& kdims,
                  const std::vector<std::int32_t>& bdims) {
    // Each tensor carries exactly as many values as the product of its dimensions, so only the
    // field under test is wrong.
    std::size_t kn = 1, bn = 1;
    for (int d : kdims) kn *= d;
    for (int d : bdims) bn *= d;
    // The fields are paddings 1 and 1, then the two steps, then the kernel and bias tensors.
    const std::string fields = nf::i32(1) + nf::i32(1) + nf::i32(d_row) + nf::i32(d_col) +
                               nf::tensor(kdims, std::vector<float>(kn, 0.1f)) +
                               nf::tensor(bdims, std::vector<float>(bn, 0.f));
    return nf::network(in, out, {nf::record(labels::spatial_convolution, in, out, fields)});
  };
  expectLoadError(body(0, 1, {8, 8, 3, 3}, {8}), assertion("_d_row > 0"));
  expectLoadError(body(1, -2, {8, 8, 3, 3}, {8}), assertion("_d_col > 0"));
  // Negative paddings, in either record form, before any weight is used.
  auto padded = [&](std::int32_t pad_rows, std::int32_t pad_cols, bool one_padding) {
    // The one-padding form writes a single padding value under its own tag, so pad_cols is left
    // out.
    const std::string fields = nf::i32(pad_rows) + (one_padding ? "" : nf::i32(pad_cols)) + nf::i32(1) +
                               nf::i32(1) + nf::tensor({8, 8, 3, 3}, std::vector<float>(8 * 8 * 9, 0.1f)) +
                               nf::tensor({8}, std::vector<float>(8, 0.f));
    const auto tag = one_padding ? labels::spatial_convolution_one_pad : labels::spatial_convolution;
    return nf::network(in, out, {nf::record(tag, in, out, fields)});
  };
  expectLoadError(padded(-1, 1, false), assertion("_pad_rows >= 0"));
  expectLoadError(padded(1, -1, false), assertion("_pad_cols >= 0"));
  expectLoadError(padded(-2, 0, true), assertion("_pad_rows >= 0"));
  // The kernel tensor must be 4-D, with out and in matching the record's channels, and the bias
  // must be 1-D with out values.
  expectLoadError(body(1, 1, {8, 8, 9}, {8}), assertion("kernels_sizes.size() == 4"));
  expectLoadError(body(1, 1, {16, 8, 3, 3}, {8}), assertion("kernels_sizes[0] == _output_channels"));
  expectLoadError(body(1, 1, {8, 4, 3, 3}, {8}), assertion("kernels_sizes[1] == _input_channels"));
  expectLoadError(body(1, 1, {8, 8, 3, 3}, {8, 1}), assertion("bias_sizes.size() == 1"));
  expectLoadError(body(1, 1, {8, 8, 3, 3}, {4}), assertion("bias_sizes[0] == _output_channels"));

  // Three input channels pass the strategy rule and fail in the Winograd
  // constructor; there is no fall-back.
  LayerCase three({3, 32, 32}, {8, 32, 32});
  expectLoadError(nf::network(three.in, three.out, {three.record()}),
                  assertion("_input_channels % 8 == 0"));
  // With the Winograd strategy off, the same three-channel layer builds with the direct kernel.
  EXPECT_NO_THROW(three.build(false));
}

TEST(SpatialConvolution, DirectKernelChecksSurfaceAtForward) {
  // One input channel, four output channels: loads (direct kernel), fails
  // at the first forward.
  LayerCase lc({1, 8, 8}, {4, 8, 8});
  std::istringstream stream(nf::network(lc.in, lc.out, {lc.record()}));
  const cv::Ptr<Module> net = loadNetwork(stream, utils::InferenceSettings());
  const Tensor input = cnn_test::makeTensor(Size(1, 8, 8), lc.input());
  Tensor output;
  cnn_test::expectError([&] { net->forward(input, output, nullptr); },
                        cnn_test::assertion("output_channels % 8 == 0"), 0);

  // Input 2 x 2, kernel 3 x 3, padding 1: output 2 x 2.
  LayerCase small({8, 2, 2}, {8, 2, 2});
  // Padding 1 gives (2 + 2 - 3) + 1 = 2 per side, so a kernel larger than the input still yields a
  // full output.
  const auto got = runNetwork(small, true, nullptr);
  ASSERT_EQ(got.size(), 8u * 2 * 2);
  EXPECT_LT(lumivex_test::maxRelativeError(
                got, lumivex_test::referenceConvolution(small.geometry(), small.input(),
                                                        small.conv.kernels, small.conv.bias)),
            1e-5);

}

TEST(SpatialConvolution, LoadChecksTheWindowGeometry) {
  // A record whose output size disagrees with its geometry, or whose kernel
  // does not fit the padded input, is refused at load.
  struct Case {
    Shape in, out;
    int kernel, pad;
    std::string message;
  } cases[] = {
      {{8, 6, 6}, {8, 5, 5}, 3, 1, cnn_test::assertion("output.size() == _output_size")},
      {{8, 6, 6}, {8, 6, 5}, 3, 1, cnn_test::assertion("output.size() == _output_size")},
      {{8, 6, 6}, {8, 6, 6}, 3, 1073741823,
       cnn_test::assertion("output.size() == _output_size")},
      {{8, 2, 6}, {8, 1, 4}, 3, 0, cnn_test::assertion("input_rows + 2 * rows_padding >= kernel_rows")},
      {{8, 6, 2}, {8, 4, 1}, 3, 0, cnn_test::assertion("input_cols + 2 * cols_padding >= kernel_cols")},
  };
  // Wrong output sizes, and a padding of 1073741823 whose output side is far from 6, fail on the
  // output check. The last two cases give a 2-row or 2-col input and no padding to a kernel of 3.
  for (const Case& c : cases) {
    // LayerCase sets steps of 1, so only the shapes, kernel and padding vary here.
    LayerCase lc(c.in, c.out, c.kernel, c.pad);
    cnn_test::expectLoadError(nf::network(lc.in, lc.out, {lc.record()}), c.message);
  }
  // The same geometry with its own output size loads and runs.
  LayerCase right({8, 6, 6}, {8, 6, 6}, 3, 1);
  // 8 x 6 x 6 values from the loaded network show that both the load and the forward went through.
  EXPECT_EQ(runNetwork(right, true, nullptr).size(), 8u * 6 * 6);
}

}  // namespace
}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
