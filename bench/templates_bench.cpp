// Recognition templates: int4 packing of a large feature vector, and one
// save and one load of a template stream record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "recognition/int4_features.hpp"
#include "recognition/recognition_methods.hpp"
#include "support/memory_streams.hpp"

using namespace zorb::lumivex;

namespace {

void BM_PackInt4Features(benchmark::State& state) {
  // The range argument is the number of float values packed per round.
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  std::mt19937 gen(1);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> values(count);
  for (float& v : values) v = dist(gen);
  // Two values go into each output byte, so count must be even.
  std::vector<std::uint8_t> out(count / 2);
  for (auto _ : state) {
    packInt4Features(values.data(), out.data(), count, 88);
    benchmark::DoNotOptimize(out.data());
  }
  // The items counter counts values packed, so its rate is values per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_PackInt4Features)->Arg(512)->Arg(1024);

template <class M>
void BM_SaveLoadRecord(benchmark::State& state) {
  typename M::Storage storage(M::FEATURE_SIZE * 1024, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE);
  auto row = storage.allocate();
  // The large row, and the small row when the method has one, are zeroed so that the saved record
  // has fixed contents.
  std::memset(row.second->rowData(row.first, M::FEATURE_SIZE), 0, M::LARGE_ROW_BYTES);
  if (M::SMALL_FEATURE_SIZE)
    std::memset(row.second->small_feature_chunk->rowData(row.second->small_feature_offset + row.first,
                                                          M::SMALL_FEATURE_SIZE),
                0, M::SMALL_ROW_BYTES);
  M original(row.second, row.first);
  lumivex_test::MemorySink sink;
  // This record is saved once before timing and is what every round loads.
  original.saveImpl(sink);
  nyx::utils::binaryio::HostLayout host;
  for (auto _ : state) {
    // Each round saves into a fresh sink and loads from the stored record, timing one save plus
    // one load.
    lumivex_test::MemorySink out;
    original.saveImpl(out);
    lumivex_test::MemorySource in(sink.bytes);
    // The loaded template is freed at the end of each round by its unique_ptr.
    std::unique_ptr<M> loaded(M::load(host, in, storage, false));
    benchmark::DoNotOptimize(loaded.get());
  }
}
// The same save and load are instantiated for two methods.
BENCHMARK_TEMPLATE(BM_SaveLoadRecord, methods::method9v300);
BENCHMARK_TEMPLATE(BM_SaveLoadRecord, methods::method6v5);

}  // namespace
