// Templates index: k-nearest search over 1,000,000 entries.
//
//   BM_Float32Search/k/threads/queries      method "6" (128 floats), full scan
//   BM_FaissFlatL2/k/threads/queries        exact flat L2 search on the same
//                                           vectors (when FAISS is available),
//                                           its OpenMP pool set to the same
//                                           thread count; FAISS splits its work
//                                           by queries, so one query runs on
//                                           one thread whatever the count
//   BM_Int4Search<M>/threads/acceleration   methods "12v50" and "9v300" on
//                                           clustered data, a new query every
//                                           round, with templates/s and GB/s
//                                           scanned; the two-stage cases with
//                                           their time against the full
//                                           scan's and their recall@1 and
//                                           recall@10 against the full scan
//   BM_MatcherPendingRemovals/queries/threads/knn/pending
//                                           the matcher block over an
//                                           asynchronous index (a dynamic
//                                           index object) of 100,000 "50_1"
//                                           templates published into main,
//                                           `pending` percent of them removed
//                                           with no add after (the removals
//                                           stay pending): one query (knn 1,
//                                           1 thread) or 32 (knn 10, 4
//                                           threads) per search, with their
//                                           time against no pending removal
//   BM_MemoryRead/threads/form              plain read of a buffer as large as
//                                           an int4 index, GB/s: one stream of
//                                           8-byte words, four streams of
//                                           32-byte loads, four streams of
//                                           non-temporal 32-byte loads; the
//                                           fastest form is the reference the
//                                           scans are compared with
//
// The data sets are built once per run, rows written straight into feature
// chunks. The label of a search row names the distance kernels it ran
// ("avx512", "avx2", ...). Counters: "queries/s" per query, "templates/s" entries measured per
// second, "GB/s" bytes of rows read per second (1e9 bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include <immintrin.h>

#include "bench_ratios.hpp"
#include "data/context.hpp"
#include "data/template.hpp"
#include "data/template_format_table.hpp"
#include "modules/recognition/async_resizable_template_index.hpp"
#include "modules/recognition/matcher_module.hpp"
#include "modules/recognition/resizable_template_index_wrapper.hpp"
#include "modules/recognition/sync_resizable_template_index.hpp"
#include "recognition/feature_storage.hpp"
#include "recognition/recognition_methods.hpp"
#include "recognition/roc_curve.hpp"
#include "recognition/search_tasks.hpp"
#include "recognition/templates_index.hpp"

#if defined(LUMIVEX_BENCH_HAVE_FAISS)
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

using namespace zorb::lumivex;

namespace {

constexpr std::size_t kEntries = 1000000;
constexpr std::size_t kMaxQueries = 64;

const util::ROCCurve& benchRoc() {
  static const util::ROCCurve* roc = [] {
    auto* r = new util::ROCCurve();
    r->fromValues({0, 0.0f, 0.5f, 0.0f, 1000, 1.0f, 1.0f, 1.0f});
    return r;
  }();
  return *roc;
}

// Fast deterministic generator for filling rows.
struct SplitMix64 {
  std::uint64_t s;
  std::uint64_t operator()() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// kEntries index templates and kMaxQueries query templates of method M,
// all from one storage.
template <class M>
struct TemplateSet {
  using T = typename M::T;
  // Chunks of about 16 MB, as the recognizers make them, their sizes a
  // multiple of both row widths.
  static constexpr std::uint64_t kUnit =
      std::uint64_t(M::FEATURE_SIZE) * (M::SMALL_FEATURE_SIZE > 0 ? M::SMALL_FEATURE_SIZE : 1);
  static constexpr std::uint64_t kChunkFeatures = (std::uint64_t(16) << 20) * 8 / T::bitsize / kUnit * kUnit;
  static_assert(kChunkFeatures > 0 && kChunkFeatures < (std::uint64_t(1) << 32), "chunk size");
  FeatureStorage<T> storage{static_cast<std::uint32_t>(kChunkFeatures), M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE};
  std::vector<std::unique_ptr<M>> owned;
  std::vector<const Template*> entries;
  std::vector<const Template*> queries;
  std::map<int, std::unique_ptr<TemplatesIndexOf<M>>> indexes;  // by search thread count

