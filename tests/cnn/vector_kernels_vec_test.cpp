// Every vector path of the layer kernels against the portable path: the same
// inputs must give bit-identical outputs.
#include "cnn/vector_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using nyx::cnn::vector_kernels::KernelTable;
using nyx::cnn::vector_kernels::PoolGeometry;

namespace {

// Collects the non-null tables from neonKernels and x86Kernels, NEON first. When the list is
// empty, kernels() must fall back to the portable table.
std::vector<const KernelTable*> vectorPaths() {
  std::vector<const KernelTable*> paths;
  if (auto* t = nyx::cnn::vector_kernels::neonKernels()) paths.push_back(t);
  if (auto* t = nyx::cnn::vector_kernels::x86Kernels()) paths.push_back(t);
  return paths;
}

// Random values with the special cases mixed in: signed zeros, NaN,
// infinities, tiny and huge magnitudes.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  // A fixed seed makes each input reproducible, so a failure reruns with the same values.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            1e-40f, -3e38f, 1e-7f};
  std::vector<float> v(n);
  // About one value in 13 comes from the eight specials, with a second draw picking which one.
  for (std::size_t i = 0; i < n; ++i) v[i] = (rng() % 13 == 0) ? specials[rng() % 8] : uniform(rng);
  return v;
}

// Bitwise equality; any two NaNs count as equal (payloads may differ by path).
void expectSame(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    // Comparing bit patterns rather than using == makes 0.0 and -0.0 count as different results.
    std::uint32_t x, y;
    std::memcpy(&x, &a[i], 4);
    std::memcpy(&y, &b[i], 4);
    ASSERT_EQ(x, y) << what << " at " << i << ": " << a[i] << " vs " << b[i];
  }
}

}  // namespace

TEST(VectorKernelsVecTest, BestPathIsAVectorPathWhereOneExists) {
  const auto paths = vectorPaths();
  // The chosen table must be the first vector path when one exists, and the portable one
  // otherwise.
  const KernelTable& best = nyx::cnn::vector_kernels::kernels();
  if (paths.empty()) {
    EXPECT_EQ(&best, &nyx::cnn::vector_kernels::portableKernels());
  } else {
    EXPECT_EQ(&best, paths.front());
  }
#if defined(__aarch64__)
  // On 64-bit ARM a NEON table must always be present.
  EXPECT_NE(nyx::cnn::vector_kernels::neonKernels(), nullptr);
#endif
}

TEST(VectorKernelsVecTest, ElementwiseKernelsMatchPortable) {
  const KernelTable& p = nyx::cnn::vector_kernels::portableKernels();
  for (const KernelTable* v : vectorPaths()) {
    SCOPED_TRACE(v->name);
    // These lengths mix multiples of four with counts that leave a remainder. Each length also
    // seeds its own input.
    for (std::size_t n : {1u, 3u, 4u, 7u, 64u, 133u}) {
      const std::vector<float> x = randomValues(n, unsigned(n));
      std::vector<float> a = x, b = x;
      // The kernels work in place, so both copies start from the same x.
      p.relu(a.data(), n);
      v->relu(b.data(), n);
      expectSame(a, b, "relu");
      // Both copies are reset from x because relu has already overwritten them.
      a = x;
      b = x;
      p.scale(a.data(), n, -0.37f);
      v->scale(b.data(), n, -0.37f);
      expectSame(a, b, "scale");
    }
    for (std::size_t channels : {4u, 12u}) {
      for (std::size_t pixels : {1u, 8u, 9u, 21u}) {
        // w and bias hold one entry per channel, and the data holds channels values per pixel,
        // e.g. 12 channels by 21 pixels is 252 values.
        const std::size_t n = channels * pixels;
        const std::vector<float> x = randomValues(n, unsigned(n + channels));
        const std::vector<float> w = randomValues(channels, 7), bias = randomValues(channels, 8);
        std::vector<float> a = x, b = x;
        p.prelu(a.data(), pixels, channels, w.data());
        v->prelu(b.data(), pixels, channels, w.data());
        expectSame(a, b, "prelu");
        a = x;
        b = x;
        p.scale_shift(a.data(), pixels, channels, w.data(), bias.data());
        v->scale_shift(b.data(), pixels, channels, w.data(), bias.data());
        expectSame(a, b, "scale_shift");
      }
    }
  }
}

