// The handle check of the object interface's exports on a cheap getter: the
// face sample's id through the export (handle resolved, then the interface
// operation) beside the interface operation called directly, side by side.
#include <benchmark/benchmark.h>

#include "lumivex/raw_sample.h"
#include "sample/raw_sample.hpp"

using namespace zorb::lumivex;

namespace {

void BM_RawSampleGetIdOperation(benchmark::State& state) {
  RawSample sample;
  const RawSampleImpl& impl = sample;
  apiException* exception = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(impl.getID(&exception));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawSampleGetIdOperation);

void BM_RawSampleGetIdExport(benchmark::State& state) {
  RawSample sample;
  const auto handle = reinterpret_cast<HRawSample>(static_cast<apiObject*>(&sample));
  HApiException exception = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LUMIVEX_OBJ(RawSample_getID)(handle, &exception));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawSampleGetIdExport);

}  // namespace