  template <class Fill>
  void build(Fill&& fill) {
    owned.reserve(kEntries + kMaxQueries);
    for (std::size_t i = 0; i < kEntries + kMaxQueries; ++i) {
      auto [row, chunk] = storage.allocate();
      std::uint8_t* small = nullptr;
      if (M::SMALL_FEATURE_SIZE > 0)
        small = chunk->small_feature_chunk->rowData(chunk->small_feature_offset + row, M::SMALL_FEATURE_SIZE);
      fill(i, chunk->rowData(row, M::FEATURE_SIZE), small);
      owned.push_back(std::make_unique<M>(chunk, row));
      (i < kEntries ? entries : queries).push_back(owned.back().get());
    }
  }

  TemplatesIndexOf<M>& index(int threads) {
    auto& slot = indexes[threads];
    if (!slot) slot = std::make_unique<TemplatesIndexOf<M>>(threads, entries.size(), entries.data());
    return *slot;
  }
};

// --- float32: method "6" against an exact flat L2 search ---------------------

constexpr std::size_t kDim = 128;

struct Float32Data {
  std::vector<float> vectors;  // (kEntries + kMaxQueries) x kDim unit vectors
  TemplateSet<methods::method6> set;
};

Float32Data& float32Data() {
  static Float32Data* data = [] {
    auto* d = new Float32Data();
    d->vectors.resize((kEntries + kMaxQueries) * kDim);
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0.f, 1.f);
    for (std::size_t i = 0; i < kEntries + kMaxQueries; ++i) {
      float* v = d->vectors.data() + i * kDim;
      double norm = 0;
      for (std::size_t j = 0; j < kDim; ++j) {
        v[j] = normal(gen);
        norm += double(v[j]) * v[j];
      }
      const float inv = static_cast<float>(1.0 / std::sqrt(norm));
      for (std::size_t j = 0; j < kDim; ++j) v[j] *= inv;
    }
    d->set.build([&](std::size_t i, std::uint8_t* large, std::uint8_t*) {
      std::memcpy(large, d->vectors.data() + i * kDim, kDim * sizeof(float));
    });
    return d;
  }();
  return *data;
}

struct Results {
  explicit Results(std::size_t n) : indices(n), distances(n), fars(n), frrs(n), scores(n) {}
  SearchResultPtrs ptrs() { return {indices.data(), distances.data(), fars.data(), frrs.data(), scores.data()}; }
  std::vector<std::int64_t> indices;
  std::vector<float> distances, fars, frrs, scores;
};

// Wall-clock seconds of the timed loop (rates below are per wall second,
// whatever the thread count).
struct WallClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void setSearchCounters(benchmark::State& state, double seconds, std::size_t queries, double bytes_per_query) {
  const double q = static_cast<double>(state.iterations()) * static_cast<double>(queries);
  state.counters["queries/s"] = q / seconds;
  state.counters["templates/s"] = q * kEntries / seconds;
  state.counters["GB/s"] = q * bytes_per_query / 1e9 / seconds;
}

// Args: k, search threads, queries per search.
void BM_Float32Search(benchmark::State& state) {
  const std::int64_t k = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const std::size_t nq = static_cast<std::size_t>(state.range(2));
  Float32Data& d = float32Data();
  auto& index = d.set.index(threads);
  index.reserveSearchMemory(static_cast<std::int64_t>(nq));
  Results r(nq * static_cast<std::size_t>(k));
  WallClock clock;
  for (auto _ : state) {
    searchIndex<TemplatesIndexOf<methods::method6>>(benchRoc(), true, nq, d.set.queries.data(), index, k, r.ptrs());
    benchmark::DoNotOptimize(r.indices.data());
  }
  setSearchCounters(state, clock.seconds(), nq, double(kEntries) * kDim * sizeof(float));
  state.SetLabel(distanceKernelPathName(distanceKernelPath()));
}

#if defined(LUMIVEX_BENCH_HAVE_FAISS)
using FaissIdx = std::int64_t;  // the library's label type

faiss::IndexFlatL2& faissIndex() {
  static faiss::IndexFlatL2* index = [] {
    Float32Data& d = float32Data();
    auto* i = new faiss::IndexFlatL2(kDim);
    i->add(static_cast<FaissIdx>(kEntries), d.vectors.data());
    return i;
  }();
  return *index;
}

void BM_FaissFlatL2(benchmark::State& state) {
  const std::int64_t k = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const std::size_t nq = static_cast<std::size_t>(state.range(2));
  Float32Data& d = float32Data();
  faiss::IndexFlatL2& index = faissIndex();
  const float* queries = d.vectors.data() + kEntries * kDim;
  std::vector<FaissIdx> labels(nq * static_cast<std::size_t>(k));
  std::vector<float> distances(labels.size());
  omp_set_num_threads(threads);
  state.counters["omp_threads"] = omp_get_max_threads();
  // Same answers as the index (top 1 of every query) before timing.
  {
    Results r(nq);
    auto& ours = d.set.index(1);
    searchIndex<TemplatesIndexOf<methods::method6>>(benchRoc(), true, nq, d.set.queries.data(), ours, 1, r.ptrs());
    std::vector<FaissIdx> top(nq);
    std::vector<float> dist(nq);
    index.search(static_cast<FaissIdx>(nq), queries, 1, dist.data(), top.data());
    std::size_t same = 0;
    for (std::size_t q = 0; q < nq; ++q) same += (top[q] == r.indices[q]);
    state.counters["top1_agree"] = static_cast<double>(same) / static_cast<double>(nq);
  }
  WallClock clock;
  for (auto _ : state) {
    index.search(static_cast<FaissIdx>(nq), queries, k, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  setSearchCounters(state, clock.seconds(), nq, double(kEntries) * kDim * sizeof(float));
}
#endif

void float32Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "threads", "queries"});
  for (int nq : {1, 16})
    for (int threads : {1, 4})
      for (int k : {1, 10}) b->Args({k, threads, nq});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

// Interleaved so each of our cases sits next to the same FAISS case.
BENCHMARK(BM_Float32Search)->Apply(float32Args);
#if defined(LUMIVEX_BENCH_HAVE_FAISS)
BENCHMARK(BM_FaissFlatL2)->Apply(float32Args);
#endif

// --- int4: methods "12v50" and "9v300" ---------------------------------------
//
// Clustered data: the entries come in clusters of kClusterSize, each entry a
// noisy copy of its cluster's centre (large and small features alike, so the
// small features say roughly what the large ones say). Query q is a new noisy
// copy of the centre of cluster queryCluster(q): near the cluster's entries,
// equal to none of them.

constexpr std::size_t kClusterSize = 10;
constexpr std::size_t kClusters = kEntries / kClusterSize;

std::size_t queryCluster(std::size_t q) { return (q * 61729 + 4242) % kClusters; }

// Nibble values in [-7, 7], two per byte, the even-numbered one low.
void centre(std::size_t cluster, std::size_t salt, std::int8_t* values, std::size_t n) {
  SplitMix64 rng{cluster * 1000003u + salt};
  for (std::size_t j = 0; j < n; ++j) values[j] = static_cast<std::int8_t>(rng() % 15) - 7;
}

// A noisy copy of values: about one value in three moved by 1 or 2, kept in
// [-7, 7].
void noisyRow(const std::int8_t* values, std::size_t n, SplitMix64& rng, std::uint8_t* row) {
  std::uint64_t bits = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j % 16 == 0) bits = rng();
    const unsigned b = static_cast<unsigned>(bits & 15u);
    bits >>= 4;
    const int delta = b < 2 ? -1 : b < 4 ? 1 : b == 4 ? -2 : b == 5 ? 2 : 0;
    const int v = std::clamp(values[j] + delta, -7, 7);
    const std::uint8_t nibble = static_cast<std::uint8_t>(v & 15);
    if (j % 2 == 0)
      row[j / 2] = nibble;
    else
      row[j / 2] = static_cast<std::uint8_t>(row[j / 2] | nibble << 4);
  }
}

