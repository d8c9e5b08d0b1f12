// The CNN engine's layer kernels, each path (portable, and the vector path of
// this machine) on the same data.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "cnn/vector_kernels.hpp"

using nyx::cnn::vector_kernels::KernelTable;
using nyx::cnn::vector_kernels::PoolGeometry;

namespace {

// Index 0 is always the portable table. Any other index takes the NEON table when that call
// returns one, else the x86 table, which may be null.
const KernelTable* pathOf(int index) {
  if (index == 0) return &nyx::cnn::vector_kernels::portableKernels();
  if (auto* t = nyx::cnn::vector_kernels::neonKernels()) return t;
  return nyx::cnn::vector_kernels::x86Kernels();
}

std::vector<float> randomValues(std::size_t n) {
  // The fixed seed gives every path and every run the same values, so the two rows of a benchmark
  // work on identical data.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = uniform(rng);
  return v;
}

// On a null table the row is skipped with an error and false is returned, so the caller leaves
// before its timing loop. Otherwise the row's label shows the table's name.
bool select(benchmark::State& state, const KernelTable*& table) {
  table = pathOf(static_cast<int>(state.range(0)));
  if (!table) {
    state.SkipWithError("no vector path on this machine");
    return false;
  }
  state.SetLabel(table->name);
  return true;
}

// 64 channels on 56 x 56.
constexpr std::size_t kChannels = 64, kRows = 56, kCols = 56, kPixels = kRows * kCols;

void BM_BatchNormalization(benchmark::State& state) {
  const KernelTable* t;
  if (!select(state, t)) return;
  // data is not reset between iterations; each iteration works on what the previous one left.
  std::vector<float> data = randomValues(kChannels * kPixels);
  const std::vector<float> w = randomValues(kChannels), b = randomValues(kChannels);
  for (auto _ : state) {
    t->scale_shift(data.data(), kPixels, kChannels, w.data(), b.data());
    benchmark::DoNotOptimize(data.data());
  }
  // Items are elements per iteration: 64 * 56 * 56 = 200704.
  state.SetItemsProcessed(state.iterations() * kChannels * kPixels);
}

void BM_PReLU(benchmark::State& state) {
  const KernelTable* t;
  if (!select(state, t)) return;
  std::vector<float> data = randomValues(kChannels * kPixels);
  const std::vector<float> w = randomValues(kChannels);
  for (auto _ : state) {
    t->prelu(data.data(), kPixels, kChannels, w.data());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(state.iterations() * kChannels * kPixels);
}

void BM_MaxPooling2x2(benchmark::State& state) {
  const KernelTable* t;
  if (!select(state, t)) return;
  const std::vector<float> in = randomValues(kChannels * kPixels);
  // out_rows and out_cols are halved sides (56 to 28), so out holds 64 * 28 * 28 = 50176 values.
  PoolGeometry g{kChannels, kRows, kCols, kRows / 2, kCols / 2, 0, 0, 2, 2, 2, 2};
  std::vector<float> out(kChannels * g.out_rows * g.out_cols);
  for (auto _ : state) {
    t->max_pool(in.data(), g, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counted by input elements, not by the 50176 outputs, so items/s compares with the other
  // kernels.
  state.SetItemsProcessed(state.iterations() * kChannels * kPixels);
}

void BM_Linear512x512(benchmark::State& state) {
  const KernelTable* t;
  if (!select(state, t)) return;
  const std::size_t n = 512;
  const std::vector<float> w = randomValues(n * n), b = randomValues(n), x = randomValues(n);
  std::vector<float> y(n);
  for (auto _ : state) {
    t->linear_lanes(w.data(), b.data(), n, n, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  // One item per weight: 512 * 512 = 262144 per iteration.
  state.SetItemsProcessed(state.iterations() * n * n);
}

}  // namespace

// Argument: 0 portable, 1 the vector path.
BENCHMARK(BM_BatchNormalization)->Arg(0)->Arg(1);
// Each Arg gives a row named with its index, e.g. "BM_PReLU/0" for portable and "BM_PReLU/1" for
// the vector path.
BENCHMARK(BM_PReLU)->Arg(0)->Arg(1);
BENCHMARK(BM_MaxPooling2x2)->Arg(0)->Arg(1);
BENCHMARK(BM_Linear512x512)->Arg(0)->Arg(1);
