/*
 * Tests Sequential, the root type of each loaded network. It covers forward results and buffer
 * handling with in-place and ordinary children, and checks that passes fused over several children
 * match running each child alone. It also covers load checks on child counts and chained sizes,
 * resize_input over a single child, and concurrent forwards. Children come from netfile records
 * through loadBytes. Resizable is a test module reachable by its own tag through a registration
 * made at namespace scope. The pool tests check that a second forward takes the same buffers back
 * from the BufferPool instead of allocating new ones.
 */
#include "cnn/sequential.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "cnn_test_util.hpp"
#include "utils/binary_io.hpp"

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

TEST(SequentialTest, OnlyChildInPlaceWorksOnACopyOfTheInput) {
  const Shape s{4, 1, 2};
  cv::Ptr<Module> net = loadBytes(network(s, s, {mulConstant(s, 3.0f)}));
  Tensor in = makeTensor(Size(4, 1, 2), {1, 2, 3, 4, 5, 6, 7, 8});
  Tensor out;
  net->forward(in, out, nullptr);
  // With the only child in-place, the input cannot serve as the working buffer. The output must
  // therefore be a distinct buffer, and the input keeps its values.
  EXPECT_NE(out.data(), in.data());
  EXPECT_EQ(values(in), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(values(out), (std::vector<float>{3, 6, 9, 12, 15, 18, 21, 24}));
}

TEST(SequentialTest, InPlaceChildWorksInTheCurrentBufferAndOthersSwap) {
  // view -> relu -> view: the relu runs in the first view's output, the
  // second view writes into the temporary, which is swapped into output.
  const Shape a{4, 1, 1}, b{2, 2, 1};
  // The two shapes hold four values each and differ only in layout, so the views change the size
  // and not the values.
  cv::Ptr<Module> net = loadBytes(network(a, a, {view(a, b), relu(b), view(b, a)}));
  Tensor in = makeTensor(Size(4, 1, 1), {-1, 2, -3, 4});
  Tensor out;
  BufferPool pool;
  net->forward(in, out, &pool);
  EXPECT_EQ(values(out), (std::vector<float>{0, 2, 0, 4}));
  // Both buffers came from the pool and went back: a second run allocates nothing.
  ASSERT_EQ(pool.buffers.size(), 2u);
  EXPECT_EQ(pool.buffers[0].use_count() + pool.buffers[1].use_count(), 3);  // one held by out
  // The pointers are recorded so the second run can show it got the same two buffers back.
  const nyx::cnn::AlignedFloats* before[2] = {pool.buffers[0].get(), pool.buffers[1].get()};
  net->forward(in, out, &pool);
  ASSERT_EQ(pool.buffers.size(), 2u);
  EXPECT_EQ(pool.buffers[0].get(), before[0]);
  EXPECT_EQ(pool.buffers[1].get(), before[1]);
  EXPECT_EQ(values(out), (std::vector<float>{0, 2, 0, 4}));
}

// Bit for bit, any two NaNs counting as equal (their sign and payload may
// follow the path the values took, as in the vector tests).
bool sameValues(const Tensor& a, const Tensor& b) {
  // Sizes must match before any element is compared.
  if (a.size() != b.size()) return false;
  for (std::uint64_t i = 0; i < a.size().total(); ++i) {
    // Two NaNs pass whatever their bits are. A NaN against a number, or -0 against +0, fails in
    // the memcmp below.
    if (std::isnan(a.data()[i]) && std::isnan(b.data()[i])) continue;
    if (std::memcmp(a.data() + i, b.data() + i, sizeof(float)) != 0) return false;
  }
  return true;
}

// A 3 x 3 convolution of 8 to 8 channels over 8 x 8 (the Winograd path).
std::string winogradConvolution(Shape s, std::uint32_t seed) {
  // A fixed seed gives the same weights on every call with that seed, so the cases are
  // reproducible.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-0.4f, 0.4f);
  Convolution conv;
  // Padding 1 keeps the 8 x 8 side for a 3 x 3 kernel. The kernel count is out x in x 9.
  conv.pad_rows = conv.pad_cols = 1;
  conv.kernels.resize(std::size_t(s.channels) * s.channels * 9);
  conv.bias.resize(std::size_t(s.channels));
  for (float& v : conv.kernels) v = uniform(rng);
  for (float& v : conv.bias) v = uniform(rng);
  return convolution(s, s, conv);
}

TEST(SequentialTest, PassesOverSeveralChildrenGiveTheBitsOfTheChildrenRunOneByOne) {
  // A depth concatenation followed by the depth sum of its branches (and a
  // ReLU), a Winograd convolution followed by a ReLU, and a ReLU followed by
  // a max pooling each run as one pass; the values must be those of the
  // children run one after the other, including the order of the additions.
  const Shape s{8, 8, 8}, two{16, 8, 8}, three{24, 8, 8}, pooled{8, 4, 4};
  // A nested sequence of -0.3x, a clamp and then 1.7x, so the result is nonzero only where the
  // input was negative.
  const std::string scaled = sequential(s, s, {mulConstant(s, -0.3f), relu(s), mulConstant(s, 1.7f)});
  Pooling pooling;
  // A 3 x 3 window with padding 1 and the default step 2 gives (8 + 2 - 3) / 2 + 1 = 4, which
  // matches pooled.
  pooling.kernel_rows = pooling.kernel_cols = 3;
  pooling.padded = true;
  pooling.pad_rows = pooling.pad_cols = 1;
  struct Case {
    const char* name;
    std::vector<std::string> children;
    Shape output;
  };
  const std::vector<Case> cases = {
      {"copy and sequence, sum, relu", {depthConcat(s, two, {copy(s), scaled}), depthSum(two, s, 2), relu(s)}, s},
      {"three branches, sum, no relu, then more",
       {depthConcat(s, three, {mulConstant(s, 0.7f), copy(s), scaled}), depthSum(three, s, 3),
        mulConstant(s, 3.0f)},
       s},
      {"two blocks in a row, the first child",
       {depthConcat(s, two, {copy(s), scaled}), depthSum(two, s, 2), relu(s),
        depthConcat(s, two, {scaled, copy(s)}), depthSum(two, s, 2), relu(s)},
       s},
      {"sum with a copied tail (not one pass)",
       {depthConcat(s, two, {copy(s), scaled}), depthSumV2(two, s, 3, 4, 4), relu(s)},
       s},
      {"relu first, then a block", {relu(s), depthConcat(s, two, {scaled, copy(s)}), depthSum(two, s, 2)}, s},
      {"winograd convolution, relu, residual block of them",
       {winogradConvolution(s, 1), relu(s),
        depthConcat(s, two, {copy(s), sequential(s, s, {winogradConvolution(s, 2), relu(s), winogradConvolution(s, 3)})}),
        depthSum(two, s, 2), relu(s)},
       s},
      {"relu then max pooling, first and later", {relu(s), maxPooling(s, pooled, pooling)}, pooled},
      {"convolution, relu, max pooling", {winogradConvolution(s, 4), relu(s), maxPooling(s, pooled, pooling)}, pooled},
      {"mul, relu, max pooling", {mulConstant(s, -1.0f), relu(s), maxPooling(s, pooled, pooling)}, pooled},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  std::vector<float> data(std::size_t(s.channels) * s.rows * s.cols);
  for (float& v : data) v = uniform(rng);
  // A negative zero, an infinity and a NaN are planted so that sign, overflow and NaN handling
  // must agree between the fused run and the child-by-child run.
  data[3] = -0.0f;
  data[17] = std::numeric_limits<float>::infinity();
  data[40] = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Ptr<Module> net = loadBytes(network(s, c.output, c.children));
    // The reference runs each top-level child alone, in file order and without a pool. Its result
    // is what the whole network's forward must reproduce bit for bit.
    const auto& root = dynamic_cast<const nyx::cnn::meat_simd128::Sequential&>(*net);
    Tensor in = makeTensor(Size(s.channels, s.rows, s.cols), data);
    Tensor want = in;
    for (const auto& child : root.modules()) {
      Tensor next;
      child->forward(want, next, nullptr);
      want = next;
    }
    // A fresh pool for each case, so the second run can only reuse buffers from this network's
    // first run.
    BufferPool pool;
    Tensor got;
    for (int run = 0; run < 2; ++run) {  // the second run on the pool's buffers
      net->forward(in, got, &pool);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(sameValues(got, want));
    }
    EXPECT_EQ(std::memcmp(in.data(), data.data(), data.size() * sizeof(float)), 0) << "the input is kept";
  }
}

TEST(SequentialTest, LoadChecks) {
  const Shape a{4, 1, 1}, b{8, 1, 1};
  // Hand-assembled files allow a child count of 0 or -1, and both fail on count > 0.
  expectLoadError(i32(0x43e6f0b4) + i32(0x38ead45a) + sizes(a, a) + i32(0) + relu(a) + i32(0x0ab74927),
                  assertion("count > 0"));
  expectLoadError(i32(0x43e6f0b4) + i32(0x38ead45a) + sizes(a, a) + i32(-1) + i32(0x0ab74927),
                  assertion("count > 0"));
  // Adjacent children must chain their sizes. The next two lines check the first child against the
  // network input and the last child against the network output.
  expectLoadError(network(a, a, {relu(a), relu(b)}),
                  assertion("_modules.empty() || module->input_size() == _modules.back()->output_size()"));
  expectLoadError(network(b, b, {relu(a)}), assertion("_modules.front()->input_size() == input_size()"));
  expectLoadError(network(a, b, {relu(a)}), assertion("_modules.back()->output_size() == output_size()"));
}

namespace {

// A stand-in for an adapter whose input size can change: it reports two
// outputs of shapes (1, 10) and (1, 4).
constexpr std::int32_t kResizableTag = 0x7e570002;

// Reads only its size lists. Its forward just allocates an output of the current output size and
// writes no values.
class Resizable : public Module {
 public:
  explicit Resizable(nyx::utils::binaryio::bifstream& stream) { loadSizes(stream); }

 protected:
  void forward_impl(const Tensor&, Tensor& output, BufferPool* pool) override {
    nyx::cnn::allocateAlignedFloats(output, _output_size, pool);
  }
  // Accepts any size, reports two output shapes, and sets the output to 16 channels whatever the
  // input is.
  void resize_input_impl(const Size& size, std::vector<std::vector<std::int32_t>>& shapes,
                         BufferPool*) override {
    _input_size = size;
    shapes = {{1, 10}, {1, 4}};
    _output_size = Size(16, 1, 1);
  }
};

cv::Ptr<Module> readResizable(nyx::utils::binaryio::bifstream& stream, const nyx::utils::InferenceSettings&,
                              std::int32_t) {
  return cv::Ptr<Module>(new Resizable(stream));
}

// A namespace-scope object, constructed before the tests run, so the tag is known to every load in
// this file.
const nyx::cnn::ModuleReaderRegistration registration(kResizableTag, &readResizable);

}  // namespace

TEST(SequentialTest, ResizeInputOverOneChild) {
  const Shape in{3, 8, 8}, out{16, 1, 1};
  cv::Ptr<Module> net = loadBytes(network(in, out, {record(kResizableTag, in, out)}));
  std::vector<std::vector<std::int32_t>> shapes;
  net->resize_input(Size(3, 16, 12), shapes, nullptr);
  EXPECT_EQ(net->input_size(), Size(3, 16, 12));
  EXPECT_EQ(net->output_size(), Size(16, 1, 1));  // 10 + 4 + one per output
  ASSERT_EQ(shapes.size(), 2u);

  cv::Ptr<Module> two = loadBytes(network(in, out, {record(kResizableTag, in, out), copy(out)}));
  // With two children the resize is refused on the one-child assertion, and the input size stays
  // as loaded.
  expectError([&] { two->resize_input(Size(3, 16, 12), shapes, nullptr); },
              "Assertion '_modules.size() == 1' failed, error code: 0x11c38060.", 0x11c38060);
  EXPECT_EQ(two->input_size(), Size(3, 8, 8));
  cv::Ptr<Module> relu_net = loadBytes(network(out, out, {relu(out)}));
  // A single child without a resize slot surfaces its own not-implemented error through
  // Sequential.
  expectError([&] { relu_net->resize_input(Size(8, 1, 1), shapes, nullptr); },
              "Error 'resize_input_impl not implemented', error code: 0xea7faae0.", 0xea7faae0);
}

TEST(SequentialTest, ConcurrentForwardsWithOwnTensorsAndPools) {
  const Shape in{8, 4, 4}, pooled{8, 2, 2}, flat{32, 1, 1}, out{4, 1, 1};
  std::vector<float> w(32 * 4);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 7) * 0.125f - 0.375f;
  // Batch normalization, ReLU, pooling to 8 x 2 x 2, a view to 32 values and a 32-to-4 linear
  // layer mix in-place and ordinary children.
  cv::Ptr<Module> net = loadBytes(network(
      in, out,
      {batchNormalization(in, std::vector<float>(8, 0.5f), std::vector<float>(8, 0.25f)), relu(in),
       maxPooling(in, pooled, Pooling()), view(pooled, flat), linear(flat, out, 32, 4, w, {1, 2, 3, 4})}));
  std::vector<float> data(128);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i % 11) - 5.0f;
  const Tensor input = makeTensor(Size(8, 4, 4), data);
  // The reference is computed once, on one thread, before the other threads start.
  Tensor reference;
  net->forward(input, reference, nullptr);

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The threads share the network, but each owns its pool and output. t is captured by value, so
    // each thread counts into its own slot.
    threads.emplace_back([&, t] {
      BufferPool pool;
      Tensor output;
      for (int run = 0; run < 50; ++run) {
        net->forward(input, output, &pool);
        // The comparison is exact: every concurrent run must give the same values as the single
        // reference run.
        if (values(output) != values(reference)) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // All four threads must report zero mismatches over their 50 runs each.
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
