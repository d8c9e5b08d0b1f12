// The direct convolution kernel on engine tensors: argument checks with their
// exact messages, geometry and output preparation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cnn/buffer_pool.hpp"
#include "cnn/conv_direct_kernel.hpp"
#include "cnn/tensor.hpp"
#include "support/conv_reference.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {
namespace meat_simd128 {
namespace {

using lumivex_test::ConvCase;

// Fills the tensor with randomFloats for the given seed, so each seed always yields the same data.
Tensor makeTensor(const Size& size, std::uint32_t seed) {
  Tensor t(size);
  const auto v = lumivex_test::randomFloats(size.total(), seed);
  std::copy(v.begin(), v.end(), t.data());
  return t;
}

// The defaults make a call that passes every check: 8 to 8 channels, a 5 x 5 input, a 3 x 3
// kernel, padding 1, stride 1 and 8 biases. Each case edits a few fields to break one check.
struct Call {
  std::uint64_t ic = 8, oc = 8;
  Size input{8, 5, 5};
  std::int64_t pad_r = 1, pad_c = 1;
  std::uint64_t kr = 3, kc = 3;
  std::int64_t d_row = 1, d_col = 1;
  std::size_t bias_n = 8;
  std::size_t kernel_offset = 0;  // floats added to the kernel buffer's address
};

std::string run(const Call& c) {
  const Tensor input = makeTensor(c.input, 1);
  // Allocates at least one plane plus 8 spare planes, so the pointer shifted by kernel_offset
  // floats stays inside the allocation.
  Tensor kernels(Size(std::max<std::uint64_t>(c.ic * c.oc, 1) + 8, c.kr, c.kc));
  std::vector<float> bias(c.bias_n, 0.5f);
  Tensor output;
  // Returns the failing message, or an empty string when the call succeeds; every failure must
  // carry code 0.
  try {
    spatialConvolutionDirect(nullptr, c.ic, c.oc, input, c.pad_r, c.pad_c, c.kr, c.kc, c.d_row,
                             c.d_col, kernels.data() + c.kernel_offset, bias, output);
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0u);
    return e.message;
  }
  return "";
}

std::string assertion(const std::string& expr) {
  return "Assertion '" + expr + "' failed, error code: 0x00000000.";
}

TEST(SpatialConvolutionDirect, ChecksArgumentsInOrderWithTheirMessages) {
  struct Case {
    Call call;
    std::string expr;
  };
  std::vector<Case> cases;
  auto add = [&](auto edit, const std::string& expr) {
    Call c;
    edit(c);
    cases.push_back({c, expr});
  };
  // Both strides are zero, yet only d_row's message is expected, so d_row is checked before d_col.
  add([](Call& c) { c.d_row = 0; c.d_col = 0; }, "d_row > 0");
  add([](Call& c) { c.d_col = -1; }, "d_col > 0");
  add([](Call& c) { c.bias_n = 0; }, "bias.size() > 0");
  add([](Call& c) { c.ic = 16; }, "input.size().channels == input_channels");
  // 5 + 2 * 0 = 5 < 7. For the next case, 5 + 2 * (-1) = 3 < 4.
  add([](Call& c) { c.pad_r = 0; c.kr = 7; }, "input_rows + 2 * rows_padding >= kernel_rows");
  add([](Call& c) { c.pad_c = -1; c.kc = 4; }, "input_cols + 2 * cols_padding >= kernel_cols");
  add([](Call& c) { c.bias_n = 9; }, "bias.size() == output_channels");
  // One float moves the pointer 4 bytes off the 32-byte alignment.
  add([](Call& c) { c.kernel_offset = 1; }, "size_t(kernel_buffer) % 32 == 0");
  // With one input channel, 6 output channels fail the % 4 check; 4 pass it but fail the later % 8
  // check.
  add([](Call& c) { c.input = Size(1, 5, 5); c.ic = 1; c.oc = 6; c.bias_n = 6; },
      "output_channels % 4 == 0");
  add([](Call& c) { c.input = Size(1, 5, 5); c.ic = 1; c.oc = 4; c.bias_n = 4; },
      "output_channels % 8 == 0");
  // 6 input channels fail % 4; 12 pass % 4 but fail % 8. 12 output channels over 8 inputs fail %
  // 8.
  add([](Call& c) { c.input = Size(6, 5, 5); c.ic = 6; }, "(input_channels == 1) || (input_channels % 4 == 0)");
  add([](Call& c) { c.input = Size(12, 5, 5); c.ic = 12; }, "(input_channels == 1) || (input_channels % 8 == 0)");
  add([](Call& c) { c.oc = 12; c.bias_n = 12; }, "output_channels % 8 == 0");
  for (const Case& c : cases) EXPECT_EQ(run(c.call), assertion(c.expr));
  EXPECT_EQ(run(Call{}), "");
}

TEST(SpatialConvolutionDirect, RefusesAnEmptyInputBeforeTouchingTheOutput) {
  Tensor input;  // size (0, 0, 0)
  std::vector<float> bias(8, 0.f);
  Tensor kernels(Size(64, 3, 3));
  Tensor output(Size(8, 2, 2));
  try {
    spatialConvolutionDirect(nullptr, 8, 8, input, 1, 1, 3, 3, 1, 1, kernels.data(), bias, output);
    FAIL();
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.message, assertion("input.size().total() > 0"));
  }
  // The failed call must leave the output at its earlier 8 x 2 x 2 size.
  EXPECT_EQ(output.size(), Size(8, 2, 2));
}