TEST(VectorKernelsVecTest, PoolingKernelsMatchPortable) {
  const KernelTable& p = nyx::cnn::vector_kernels::portableKernels();
  struct Case {
    std::size_t channels, rows, cols, kernel, step;
    std::ptrdiff_t pad;
  } cases[] = {{4, 8, 8, 2, 2, 0},  {3, 7, 7, 3, 1, 1},  {12, 6, 5, 3, 2, 1}, {8, 4, 4, 2, 2, 3},
               {1, 5, 5, 5, 1, 2},  {16, 5, 6, 3, 2, 1}, {36, 7, 7, 3, 2, 1}, {64, 6, 6, 2, 1, 0}};
  for (const KernelTable* v : vectorPaths()) {
    SCOPED_TRACE(v->name);
    for (const auto& c : cases) {
      // out_rows and out_cols start at zero and are filled in by the next two lines.
      PoolGeometry g{c.channels, c.rows, c.cols, 0, 0, c.pad, c.pad, c.kernel, c.kernel, c.step, c.step};
      // For {12, 6, 5, 3, 2, 1}, rows give (6 + 2 - 3) / 2 + 1 = 3 and cols give (5 + 2 - 3) / 2 +
      // 1 = 3. The {8, 4, 4, 2, 2, 3} case pads wider than the kernel, so some windows lie wholly
      // in padding.
      g.out_rows = (c.rows + 2 * c.pad - c.kernel) / c.step + 1;
      g.out_cols = (c.cols + 2 * c.pad - c.kernel) / c.step + 1;
      const std::vector<float> x = randomValues(c.channels * c.rows * c.cols, unsigned(c.channels * 31 + c.rows));
      const std::size_t out_n = c.channels * g.out_rows * g.out_cols;
      std::vector<float> a(out_n), b(out_n);
      p.max_pool(x.data(), g, a.data());
      v->max_pool(x.data(), g, b.data());
      expectSame(a, b, "max_pool");
      p.average_pool(x.data(), g, a.data());
      v->average_pool(x.data(), g, b.data());
      expectSame(a, b, "average_pool");
      // The relu's values pooled without the relu's output: the max pooling
      // of that output.
      std::vector<float> relu_x = x;
      // The reference is the portable relu followed by portable max pooling. Both the vector fused
      // kernel and the portable fused kernel must match it.
      p.relu(relu_x.data(), relu_x.size());
      p.max_pool(relu_x.data(), g, a.data());
      v->max_pool_relu(x.data(), g, b.data());
      expectSame(a, b, "max_pool_relu");
      p.max_pool_relu(x.data(), g, b.data());
      expectSame(a, b, "portable max_pool_relu");
    }
  }
}

