// Choice of 10 representative templates among 200 of a 512-feature int4
// method (the distance of every pair, then the build and swap phases).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "recognition/recognition_methods.hpp"
#include "recognition/representative_set.hpp"
#include "recognition/template_distance.hpp"

namespace {

using namespace zorb::lumivex;
using M = methods::method10v30;

// range(0) is the number of templates n and range(1) the number of representatives k.
void BM_RepresentativeSet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  M::Storage storage(M::FEATURE_SIZE * 64, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE);
  // The fixed seed gives the same template contents on every run.
  std::mt19937 gen(7);
  std::vector<std::unique_ptr<M>> owned;
  std::vector<const Template*> ptrs;
  for (int i = 0; i < n; ++i) {
    auto [row, chunk] = storage.allocate();
    std::uint8_t* p = chunk->rowData(row, M::FEATURE_SIZE);
    // Only the large row is filled, with random bytes.
    for (std::size_t b = 0; b < M::LARGE_ROW_BYTES; ++b) p[b] = std::uint8_t(gen());
    owned.emplace_back(new M(chunk, row));
    ptrs.push_back(owned.back().get());
  }
  // One flag byte per template, all zero, passed unchanged into every round.
  std::vector<std::uint8_t> flags(n, 0);
  std::vector<std::int32_t> out(k);
  for (auto _ : state) {
    // Each round repeats the whole choice, pairwise distances included, and writes k template
    // indices into out.
    chooseRepresentativeTemplatesSet(&TemplateDistance<M>::distance, ptrs.data(), flags.data(), n, out.data(), k);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RepresentativeSet)->Args({200, 10})->Unit(benchmark::kMillisecond);

}  // namespace
