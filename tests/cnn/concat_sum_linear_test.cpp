// Copy, DepthConcat, DepthSum, L2Normalize and Linear.
#include <gtest/gtest.h>

#include <cmath>

#include "cnn/depth_concat.hpp"
#include "cnn/sequential.hpp"
#include "cnn_test_util.hpp"

using namespace lumivex_test::netfile;
using cnn_test::assertion;
using cnn_test::expectLoadError;
using cnn_test::loadBytes;
using cnn_test::makeTensor;
using cnn_test::values;
using nyx::cnn::BufferPool;
using nyx::cnn::Module;
using nyx::cnn::Size;
using nyx::cnn::Tensor;

namespace {

// Converts the writer's Shape into the engine's Size, keeping the channels, rows, cols order that
// both use.
Size sizeOf(Shape s) { return Size(s.channels, s.rows, s.cols); }

// Deterministic test data that never contains zero: (i * 29) % 23 is an integer and 11.25 is not,
// so each value is a nonzero quarter-step, e.g. i = 0 gives -11.25 and i = 1 gives 6 - 11.25 =
// -5.25. The nonzero values let the concat test tell copied data from zero fill.
std::vector<float> sequence(std::size_t n, float scale = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * (float((i * 29) % 23) - 11.25f);
  return v;
}

// Each call builds the input tensor, runs it through a fresh BufferPool and returns the output's
// floats in storage order (channels innermost).
std::vector<float> forward(const cv::Ptr<Module>& net, Shape in, const std::vector<float>& data) {
  Tensor input = makeTensor(sizeOf(in), data), output;
  BufferPool pool;
  net->forward(input, output, &pool);
  return values(output);
}

// Expects the network's root to be a Sequential whose first child is the DepthConcat; a reference
// dynamic_cast throws std::bad_cast if either guess is wrong.
const nyx::cnn::meat_simd128::DepthConcat& concatOf(const cv::Ptr<Module>& net) {
  const auto& root = dynamic_cast<const nyx::cnn::meat_simd128::Sequential&>(*net);
  return dynamic_cast<const nyx::cnn::meat_simd128::DepthConcat&>(*root.modules().front());
}

}  // namespace

TEST(DepthConcatTest, SmallerBranchIsCentredWithZerosAround) {
  // Branch 1: (4, 5, 5) by a pooling that keeps the size; branch 2: (4, 3, 4).
  const Shape in{4, 5, 5}, out{8, 5, 5}, small{4, 3, 4};
  const std::string b1 = copy(in);
  const std::string b2 = maxPooling(in, small, Pooling{3, 2, 1, 1});  // (5-3)+1 = 3 rows, (5-2)+1 = 4 cols
  cv::Ptr<Module> net = loadBytes(network(in, out, {depthConcat(in, out, {b1, b2})}));
  EXPECT_FALSE(concatOf(net).fastPath());
  const std::vector<float> data = sequence(100);
  const std::vector<float> got = forward(net, in, data);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      // Pixel (y, x) starts at (y * 5 + x) * 8 in the 8-channel output; its first 4 channels come
      // from the copy branch and the last 4 from the pooled branch.
      const float* px = &got[(y * 5 + x) * 8];
      for (int c = 0; c < 4; ++c) EXPECT_EQ(px[c], data[(y * 5 + x) * 4 + c]);
      const bool inside = y >= 1 && y <= 3 && x <= 3;  // offsets floor(2/2) = 1, floor(1/2) = 0
      for (int c = 0; c < 4; ++c) {
        if (!inside) {
          EXPECT_EQ(px[4 + c], 0.0f) << y << "," << x;
        } else {
          // Maps the output pixel back into the 3 x 4 pooled plane: shift rows by the 1-row
          // offset, columns by 0, then take the 3 x 2 window maximum over the input.
          const int r = y - 1, q = x;
          // Starts below every value sequence can produce, whose minimum is -11.25.
          float m = -1.0e9f;
          for (int i = r; i < r + 3; ++i)
            for (int j = q; j < q + 2; ++j) m = std::max(m, data[(i * 5 + j) * 4 + c]);
          EXPECT_EQ(px[4 + c], m) << y << "," << x;
        }
      }
    }
}