template <class M>
TemplateSet<M>& int4Set() {
  static TemplateSet<M>* set = [] {
    auto* s = new TemplateSet<M>();
    SplitMix64 rng{static_cast<std::uint64_t>(M::FEATURE_SIZE + M::SMALL_FEATURE_SIZE)};
    std::vector<std::int8_t> large(M::FEATURE_SIZE), small(M::SMALL_FEATURE_SIZE);
    std::size_t current = ~std::size_t(0);
    s->build([&](std::size_t i, std::uint8_t* l, std::uint8_t* sm) {
      const std::size_t cluster = i < kEntries ? i / kClusterSize : queryCluster(i - kEntries);
      if (cluster != current) {
        centre(cluster, 1, large.data(), large.size());
        centre(cluster, 2, small.data(), small.size());
        current = cluster;
      }
      noisyRow(large.data(), large.size(), rng, l);
      noisyRow(small.data(), small.size(), rng, sm);
    });
    return s;
  }();
  return *set;
}

// Seconds of one search of query q.
template <class M>
double timeSearch(TemplateSet<M>& s, TemplatesIndexOf<M>& index, bool acceleration, std::size_t q, std::int64_t k,
                  Results& r) {
  const auto start = std::chrono::steady_clock::now();
  searchIndex<TemplatesIndexOf<M>>(benchRoc(), acceleration, 1, s.queries.data() + q, index, k, r.ptrs());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Args: search threads, acceleration (0: full scan, 1: two stages). One query
// per search, a new one every round; k = 1. The two-stage cases also report,
// from searches of every query made before the timed loop (k = 10):
//   recall@1            share of the queries whose nearest entry is the full
//                       scan's
//   recall@10           share of the full scan's 10 nearest entries that the
//                       two-stage search returns
//   vs_full_scan        median two-stage time / median full-scan time, the two
//                       searches interleaved query by query
template <class M>
void BM_Int4Search(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool acceleration = state.range(1) != 0;
  auto& s = int4Set<M>();
  auto& index = s.index(threads);
  index.reserveSearchMemory(1);
  if (acceleration) {
    constexpr std::int64_t kRecallK = 10;
    Results r(kRecallK), full(kRecallK);
    std::size_t top1 = 0, top10 = 0;
    std::vector<double> twoStageTimes, fullTimes;
    for (std::size_t q = 0; q < kMaxQueries; ++q) {
      fullTimes.push_back(timeSearch(s, index, false, q, kRecallK, full));
      twoStageTimes.push_back(timeSearch(s, index, true, q, kRecallK, r));
      top1 += (r.indices[0] == full.indices[0]);
      for (std::int64_t e : full.indices)
        top10 += std::find(r.indices.begin(), r.indices.end(), e) != r.indices.end();
    }
    state.counters["recall@1"] = static_cast<double>(top1) / kMaxQueries;
    state.counters["recall@10"] = static_cast<double>(top10) / (kMaxQueries * kRecallK);
    state.counters["vs_full_scan"] = median(twoStageTimes) / median(fullTimes);
  }
  Results r(1);
  std::size_t q = 0;
  WallClock clock;
  for (auto _ : state) {
    searchIndex<TemplatesIndexOf<M>>(benchRoc(), acceleration, 1, s.queries.data() + q, index, 1, r.ptrs());
    benchmark::DoNotOptimize(r.indices.data());
    q = (q + 1) % kMaxQueries;
  }
  const double seconds = clock.seconds();
  // Bytes of rows read: every large row in a full scan; every small row and
  // the candidates' large rows in two stages.
  const double large = M::FEATURE_SIZE / 2.0, small = M::SMALL_FEATURE_SIZE / 2.0;
  const double candidates = std::max<double>(1000.0, kEntries / 200.0);
  const double bytes = acceleration ? kEntries * small + candidates * large : kEntries * large;
  setSearchCounters(state, seconds, 1, bytes);
  state.SetLabel(distanceKernelPathName(distanceKernelPath()));
}

void int4Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "acceleration"});
  for (int threads : {1, 4})
    for (int acceleration : {0, 1}) b->Args({threads, acceleration});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

