// SpatialBatchNormalization, SpatialMaxPooling and SpatialAveragePooling.
#include <gtest/gtest.h>

#include <cmath>

#include "cnn/spatial_pooling.hpp"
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

// Gives (13i mod 17) - 6.5, which cycles through 17 distinct values from -6.5 to 9.5, none of them
// zero. For example, i = 1 gives 13 - 6.5 = 6.5.
std::vector<float> sequence(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = float((i * 13) % 17) - 6.5f;
  return v;
}

// Maps a netfile Shape to a Size in the order channels, rows, cols.
Size sizeOf(Shape s) { return Size(s.channels, s.rows, s.cols); }

}  // namespace

TEST(BatchNormalizationTest, OneFmaPerValueWithChannelWeights) {
  const Shape s{12, 3, 3};  // three vectors per pixel, 9 pixels
  std::vector<float> w(12), b(12);
  for (int i = 0; i < 12; ++i) {
    w[i] = 0.3f * float(i) - 1.1f;
    b[i] = 0.01f * float(i * i);
  }
  cv::Ptr<Module> net = loadBytes(network(s, s, {batchNormalization(s, w, b)}));
  const std::vector<float> in = sequence(108);
  Tensor input = makeTensor(sizeOf(s), in), output;
  net->forward(input, output, nullptr);
  const std::vector<float> out = values(output);
  // Values are stored channel-fastest: 108 values are 9 pixels of 12 channels, so value i uses
  // channel i % 12. fmaf gives the single-rounding result the layer must match bit for bit.
  for (int i = 0; i < 108; ++i) EXPECT_EQ(out[i], std::fmaf(in[i], w[i % 12], b[i % 12])) << i;
}

TEST(BatchNormalizationTest, Checks) {
  const Shape s10{10, 1, 1};
  cv::Ptr<Module> net =
      loadBytes(network(s10, s10, {batchNormalization(s10, std::vector<float>(10, 1), std::vector<float>(10, 0))}));
  Tensor in = makeTensor(Size(10, 1, 1), std::vector<float>(10, 1.0f)), out;
  // Ten channels load, but the forward needs a multiple of 4, so this check only fires at the
  // first forward.
  expectError([&] { net->forward(in, out, nullptr); }, assertion("_channels % 4 == 0"), 0);
  const Shape s{4, 1, 1};
  // A bias of 2 values against 4 channels is refused. The next record gives a 2 x 2 weight tensor
  // where a vector is required.
  expectLoadError(network(s, s, {batchNormalization(s, {1, 2, 3, 4}, {1, 2})}), assertion("bias_sizes[0] == _channels"));
  expectLoadError(network(s, s, {record(0x25a97d5f, s, s, tensor({2, 2}, {1, 2, 3, 4}) + vectorTensor({0, 0, 0, 0}))}),
                  assertion("weights_sizes.size() == 1"));
}

TEST(PoolingTest, MaxPoolingGeometryAndValues) {
  struct Case {
    Shape in, out;
  } cases[] = {{{4, 8, 8}, {4, 4, 4}}, {{4, 7, 7}, {4, 3, 3}}, {{3, 7, 7}, {3, 3, 3}}};
  for (const auto& c : cases) {
    Pooling p;  // 2x2, steps 2, unpadded
    // Unpadded 2 x 2 windows with step 2 give (n - 2) / 2 + 1 outputs per side, so 8 gives 4 and 7
    // gives 3; the last row and column of a 7 side are dropped. Three channels are accepted as
    // well as four.
    cv::Ptr<Module> net = loadBytes(network(c.in, c.out, {maxPooling(c.in, c.out, p)}));
    const std::vector<float> in = sequence(std::size_t(c.in.channels) * c.in.rows * c.in.cols);
    Tensor input = makeTensor(sizeOf(c.in), in), output;
    BufferPool pool;
    net->forward(input, output, &pool);
    ASSERT_EQ(output.size(), sizeOf(c.out));
    // The input index is (r * W + q) * C + ch: pixels in row-major order, with channels innermost.
    const int C = c.in.channels, W = c.in.cols;
    for (int i = 0; i < c.out.rows; ++i)
      for (int j = 0; j < c.out.cols; ++j)
        for (int ch = 0; ch < C; ++ch) {
          // Starts below every sequence value, so the first element of each window always replaces
          // it.
          float m = -1.0e9f;
          for (int r = 2 * i; r < 2 * i + 2; ++r)
            for (int q = 2 * j; q < 2 * j + 2; ++q) m = std::max(m, in[(r * W + q) * C + ch]);
          EXPECT_EQ(output.at(i, j, ch), m);
        }
  }
}