TEST(DepthConcatTest, FullSizeBranchesTakeTheFastPath) {
  // Branch 1: 8 channels (copy); branch 2: 12 channels (the input and its channels 4..7).
  const Shape in{8, 2, 3}, half{4, 2, 3}, mid{12, 2, 3}, out{20, 2, 3};
  // The nested concat yields 12 channels: the 8 copied inputs, then narrow's 4 channels, which the
  // checks below show are input channels 4..7.
  const std::string b2 = depthConcat(in, mid, {copy(in), narrow(in, half, 4, 4)});
  cv::Ptr<Module> net = loadBytes(network(in, out, {depthConcat(in, out, {copy(in), b2})}));
  EXPECT_TRUE(concatOf(net).fastPath());
  const std::vector<float> data = sequence(48);
  const std::vector<float> got = forward(net, in, data);
  for (int p = 0; p < 6; ++p) {
    for (int c = 0; c < 8; ++c) {
      // Output channels 0..7 come from the outer copy and 8..15 from the inner copy, so both hold
      // the input; the narrow's four channels land at 16..19.
      EXPECT_EQ(got[p * 20 + c], data[p * 8 + c]);
      EXPECT_EQ(got[p * 20 + 8 + c], data[p * 8 + c]);
    }
    for (int c = 0; c < 4; ++c) EXPECT_EQ(got[p * 20 + 16 + c], data[p * 8 + 4 + c]);
  }
}

TEST(DepthConcatTest, LoadChecks) {
  const Shape in{4, 5, 5}, other{4, 4, 4};
  // A hand-built concat record whose branch count is zero.
  expectLoadError(network(in, {8, 5, 5}, {record(0x14d791f8, in, {8, 5, 5}, i32(0))}), assertion("count > 0"));
  expectLoadError(network(in, {8, 5, 5}, {depthConcat(in, {8, 5, 5}, {copy(in), copy(other)})}),
                  assertion("module->input_size() == input_size()"));
  expectLoadError(network(in, {12, 5, 5}, {depthConcat(in, {12, 5, 5}, {copy(in), copy(in)})}),
                  assertion("channels_sum == output_size().channels"));
  const Shape small{4, 3, 4};
  const std::string b2 = maxPooling(in, small, Pooling{3, 2, 1, 1});
  // Both branches are 3 rows tall, so their maximum, 3, falls short of the 5 output rows.
  expectLoadError(network(in, {8, 5, 5}, {depthConcat(in, {8, 5, 5}, {b2, b2})}), assertion("max_rows == output_size().rows"));
  const Shape wide{4, 3, 5};
  const std::string b3 = maxPooling(in, wide, Pooling{3, 1, 1, 1});
  // The widest branch is 5 columns (3 x 5 beside 3 x 4), not the declared 6; the rows, 3, match,
  // so only the column check fails.
  expectLoadError(network(in, {8, 3, 6}, {depthConcat(in, {8, 3, 6}, {b3, b2})}), assertion("max_cols == output_size().cols"));
}

TEST(DepthSumTest, VersionOneAddsGroupsLeftToRight) {
  const Shape in{24, 1, 2}, out{8, 1, 2};
  // Version one with k = 3 splits the 24 channels into three groups of 8 and sums them per pixel;
  // the 0.37 scale gives inexact floats so the left-to-right grouping shows in the bits.
  cv::Ptr<Module> net = loadBytes(network(in, out, {depthSum(in, out, 3)}));
  const std::vector<float> a = sequence(48, 0.37f);
  const std::vector<float> got = forward(net, in, a);
  for (int p = 0; p < 2; ++p)
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(got[p * 8 + j], (a[p * 24 + j] + a[p * 24 + 8 + j]) + a[p * 24 + 16 + j]);
}

TEST(DepthSumTest, VersionTwoCopiesTheTail) {
  const Shape in{12, 2, 1}, out{8, 2, 1};
  // The arguments are k = 2, sum length 4 and copy length 4: 12 input channels = 4 * 2 + 4, and 8
  // outputs = 4 summed + 4 copied from input channels 8..11.
  cv::Ptr<Module> net = loadBytes(network(in, out, {depthSumV2(in, out, 2, 4, 4)}));
  const std::vector<float> a = sequence(24);
  const std::vector<float> got = forward(net, in, a);
  for (int p = 0; p < 2; ++p) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ(got[p * 8 + j], a[p * 12 + j] + a[p * 12 + 4 + j]);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(got[p * 8 + 4 + j], a[p * 12 + 8 + j]);
  }
}