BENCHMARK_TEMPLATE(BM_Int4Search, methods::method12v50)->Apply(int4Args);
BENCHMARK_TEMPLATE(BM_Int4Search, methods::method9v300)->Apply(int4Args);

// --- the matcher block with pending removals ---------------------------------

constexpr std::uint32_t kMatcherEntries = 100000;
const char* const kMatcherFormat = "50_1";

// A "50_1" template whose feature bytes follow from `seed`.
nyx::data::Template matcherTemplate(std::uint32_t seed) {
  const auto& table = templateFormatTable();
  const int k = table.format_index.at(kMatcherFormat);
  const std::size_t features =
      static_cast<std::size_t>(table.feature_count[k] / 2 + table.small_feature_count[k] / 2);
  std::shared_ptr<std::uint8_t> buffer(new std::uint8_t[features + 8], std::default_delete<std::uint8_t[]>());
  std::memcpy(buffer.get(), &table.begin_label[k], 4);
  SplitMix64 rng{seed * 2654435761u + 7u};
  for (std::size_t i = 0; i < features; ++i) buffer.get()[4 + i] = static_cast<std::uint8_t>(rng());
  std::memcpy(buffer.get() + 4 + features, &table.end_label[k], 4);
  return nyx::data::Template(buffer);
}

nyx::data::context::v2::Context formatConfig(std::uint64_t capacity) {
  nyx::data::context::v2::Context config;
  config["model_version"] = std::string(kMatcherFormat);
  config["capacity"] = capacity;
  return config;
}