TEST(PoolingTest, PaddedAverageCornerDividesByFullWindow) {
  const Shape s{4, 4, 4};
  // The fields in order are kernel 3 x 3, steps 1 and 1, padded, and padding 1 and 1. The side is
  // kept, since (4 + 2 - 3) / 1 + 1 = 4.
  Pooling p{3, 3, 1, 1, true, 1, 1};
  cv::Ptr<Module> net = loadBytes(network(s, s, {averagePooling(s, s, p)}));
  const std::vector<float> in = sequence(64);
  Tensor input = makeTensor(sizeOf(s), in), output;
  net->forward(input, output, nullptr);
  const float ninth = 1.0f / 9.0f;
  for (int ch = 0; ch < 4; ++ch) {
    // Corner (0, 0): pixels (0,0), (0,1), (1,0), (1,1) only.
    const float sum = ((in[0 * 4 + ch] + in[1 * 4 + ch]) + in[4 * 4 + ch]) + in[5 * 4 + ch];
    // The divisor stays 9 even though only 4 of the 9 window cells lie inside the input.
    EXPECT_EQ(output.at(0, 0, ch), sum * ninth);
  }
}

TEST(PoolingTest, WindowInsidePaddingGivesMinusOneThousandMillion) {
  // 2 x 2 input, 2 x 2 windows, padding 2, steps 2: (2 + 4 - 2) / 2 + 1 = 3.
  const Shape in{4, 2, 2}, out{4, 3, 3};
  Pooling p{2, 2, 2, 2, true, 2, 2};
  cv::Ptr<Module> net = loadBytes(network(in, out, {maxPooling(in, out, p)}));
  const std::vector<float> data = sequence(16);
  Tensor input = makeTensor(sizeOf(in), data), output;
  net->forward(input, output, nullptr);
  EXPECT_EQ(output.at(0, 0, 0), -1.0e9f);  // rows -2..-1, cols -2..-1
  EXPECT_EQ(output.at(2, 2, 3), -1.0e9f);  // rows 2..3, cols 2..3
  for (int ch = 0; ch < 4; ++ch) {         // rows 0..1, cols 0..1: the whole input
    float m = data[ch];
    for (int px = 1; px < 4; ++px) m = std::max(m, data[px * 4 + ch]);
    EXPECT_EQ(output.at(1, 1, ch), m);
  }
}

TEST(PoolingTest, ChannelAndGeometryChecks) {
  // 6 channels: fails after the output was prepared.
  Tensor input = makeTensor(Size(6, 4, 4), sequence(96)), output;
  expectError([&] { nyx::cnn::meat_simd128::spatialMaxPooling(nullptr, input, 0, 0, 2, 2, 2, 2, output); },
              assertion("(channels < 4) || (channels % 4 == 0)"), 0);
  EXPECT_EQ(output.size(), Size(6, 2, 2));
  Tensor untouched;
  // Kernel rows 5 exceed the 4 input rows. This check fires before the output is sized, so
  // untouched stays empty.
  expectError([&] { nyx::cnn::meat_simd128::spatialAveragePooling(nullptr, input, 0, 0, 5, 2, 1, 1, untouched); },
              assertion("input_rows >= kernel_rows"), 0);
  EXPECT_TRUE(untouched.empty());

  // The window geometry is checked against the record's own sizes at load.
  const Shape in{4, 8, 8};
  struct GeometryCase {
    Shape out;
    Pooling p;
    std::string message;
  } geometry[] = {
      {{4, 3, 3}, Pooling(), assertion("output.size() == _output_size")},
      {{4, 4, 3}, Pooling(), assertion("output.size() == _output_size")},
      {{4, 1, 1}, {9, 2, 1, 1}, assertion("input_rows >= kernel_rows")},
      {{4, 1, 1}, {2, 9, 1, 1}, assertion("input_cols >= kernel_cols")},
      // Paddings far beyond the input no longer size a forward's output.
      {{4, 4, 4}, {2, 2, 2, 2, true, 2147483647, 2147483647}, assertion("output.size() == _output_size")},
      {{4, 4, 4}, {2, 2, 2, 2, true, 0, 1}, assertion("output.size() == _output_size")},
  };
  // Each geometry is tried on both pooling kinds, and both must refuse it with the same message.
  // For example, an 8 side with Pooling() must give 4, not 3.
  for (const auto& c : geometry) {
    SCOPED_TRACE(c.message);
    expectLoadError(network(in, c.out, {maxPooling(in, c.out, c.p)}), c.message);
    expectLoadError(network(in, c.out, {averagePooling(in, c.out, c.p)}), c.message);
  }

  struct Case {
    Pooling p;
    std::string message;
  } cases[] = {
      {{0, 2, 2, 2}, assertion("_kernel_rows > 0")}, {{2, -1, 2, 2}, assertion("_kernel_cols > 0")},
      {{2, 2, 0, 2}, assertion("_d_row > 0")},       {{2, 2, 2, 0}, assertion("_d_col > 0")},
      {{2, 2, 2, 2, true, -1, 0}, assertion("_pad_rows >= 0")},
      {{2, 2, 2, 2, true, 0, -3}, assertion("_pad_cols >= 0")},
  };
  const Shape out{4, 4, 4};
  // Only the average kind is tried here. Each case breaks one parameter and keeps the others
  // valid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expectLoadError(network(in, out, {averagePooling(in, out, c.p)}), c.message);
  }
  // Pooling keeps the channel count, so an 8-channel output for 4 input channels is refused.
  expectLoadError(network(in, {8, 4, 4}, {maxPooling(in, {8, 4, 4}, Pooling())}),
                  assertion("input_size().channels == output_size().channels"));
}