TEST(VectorKernelsVecTest, SumOfArraysIsTheDepthSumOfTheirConcatenation) {
  // Arrays a[0..k) of pixels x sum_l values each, summed (and passed through
  // the relu) in one pass, against the depth sum of their concatenation per
  // pixel followed by the relu, on every path.
  std::vector<const KernelTable*> paths = vectorPaths();
  // The portable table joins the list here, so its fused sum is also checked against its own
  // depth_sum.
  paths.push_back(&nyx::cnn::vector_kernels::portableKernels());
  const KernelTable& p = nyx::cnn::vector_kernels::portableKernels();
  for (const KernelTable* v : paths) {
    SCOPED_TRACE(v->name);
    for (std::size_t k : {1u, 2u, 3u}) {
      for (std::size_t pixels : {1u, 3u, 9u}) {
        for (std::size_t sum_l : {4u, 8u, 20u}) {
          const std::size_t n = pixels * sum_l;
          std::vector<std::vector<float>> arrays;
          std::vector<const float*> sources;
          for (std::size_t g = 0; g < k; ++g) arrays.push_back(randomValues(n, unsigned(g * 101 + n + k)));
          for (const auto& a : arrays) sources.push_back(a.data());
          // concatenated puts each pixel's k groups back to back. With k = 2 and sum_l = 4,
          // arrays[1][6] (pixel 1, j = 2) lands at (1 * 2 + 1) * 4 + 2 = 14.
          std::vector<float> concatenated(n * k);
          for (std::size_t px = 0; px < pixels; ++px)
            for (std::size_t g = 0; g < k; ++g)
              for (std::size_t j = 0; j < sum_l; ++j)
                concatenated[(px * k + g) * sum_l + j] = arrays[g][px * sum_l + j];
          std::vector<float> want(n);
          // A single array's sum is the array itself, so depth_sum supplies the reference only for
          // two or more arrays.
          if (k == 1)
            want = arrays[0];
          else
            p.depth_sum(concatenated.data(), pixels, k, sum_l, 0, want.data());
          // One extra slot preset to 5.0 catches any write past the n requested values.
          std::vector<float> got(n + 1, 5.0f);
          v->sum_arrays(sources.data(), k, n, false, got.data());
          EXPECT_EQ(got[n], 5.0f) << "nothing written past n";
          got.resize(n);
          expectSame(got, want, "sum_arrays");
          // want becomes the relu of the sum, the reference for the fused pass.
          p.relu(want.data(), n);
          v->sum_arrays(sources.data(), k, n, true, got.data());
          expectSame(got, want, "sum_arrays with relu");
          // An odd count: the scalar tail.
          std::vector<float> tail(n - 1);
          // n is a multiple of four here because sum_l is 4, 8 or 20, so n - 1 always leaves a
          // remainder. The first n - 1 reference values still apply.
          v->sum_arrays(sources.data(), k, n - 1, true, tail.data());
          want.resize(n - 1);
          expectSame(tail, want, "sum_arrays, scalar tail");
        }
      }
    }
  }
}

TEST(VectorKernelsVecTest, DepthSumAndLinearMatchPortable) {
  const KernelTable& p = nyx::cnn::vector_kernels::portableKernels();
  for (const KernelTable* v : vectorPaths()) {
    SCOPED_TRACE(v->name);
    for (std::size_t k : {2u, 3u, 5u}) {
      const std::size_t sum_l = 8, copy_l = 4, pixels = 6;
      // Each pixel carries k groups of sum_l values followed by copy_l more, and the output keeps
      // sum_l plus copy_l per pixel. For k = 3 that reduces 28 inputs to 12 per pixel.
      const std::vector<float> x = randomValues((sum_l * k + copy_l) * pixels, unsigned(k));
      std::vector<float> a((sum_l + copy_l) * pixels), b(a.size());
      p.depth_sum(x.data(), pixels, k, sum_l, copy_l, a.data());
      v->depth_sum(x.data(), pixels, k, sum_l, copy_l, b.data());
      expectSame(a, b, "depth_sum");
    }
    for (std::size_t input_n : {4u, 8u, 36u}) {
      for (std::size_t output_n : {1u, 3u, 4u, 7u}) {
        // w holds input_n * output_n weights and bias one entry per output. The output counts
        // include both multiples of four and counts that leave a remainder.
        const std::vector<float> w = randomValues(input_n * output_n, unsigned(input_n * 17 + output_n));
        const std::vector<float> bias = randomValues(output_n, 3);
        const std::vector<float> x = randomValues(input_n, 4);
        std::vector<float> a(output_n), b(output_n);
        p.linear_lanes(w.data(), bias.data(), input_n, output_n, x.data(), a.data());
        v->linear_lanes(w.data(), bias.data(), input_n, output_n, x.data(), b.data());
        expectSame(a, b, "linear_lanes");
      }
    }
  }
}