// The asynchronous index with `pending` percent of its entries removed
// (spread over the index), built once per run and percentage.
ResizableTemplateIndexWrapper& pendingRemovalIndex(int pending) {
  static std::map<int, std::unique_ptr<ResizableTemplateIndexWrapper>> built;
  auto& slot = built[pending];
  if (slot) return *slot;
  slot = std::make_unique<ResizableTemplateIndexWrapper>(
      std::make_unique<nyx::modules::AsyncResizableTemplateIndex>(formatConfig(2)));
  std::vector<nyx::data::Template> templates;
  std::vector<std::string> uuids;
  templates.reserve(kMatcherEntries);
  uuids.reserve(kMatcherEntries);
  for (std::uint32_t i = 0; i < kMatcherEntries; ++i) {
    templates.push_back(matcherTemplate(i));
    uuids.push_back("entry" + std::to_string(i));
  }
  slot->add(templates, uuids);
  // Until the merge has published everything into main.
  const auto parts = slot->getIndexParts();
  while (parts[2].first->size() != kMatcherEntries || parts[1].first->size() != 0 || parts[0].first->size() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  { std::lock_guard<std::mutex> settle(*parts[1].second); }
  std::unordered_set<std::string> removed;
  for (std::uint32_t i = 0; i < kMatcherEntries; ++i)
    if (static_cast<int>((i * 7919u) % 100u) < pending) removed.insert(uuids[i]);
  slot->remove(removed, nullptr);
  return *slot;
}

// Args: queries (1 or 32), matcher threads, knn, percent of the entries
// pending removal. The first search (before the timed loop) also marks the
// removals in main, once.
void BM_MatcherPendingRemovals(benchmark::State& state) {
  const std::size_t queries = static_cast<std::size_t>(state.range(0));
  const std::int64_t threads = state.range(1);
  const std::int64_t knn = state.range(2);
  auto& index = pendingRemovalIndex(static_cast<int>(state.range(3)));
  nyx::data::context::v2::Context config;
  config["template_extractor_method"] = std::string(kMatcherFormat);
  config["threads_count"] = threads;
  config["use_acceleration"] = true;
  nyx::modules::MatcherModule block(config);
  ResizableTemplateIndexWrapper query_index(
      std::make_unique<nyx::modules::SyncResizableTemplateIndex>(formatConfig(queries)));
  for (std::uint32_t q = 0; q < queries; ++q)
    query_index.add(matcherTemplate(kMatcherEntries + 1000 + q), "query" + std::to_string(q));
  nyx::data::context::v2::Context data;
  data["template_index"] = static_cast<nyx::modules::ResizableTemplateIndex*>(&index);
  if (queries == 1)
    data["queries"] = std::make_shared<nyx::data::Template>(matcherTemplate(kMatcherEntries + 1000));
  else
    data["queries"] = static_cast<nyx::modules::ResizableTemplateIndex*>(&query_index);
  data["knn"] = knn;
  block.process(data);
  for (auto _ : state) {
    block.process(data);
    benchmark::DoNotOptimize(&data);
  }
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MatcherPendingRemovals)
    ->ArgNames({"queries", "threads", "knn", "pending"})
    ->Args({1, 1, 1, 0})
    ->Args({1, 1, 1, 10})
    ->Args({1, 1, 1, 50})
    ->Args({32, 4, 10, 0})
    ->Args({32, 4, 10, 10})
    ->Args({32, 4, 10, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// --- plain memory read --------------------------------------------------------

struct ReadBuffer {
  std::uint64_t* words;
  std::size_t size;
  const std::uint64_t* data() const { return words; }
};

const ReadBuffer& readBuffer() {
  // As many bytes as the large rows of an int4 index of kEntries templates,
  // on a 64-byte boundary.
  static const ReadBuffer* buffer = [] {
    const std::size_t n = kEntries * 256 / 8;
    auto* b = new ReadBuffer{static_cast<std::uint64_t*>(std::aligned_alloc(64, n * 8)), n};
    SplitMix64 rng{3};
    for (std::size_t i = 0; i < n; ++i) b->words[i] = rng();
    return b;
  }();
  return *buffer;
}

std::uint64_t readRange(const std::uint64_t* p, std::size_t n) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
  }
  for (; i < n; ++i) a += p[i];
  return a + b + c + d;
}

// Four streams (the four quarters of the range) of 32-byte loads, each
// stream two loads per step; nt: non-temporal loads.
template <bool nt>
__attribute__((target("avx2"))) std::uint64_t readRangeStreams(const std::uint64_t* p, std::size_t n) {
  const std::size_t quarter = (n / 4) & ~std::size_t(7);  // whole 64-byte lines
  const std::uint64_t* s[4] = {p, p + quarter, p + 2 * quarter, p + 3 * quarter};
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  for (std::size_t i = 0; i < quarter; i += 8) {
    for (int k = 0; k < 4; ++k) {
      const __m256i* v = reinterpret_cast<const __m256i*>(s[k] + i);
      __m256i x, y;
      if (nt) {
        x = _mm256_stream_load_si256(v);
        y = _mm256_stream_load_si256(v + 1);
      } else {
        x = _mm256_load_si256(v);
        y = _mm256_load_si256(v + 1);
      }
      acc[k] = _mm256_add_epi64(acc[k], _mm256_xor_si256(x, y));
    }
  }
  const __m256i t = _mm256_add_epi64(_mm256_add_epi64(acc[0], acc[1]), _mm256_add_epi64(acc[2], acc[3]));
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), t);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + readRange(p + 4 * quarter, n - 4 * quarter);
}

