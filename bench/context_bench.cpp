// Context hot paths: typed reads of inline and boxed values, keyed lookups,
// iteration and deep copies.
#include <benchmark/benchmark.h>

#include <string>

#include "capi/nyx_handles.hpp"
#include "capi/nyx_wrap.hpp"
#include "data/context.hpp"
#include "lumivex/nyx_context.h"

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using nyx::data::context::v2::getRetypedContextValue;

namespace {

// root holds two scalars and an "objects" list of count entries. Each entry has an id, a class, a
// confidence and a four-value bbox. The list is reserved first so the pushes do not regrow it.
Context makeObjects(int count) {
  Context root;
  root["unit_type"] = std::string("FACE_DETECTOR");
  root["confidence_threshold"] = 0.5;
  Context& objects = root["objects"];
  objects.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Context object;
    object["id"] = static_cast<long>(i);
    object["class"] = std::string("face");
    object["confidence"] = 0.9;
    object["bbox"].push_back(0.1);
    object["bbox"].push_back(0.2);
    object["bbox"].push_back(0.3);
    object["bbox"].push_back(0.4);
    objects.push_back(std::move(object));
  }
  return root;
}

void BM_InlineGet(benchmark::State& state) {
  Context c;
  // A long, read back with get<long> each iteration; BM_BoxedGet repeats this with a string for
  // the boxed case.
  c = 42L;
  for (auto _ : state) benchmark::DoNotOptimize(c.get<long>());
}
BENCHMARK(BM_InlineGet);

void BM_BoxedGet(benchmark::State& state) {
  Context c;
  c = std::string("FACE_DETECTOR");
  // Only the size goes to DoNotOptimize, so the measured cost is the typed access, not a string
  // copy.
  for (auto _ : state) benchmark::DoNotOptimize(c.get<std::string>().size());
}
BENCHMARK(BM_BoxedGet);

void BM_GetContextValue(benchmark::State& state) {
  const Context root = makeObjects(1);
  for (auto _ : state) {
    // One key that exists and one that does not (falling back to 3), so both the found and the
    // default paths are timed.
    benchmark::DoNotOptimize(getContextValue<double>(root, "confidence_threshold", 0.1));
    benchmark::DoNotOptimize(getRetypedContextValue<long>(root, "absent", 3L));
  }
}
BENCHMARK(BM_GetContextValue);

void BM_IterateObjects(benchmark::State& state) {
  Context root = makeObjects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    double sum = 0;
    // The sum is passed to DoNotOptimize so the loop over the 100 objects cannot be dropped.
    for (const Context& object : root["objects"]) sum += object["confidence"].get<double>();
    benchmark::DoNotOptimize(sum);
  }
  // One item per object visited: 100 per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IterateObjects)->Arg(100);

void BM_DeepCopy(benchmark::State& state) {
  const Context root = makeObjects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so the time includes freeing it.
    Context copy(root);
    benchmark::DoNotOptimize(copy.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeepCopy)->Arg(100);

// A cheap getter of the C interface (an inline long read through a handle,
// in the frame of the C functions): <true> turns the handle into a Context
// with the kind check, <false> without it.
template <bool Checked>
void BM_HandleGetLong(benchmark::State& state) {
  Context value;
  value = 42L;
  HContext handle = nyx::capi::handleOf(value);
  ErrorHandler* eh = nullptr;
  for (auto _ : state) {
    // Marking handle as used each iteration keeps the compiler from hoisting the read out of the
    // loop.
    benchmark::DoNotOptimize(handle);
    const long v = nyx::capi::nyxWrap<long>(&eh, 0x2353ead7, [&] {
      // Checked is fixed at compile time, so the two rows differ only in contextOf's check against
      // the plain cast.
      Context* c = Checked ? nyx::capi::contextOf(handle) : reinterpret_cast<Context*>(handle);
      return c->get<long>();
    });
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK_TEMPLATE(BM_HandleGetLong, false);
BENCHMARK_TEMPLATE(BM_HandleGetLong, true);

// The exported getter itself (the check included).
void BM_NyxContextGetLong(benchmark::State& state) {
  ErrorHandler* eh = nullptr;
  // The handle is created and filled once outside the loop and destroyed after it; only
  // NYXContext_getLong is timed.
  HContext handle = NYXContext_create(&eh);
  NYXContext_putLong(handle, 42, &eh);
  for (auto _ : state) benchmark::DoNotOptimize(NYXContext_getLong(handle, &eh));
  NYXContext_destroy(handle, &eh);
}
BENCHMARK(BM_NyxContextGetLong);

}  // namespace