TEST(SpatialConvolutionDirect, GeometryAndValuesMatchTheReference) {
  // ic, oc, rows, cols, kr, kc, pad_r, pad_c, d_row, d_col
  const std::vector<ConvCase> cases = {
      {8, 8, 2, 2, 3, 3, 1, 1, 1, 1},   // kernel larger than the input: 2 x 2
      {8, 16, 8, 8, 3, 3, 0, 0, 2, 2},  // stride 2 with a remainder: 3 x 3
      {1, 8, 6, 9, 3, 3, 1, 1, 1, 1},   // single input channel
      {16, 8, 5, 5, 1, 1, 0, 0, 1, 1},  // 1 x 1 kernel
  };
  for (const ConvCase& c : cases) {
    const Tensor input = makeTensor(Size(c.ic, c.rows, c.cols), 2);
    std::vector<float> in_v(input.data(), input.data() + input.size().total());
    const auto w = lumivex_test::randomFloats(std::size_t(c.oc) * c.ic * c.kr * c.kc, 3);
    const auto bias = lumivex_test::randomFloats(c.oc, 4);
    const auto kb = reorderConvolutionKernels(w, c.oc, c.ic, c.kr, c.kc);
    Tensor kernels(Size(std::uint64_t(c.ic) * c.oc, c.kr, c.kc));
    std::copy(kb.begin(), kb.end(), kernels.data());
    BufferPool pool;
    Tensor output;
    spatialConvolutionDirect(&pool, c.ic, c.oc, input, c.pad_r, c.pad_c, c.kr, c.kc, c.d_row,
                             c.d_col, kernels.data(), bias, output);
    // Example: 8 x 8 input, 3 x 3 kernel, no padding, stride 2 gives (8 - 3) / 2 + 1 = 3 rows and
    // columns.
    ASSERT_EQ(output.size(), Size(c.oc, c.outRows(), c.outCols()));
    EXPECT_EQ(pool.buffers.size(), 1u);  // the output came from the pool
    const std::vector<float> got(output.data(), output.data() + output.size().total());
    EXPECT_LT(lumivex_test::maxRelativeError(got, lumivex_test::referenceConvolution(c, in_v, w, bias)),
              1e-5);
  }
}

TEST(SpatialConvolutionDirect, ReorderPutsAllInputChannelsOfOneTapTogether) {
  // File order [o][ch][i][j] with value o*1000 + ch*100 + i*10 + j.
  const std::uint64_t oc = 2, ic = 3, kr = 2, kc = 2;
  std::vector<float> file;
  for (std::uint64_t o = 0; o < oc; ++o)
    for (std::uint64_t ch = 0; ch < ic; ++ch)
      for (std::uint64_t i = 0; i < kr; ++i)
        for (std::uint64_t j = 0; j < kc; ++j) file.push_back(float(o * 1000 + ch * 100 + i * 10 + j));
  // The reordered layout is indexed ((i * kc + j) * oc + o) * ic + ch.
  const auto kb = reorderConvolutionKernels(file, oc, ic, kr, kc);
  EXPECT_EQ(kb[0], 0.f);
  EXPECT_EQ(kb[1], 100.f);                        // next input channel
  EXPECT_EQ(kb[3], 1000.f);                       // next output channel
  // Tap (1, 0), o 1, ch 2 gives ((1 * 2 + 0) * 2 + 1) * 3 + 2 = 17, whose file value is 1000 + 200
  // + 10 + 0.
  EXPECT_EQ(kb[((1 * kc + 0) * oc + 1) * ic + 2], 1210.f);  // tap (1, 0), o 1, ch 2
}

}  // namespace
}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