// Args: threads, form (0: one stream of 8-byte words, 1: four streams of
// 32-byte loads, 2: the same with non-temporal loads).
void BM_MemoryRead(benchmark::State& state) {
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  const int form = static_cast<int>(state.range(1));
  if (form > 0 && !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2 on this machine");
    return;
  }
  const auto& buffer = readBuffer();
  std::vector<std::uint64_t> sums(threads);
  auto read = [form](const std::uint64_t* p, std::size_t n) {
    return form == 0 ? readRange(p, n) : form == 1 ? readRangeStreams<false>(p, n) : readRangeStreams<true>(p, n);
  };
  WallClock clock;
  for (auto _ : state) {
    std::vector<std::thread> pool;
    // Slices of whole 32-byte-aligned 64-byte lines.
    const std::size_t per = (buffer.size / threads) & ~std::size_t(7);
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t begin = t * per, end = t + 1 == threads ? buffer.size : begin + per;
      pool.emplace_back([&, t, begin, end] { sums[t] = read(buffer.data() + begin, end - begin); });
    }
    for (auto& th : pool) th.join();
    benchmark::DoNotOptimize(sums.data());
  }
  const double seconds = clock.seconds();
  const double bytes = static_cast<double>(buffer.size * sizeof(std::uint64_t));
  state.counters["GB/s"] = static_cast<double>(state.iterations()) * bytes / 1e9 / seconds;
}
BENCHMARK(BM_MemoryRead)
    ->ArgNames({"threads", "form"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({4, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

std::string readRows(int threads) {
  std::string rows;
  for (int form = 0; form < 3; ++form)
    rows += (form ? "|" : "") + std::string("BM_MemoryRead/threads:") + std::to_string(threads) +
            "/form:" + std::to_string(form) + "/min_time:0.500/real_time";
  return rows;
}

const bool kRatios = [] {
  namespace lb = lumivex_bench;
  const std::string f32 = "BM_Float32Search/k:1/threads:";
  const std::string tail = "/queries:1/min_time:0.500/real_time";
  for (const char* search : {"queries:1/threads:1/knn:1", "queries:32/threads:4/knn:10"}) {
    const std::string row = std::string("BM_MatcherPendingRemovals/") + search + "/pending:";
    const std::string tail_of_row = "/min_time:0.500/real_time";
    for (const char* pending : {"10", "50"})
      lb::addRatio(std::string("matcher 100k x 50_1, ") + search + ": " + pending + "% pending removal / none",
                   row + pending + tail_of_row, row + "0" + tail_of_row);
  }
  for (int threads : {1, 4}) {
    const std::string t = std::to_string(threads);
    lb::addRatio("float32 full scan 1M x 128, k=1, " + t + " thread(s): time / FAISS", f32 + t + tail,
                 "BM_FaissFlatL2/k:1/threads:" + t + tail);
    lb::addRateRatio("float32 full scan 1M x 128, k=1, " + t + " thread(s): time / plain read", f32 + t + tail,
                     readRows(threads), "GB/s");
    for (const char* m : {"method12v50", "method9v300"}) {
      const std::string row = std::string("BM_Int4Search<methods::") + m + ">/threads:" + t;
      lb::addRateRatio(std::string("int4 full scan ") + m + ", " + t + " thread(s): time / plain read",
                       row + "/acceleration:0/min_time:0.500/real_time", readRows(threads), "GB/s");
      // The two searches interleaved query by query (vs_full_scan): timed
      // loops of their own would keep the small features warm in the cache
      // for the two-stage search only.
      lb::addCounterRow(std::string("int4 two-stage ") + m + ", " + t + " thread(s): time / full scan, interleaved",
                        row + "/acceleration:1/min_time:0.500/real_time", "vs_full_scan");
      if (threads == 1) {
        lb::addCounterRow(std::string("int4 two-stage ") + m + ": recall@1",
                          row + "/acceleration:1/min_time:0.500/real_time", "recall@1");
        lb::addCounterRow(std::string("int4 two-stage ") + m + ": recall@10",
                          row + "/acceleration:1/min_time:0.500/real_time", "recall@10");
      }
    }
  }
  return true;
}();

}  // namespace