TEST(DepthSumTest, LoadChecks) {
  const Shape in{12, 1, 1}, out{8, 1, 1};
  // Each case pairs a child record with the first check it must fail. In the last, 0x40000002 * 4
  // is 0x100000008, whose low 32 bits are 8, and 8 + 4 would equal the 12 input channels.
  struct Case {
    std::string record;
    std::string message;
  } cases[] = {
      {depthSum(in, {4, 1, 1}, 1), assertion("_k >= 2")},
      {depthSum({12, 1, 1}, {6, 1, 1}, 2), assertion("_sum_l % 4 == 0")},
      {depthSumV2(in, out, 2, 0, 4), assertion("_sum_l > 0")},
      {depthSumV2(in, out, 2, 4, -4), assertion("_copy_l >= 0")},
      {depthSumV2(in, out, 2, 6, 0), assertion("_sum_l % 4 == 0")},
      {depthSumV2(in, out, 2, 4, 2), assertion("_copy_l % 4 == 0")},
      {depthSumV2({12, 2, 1}, out, 2, 4, 4), assertion("input_size().rows == output_size().rows")},
      {depthSumV2({12, 1, 2}, out, 2, 4, 4), assertion("input_size().cols == output_size().cols")},
      {depthSumV2(in, out, 3, 4, 4), assertion("input_size().channels == size_t(_sum_l * _k + _copy_l)")},
      {depthSumV2(in, {12, 1, 1}, 2, 4, 4), assertion("output_size().channels == size_t(_sum_l + _copy_l)")},
      // _sum_l * _k wraps around in 32 bits: refused, never wrapped into a match.
      {depthSumV2({12, 1, 1}, {8, 1, 1}, 0x40000002, 4, 4),
       assertion("input_size().channels == size_t(_sum_l * _k + _copy_l)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The wrapper reuses the 40 bytes after the child record's leading 4-byte field, writes a 1,
    // then the whole child. The error code must be the default 0.
    const std::string bytes = c.record;
    // The root's sizes must match the child's for the checks to reach the child.
    expectLoadError(i32(0x43e6f0b4) + i32(0x38ead45a) + bytes.substr(4, 40) + i32(1) + bytes + i32(0x0ab74927),
                    c.message);
  }
}

TEST(L2NormalizeTest, GroupsScaleToUnitLengthAndZeroGroupsStay) {
  const Shape s{4, 1, 1};
  // Grouped with n = 2: channels {3, 4} have norm 5 and scale to 0.6 and 0.8; the all-zero group
  // {0, 0} must come out as zeros.
  cv::Ptr<Module> grouped = loadBytes(network(s, s, {l2NormalizeGrouped(s, 2)}));
  // The exact expectation multiplies by float(1 / 5), a reciprocal, rather than dividing by the
  // norm.
  EXPECT_EQ(forward(grouped, s, {3, 4, 0, 0}), (std::vector<float>{3.0f * float(1.0 / 5.0), 4.0f * float(1.0 / 5.0), 0, 0}));
  EXPECT_FLOAT_EQ(forward(grouped, s, {3, 4, 0, 0})[0], 0.6f);
  cv::Ptr<Module> whole = loadBytes(network(s, s, {l2Normalize(s)}));
  const std::vector<float> x = {1, -2, 2, 4};
  float sum = 0;
  // The expected sum builds squares with fmaf in channel order: 1 + 4 + 4 + 16 = 25, so the scale
  // is 1 / 5.
  for (float v : x) sum = std::fmaf(v, v, sum);
  const float scale = float(1.0 / std::sqrt(double(sum)));
  const std::vector<float> got = forward(whole, s, x);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], x[i] * scale);
  // With one NaN channel, the test expects channel 0 to stay NaN and channel 1 to keep its 1.
  const float nan = std::nanf("");
  const std::vector<float> with_nan = forward(whole, s, {nan, 1, 1, 1});
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 1.0f);
}

TEST(L2NormalizeTest, LoadChecks) {
  const Shape s{6, 1, 1};
  expectLoadError(network(s, s, {l2NormalizeGrouped(s, 4)}), assertion("input_size().channels % _n == 0"));
  // A group size of 0 or -3 fails the same divisibility check as 4, which does not divide 6.
  expectLoadError(network(s, s, {l2NormalizeGrouped(s, 0)}), assertion("input_size().channels % _n == 0"));
  expectLoadError(network(s, s, {l2NormalizeGrouped(s, -3)}), assertion("input_size().channels % _n == 0"));
  const Shape t{4, 2, 1};
  expectLoadError(network(t, t, {l2Normalize(t)}), assertion("input_size().rows == 1"));
}

// Grouped linear with input_n 4 and output_n 2: each 4-channel input group uses the same 2 x 4
// weights, and output g * 2 + o belongs to group g.
TEST(LinearTest, GroupedSharesWeightsAcrossGroups) {
  const Shape in{8, 1, 1}, out{4, 1, 1};
  const std::vector<float> w = {1, 2, 3, 4, -1, 0.5f, 0.25f, 2};
  const std::vector<float> b = {0.5f, -1};
  cv::Ptr<Module> net = loadBytes(network(in, out, {linearGrouped(in, out, 4, 2, w, b)}));
  const std::vector<float> x = {1, 2, 3, 4, -4, -3, -2, -1};
  const std::vector<float> got = forward(net, in, x);
  for (int g = 0; g < 2; ++g)
    for (int o = 0; o < 2; ++o) {
      float lanes[4];
      for (int l = 0; l < 4; ++l) lanes[l] = std::fmaf(w[o * 4 + l], x[g * 4 + l], 0.0f);
      // Expected order: one fmaf per lane, then pairwise lane sums, and the bias added last.
      EXPECT_EQ(got[g * 2 + o], b[o] + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])));
    }
}

// 8 inputs, a multiple of 4, follow the lane order: lane l takes k = l and l + 4, and the bias is
// added after the lanes. 6 inputs follow the sequential order: one fmaf chain that starts from the
// bias. The 1e8 terms absorb small addends differently in the two.
TEST(LinearTest, LaneOrderAndSequentialOrder) {
  // Values chosen so that the two summation orders round differently.
  const std::vector<float> x8 = {1e8f, 1.0f, -1e8f, 1.0f, 0.5f, 3.0f, 7.0f, -2.0f};
  const std::vector<float> w8 = {1, 1, 1, 1, 1, 1, 1, 1, 0.5f, -1, 2, 0.25f, 1, 1, 1, 1};
  const std::vector<float> b2 = {0.125f, -3};
  {
    const Shape in{8, 1, 1}, out{2, 1, 1};
    cv::Ptr<Module> net = loadBytes(network(in, out, {linear(in, out, 8, 2, w8, b2)}));
    const std::vector<float> got = forward(net, in, x8);
    for (int o = 0; o < 2; ++o) {
      float lanes[4] = {0, 0, 0, 0};
      for (int k = 0; k < 8; k += 4)
        for (int l = 0; l < 4; ++l) lanes[l] = std::fmaf(w8[o * 8 + k + l], x8[k + l], lanes[l]);
      EXPECT_EQ(got[o], b2[o] + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])));
    }
  }
  {
    const Shape in{6, 1, 1}, out{2, 1, 1};
    const std::vector<float> x6(x8.begin(), x8.begin() + 6);
    std::vector<float> w6 = {1, 1, 1, 1, 1, 1, 0.5f, -1, 2, 0.25f, 1, 1};
    cv::Ptr<Module> net = loadBytes(network(in, out, {linear(in, out, 6, 2, w6, b2)}));
    const std::vector<float> got = forward(net, in, x6);
    for (int o = 0; o < 2; ++o) {
      float acc = b2[o];
      for (int k = 0; k < 6; ++k) acc = std::fmaf(w6[o * 6 + k], x6[k], acc);
      EXPECT_EQ(got[o], acc);
    }
  }
}

TEST(LinearTest, LoadChecks) {
  const Shape in{8, 1, 1}, out{4, 1, 1};
  const std::vector<float> w(8 * 4, 1.0f), b(4, 0.0f), w8(8, 1.0f);
  struct Case {
    std::string record;
    std::string message;
  } cases[] = {
      {linear({8, 2, 1}, out, 8, 4, w, b), assertion("input_size().rows == 1")},
      {linear(in, {4, 1, 2}, 8, 4, w, b), assertion("output_size().cols == 1")},
      {linear(in, out, 6, 4, std::vector<float>(24, 1), b), assertion("input_size().channels == _input_n")},
      {linear(in, out, 8, 2, std::vector<float>(16, 1), {0, 0}), assertion("output_size().channels == _output_n")},
      {record(0x3c24fae6, in, out, i32(0) + i32(2) + tensor({2, 4}, w8) + vectorTensor({0, 0})),
       assertion("input_size().channels % _input_n == 0")},
      {record(0x3c24fae6, in, out, i32(4) + i32(-2) + tensor({2, 4}, w8) + vectorTensor({0, 0})),
       assertion("output_size().channels % _output_n == 0")},
      {linearGrouped(in, out, 2, 2, std::vector<float>(4, 1), {0, 0}),
       assertion("output_size().channels / _output_n == input_size().channels / _input_n")},
      {record(0x51c54823, in, out, i32(8) + i32(4) + vectorTensor(w) + vectorTensor(b)),
       assertion("weights_sizes.size() == 2")},
      {record(0x51c54823, in, out, i32(8) + i32(4) + tensor({8, 4}, w) + vectorTensor(b)),
       assertion("weights_sizes[0] == _output_n")},
      {linear(in, out, 8, 4, w, {0, 0, 0}), assertion("bias_sizes[0] == _output_n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Wrapped in a root exactly as in the DepthSum load checks.
    expectLoadError(i32(0x43e6f0b4) + i32(0x38ead45a) + c.record.substr(4, 40) + i32(1) + c.record + i32(0x0ab74927),
                    c.message);
  }
}
