#pragma once
// Templates index: an ordered set of templates of one recognition method,
// prepared for k-nearest search. Entries share the templates' feature chunks
// (one counted reference each) and keep row pointers for the kernels; the
// index owns a pool of search threads and the working memory of its
// searches.
//
//   BufferedTemplatesIndex<M, CANDIDATES_DIVISOR, CANDIDATES_PER_RESULT>
//     (threads, count, templates)   index of the templates (shares chunks)
//     (threads, capacity)           index of `capacity` empty entries
//   searchIndex<Index>(...)         k-nearest search (full scan or two stages)
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/api_object.hpp"
#include "recognition/buffered_template.hpp"
#include "recognition/roc_curve.hpp"
#include "recognition/search_tasks.hpp"
#include "utils/boost_parallel_worker.hpp"
#include "utils/error.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

// Wrap codes of the templates index's interface operations; the exports name them
// for the argument checks they make before forwarding.
namespace templates_index_wrap {
constexpr std::uint32_t kGetMethodName = 0xce9a7eea;
constexpr std::uint32_t kSize = 0x2404444b;
constexpr std::uint32_t kAt = 0xa58ccf7a;
constexpr std::uint32_t kReserveSearchMemory = 0x712949dc;
}  // namespace templates_index_wrap

class TemplatesIndexImpl : public apiObject {
 public:
  ~TemplatesIndexImpl() override = default;
};

class TemplatesIndex : public TemplatesIndexImpl {
 public:
  TemplatesIndex(std::int32_t search_threads_count, std::int32_t index_size);
  ~TemplatesIndex() override;

  // API entries (failures stored through out_exception).
  void getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception);
  std::uint64_t size(apiException** out_exception);
  Template* at(std::uint64_t index, apiException** out_exception);
  void reserveSearchMemory(std::int64_t queries_count, apiException** out_exception);

  virtual std::string methodName() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual Template* at(std::uint64_t index) const = 0;
  virtual void reserveSearchMemory(std::int64_t queries_count) = 0;

  // Set while a search or a search-memory reservation runs on the index; a
  // second one is refused meanwhile.
  std::atomic<bool> search_in_progress{false};

  enum class BusyUse { Search, Reservation };

  // Marks the index busy for one search or reservation; refuses when it
  // already is busy: a search with 0x94a29ed7, a reservation with 0x38c6c8a2.
  // `method_name` is the display name the refusal gives.
  class BusyGuard {
   public:
    BusyGuard(TemplatesIndex& index, BusyUse use, const char* method_name);
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

   private:
    TemplatesIndex& index;
  };
};

template <class M, int CANDIDATES_DIVISOR_, int CANDIDATES_PER_RESULT_>
class BufferedTemplatesIndex final : public TemplatesIndex {
 public:
  using Template = M;
  using T = typename M::T;
  using Chunk = FeatureChunk<T>;
  using Element = std::conditional_t<std::is_same<T, float32_template_type>::value, float, unsigned char>;
  static constexpr int CANDIDATES_DIVISOR = CANDIDATES_DIVISOR_;
  static constexpr int CANDIDATES_PER_RESULT = CANDIDATES_PER_RESULT_;
  static constexpr bool HAS_SMALL = M::SMALL_FEATURE_SIZE > 0;

  // From templates: entry i shares the chunk and row of templates[i].
  BufferedTemplatesIndex(std::int32_t search_threads_count, std::uint64_t templates_count,
                         const zorb::lumivex::Template* const* templates)
      : TemplatesIndex(search_threads_count, static_cast<std::int32_t>(templates_count)),
        search_worker(search_threads_count),
        can_hold_empty_entries(false) {
    try {
      NYX_ASSERT(templates, 0x2a80221b);
      NYX_ASSERT(templates_count < (size_t(1) << 31), 0x8856e149);
      sizeEntries(templates_count);
      for (std::size_t i = 0; i < templates_count; ++i) {
        NYX_ASSERT(templates[i], 0xa3851f3e);
        const M& t = M::cast(*templates[i]);
        Chunk* chunk = t.featureChunk();
        NYX_ASSERT_ANON_D(chunk, 0x1c9e42f5, "template " << i << " holds no features");
        if (HAS_SMALL) NYX_ASSERT_T(chunk->small_feature_chunk, "chunk.small_feature_chunk", 0xabec7f4b);
        Chunk::addReference(chunk);
        index_feature_chunks[i] = chunk;
        index_rows[i] = t.row();
        index_features[i] = reinterpret_cast<const Element*>(chunk->rowData(t.row(), M::FEATURE_SIZE));
        if (HAS_SMALL)
          index_small_features[i] = reinterpret_cast<const Element*>(chunk->small_feature_chunk->rowData(
              static_cast<std::uint32_t>(t.row() + chunk->small_feature_offset), M::SMALL_FEATURE_SIZE));
      }
    } catch (...) {
      releaseEntries();
      throw;
    }
  }

  // With a fixed capacity: `capacity` empty entries.
  BufferedTemplatesIndex(std::int32_t search_threads_count, std::uint64_t capacity)
      : TemplatesIndex(search_threads_count, static_cast<std::int32_t>(capacity)),
        search_worker(search_threads_count),
        can_hold_empty_entries(true) {
    NYX_ASSERT_T(capacity < (size_t(1) << 31), "templates_count < (size_t(1) << 31)", 0x8856e149);
    sizeEntries(capacity);
  }

  ~BufferedTemplatesIndex() override { releaseEntries(); }

  using TemplatesIndex::at;
  using TemplatesIndex::reserveSearchMemory;
  using TemplatesIndex::size;

  std::string methodName() const override { return M::NAME; }
  std::uint64_t size() const override { return index_features.size(); }

  zorb::lumivex::Template* at(std::uint64_t index) const override {
    NYX_ASSERT_T(index < size(), "index < size()", 0xa5a7e1d6);
    NYX_ASSERT_ANON_D(index_feature_chunks[index], 0x5be07c13, "entry " << index << " of the index is empty");
    return new M(FeatureChunkPtr<T>(index_feature_chunks[index]), index_rows[index]);
  }

  // Sizes the search memory for `queries_count` queries over this index.
  // Refuses, each with a code of its own, a negative count, more queries than
  // a search takes, a distance buffer larger than a vector holds (checked
  // without overflow) and a failed allocation. The refusals of the count come
  // before anything changes; after a failed allocation the buffers handled
  // before it keep their new state.
  void reserveSearchMemory(std::int64_t queries_count) override {
    NYX_ASSERT(queries_count >= 0, 0x43231da3);
    BusyGuard busy(*this, BusyUse::Reservation, M::NAME);
    const std::size_t s = size();
    const std::size_t n = static_cast<std::size_t>(queries_count);
    NYX_ASSERT_TD(n < (size_t(1) << 31), "queries_count < (size_t(1) << 31)", 0xf72db9b6,
                  "a search takes at most 2147483647 queries" << " " << "");
    NYX_ASSERT_TD(s == 0 || n <= std::min(_search_distances.max_size() / s, _search_queries.max_size()),
                  "queries_count <= _search_distances.max_size() / index_size", 0xbb050e9a,
                  queries_count << " queries over " << s << " entries" << " " << "");
    try {
      _search_distances.clear();
      _search_distances.reserve(n * s);
      _search_distances.resize(n * s);
      _search_work.clear();
      _search_ranges.clear();
      _search_queries.clear();
      _search_queries.reserve(n);
      _search_queries.resize(n, nullptr);
      if (HAS_SMALL) {
        _search_small_queries.clear();
        _search_small_queries.reserve(n);
        _search_small_queries.resize(n, nullptr);
      }
    } catch (const std::bad_alloc& e) {
      throw reserveFailure(queries_count, s, e);
    } catch (const std::length_error& e) {
      throw reserveFailure(queries_count, s, e);
    }
  }

  // k-nearest search of `queries` (templates of this method). The caller holds
  // a BusyGuard on the index.
  void search(const util::ROCCurve& roc, bool acceleration, std::uint64_t queries_count,
              const zorb::lumivex::Template* const* queries, std::int64_t k, const SearchResultPtrs& results) {
    NYX_ASSERT(k > 0, 0x710078b2);
    NYX_ASSERT(queries_count < (size_t(1) << 31), 0x23a7991b);
    NYX_ASSERT_ANON_D(queries || queries_count == 0, 0x0d5e9a67, "null query array");
    std::vector<const M*> cast(queries_count);
    for (std::size_t q = 0; q < queries_count; ++q) {
      NYX_ASSERT_ANON_D(queries[q], 0x0d5e9a67, "null query " << q);
      cast[q] = &M::cast(*queries[q]);
    }
    const std::size_t index_size = size();
    NYX_ASSERT(index_size > 0, 0x5f56457c);
    // An empty query list writes nothing: its result arrays may be null.
    NYX_ASSERT_ANON_D(queries_count == 0 || (results.indices && results.distances && results.far_rates &&
                                             results.frr_rates),
                      0x0d5e9a67, "null result array");
    _search_queries.resize(queries_count);
    if (HAS_SMALL) _search_small_queries.resize(queries_count);
    for (std::size_t q = 0; q < queries_count; ++q) {
      const Chunk* chunk = cast[q]->featureChunk();
      NYX_ASSERT_ANON_D(chunk, 0x1c9e42f5, "query " << q << " holds no features");
      _search_queries[q] = reinterpret_cast<const Element*>(cast[q]->largeFeatures());
      if (HAS_SMALL) {
        NYX_ASSERT_T(chunk->small_feature_chunk, "chunk.small_feature_chunk", 0xabec7f4b);
        _search_small_queries[q] = reinterpret_cast<const Element*>(cast[q]->smallFeatures());
      }
    }
    NYX_ASSERT(index_features.size() >= index_size, 0xb0da2cda);
    NYX_ASSERT_T((index_small_features.empty() && (M::SMALL_FEATURE_SIZE == 0)) ||
                     (index_small_features.size() >= index_size),
                 "(index_small_features.empty() && (Template::SMALL_FEATURE_SIZE == 0)) || "
                 "(index_small_features.size() >= index_size)",
                 0x57ef087b);
    // Only an index made with a fixed capacity can have entries without features.
    if (can_hold_empty_entries)
      for (std::size_t i = 0; i < index_size; ++i)
        NYX_ASSERT_ANON_D(index_features[i], 0x5be07c13, "entry " << i << " of the index is empty");

    const std::size_t threads = static_cast<std::size_t>(search_worker.threadsCount());
    _search_distances.resize(queries_count * index_size);
    _search_work.resize(threads);
    _search_ranges.resize(threads);
    DistancePair* pairs = _search_distances.data();

    std::uint64_t candidates_count = index_size;
    bool twoStage = false;
    if (HAS_SMALL && acceleration) {
      const std::uint64_t perResult = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(CANDIDATES_PER_RESULT);
      const std::uint64_t byDivisor = CANDIDATES_DIVISOR ? index_size / CANDIDATES_DIVISOR : 0;
      const std::uint64_t candidates = std::max(perResult, byDivisor);
      // Products in 64 bits; a k so large they would overflow keeps the full scan.
      const bool fits = static_cast<std::uint64_t>(k) <= (~std::uint64_t(0) / 1024u / 1024u / 1024u);
      if (fits && candidates < index_size &&
          std::uint64_t(M::SMALL_FEATURE_SIZE) * index_size + std::uint64_t(M::FEATURE_SIZE) * candidates <
              std::uint64_t(M::FEATURE_SIZE) * index_size) {
        twoStage = true;
        candidates_count = candidates;
      }
    }

    const std::size_t Q = queries_count;
    if (twoStage) {
      const std::size_t m = candidates_count;
      if (Q < threads) {
        // Fewer queries than threads: every thread selects within the slice
        // of entries it has just measured (still in its cache), then the
        // slices of each query are merged.
        runStage(index_size, [&](std::size_t b, std::size_t e) {
          return [=] {
            scanDistances(M::SMALL_FEATURE_SIZE, index_size, Q, _search_small_queries.data(),
                          index_small_features.data(), pairs, b, e);
            selectCandidatesInSlice(m, index_size, Q, pairs, b, e);
          };
        });
        runStage(Q, [&](std::size_t b, std::size_t e) {
          return [=] { mergeCandidateSlices(m, index_size, threads, b, e, pairs); };
        });
      } else {
        runStage(index_size, [&](std::size_t b, std::size_t e) {
          return [=] {
            scanDistances(M::SMALL_FEATURE_SIZE, index_size, Q, _search_small_queries.data(),
                          index_small_features.data(), pairs, b, e);
          };
        });
        runStage(Q, [&](std::size_t b, std::size_t e) {
          return [=] { selectCandidates(m, index_size, b, e, pairs); };
        });
      }
      runStage(m, [&](std::size_t b, std::size_t e) {
        return [=] {
          rerankDistances(M::FEATURE_SIZE, index_size, Q, _search_queries.data(), index_features.data(), pairs, b, e);
        };
      });
    } else if (scanKeepsNearest(static_cast<std::uint64_t>(k), index_size, threads)) {
      // Few results over many entries: while it scans its slice, every
      // thread keeps only the slice's k nearest entries; the slices of each
      // query are then merged.
      const std::size_t m = static_cast<std::size_t>(k);
      runStage(index_size, [&](std::size_t b, std::size_t e) {
        return [=] {
          scanNearest(M::FEATURE_SIZE, index_size, Q, _search_queries.data(), index_features.data(), pairs, b, e, m);
        };
      });
      runStage(Q, [&](std::size_t b, std::size_t e) {
        return [=] { mergeCandidateSlices(m, index_size, threads, b, e, pairs); };
      });
      candidates_count = m;
    } else {
      runStage(index_size, [&](std::size_t b, std::size_t e) {
        return [=] {
          scanDistances(M::FEATURE_SIZE, index_size, Q, _search_queries.data(), index_features.data(), pairs, b, e);
        };
      });
    }
    const std::size_t m = candidates_count;
    const util::ROCCurve* curve = &roc;
    runStage(Q, [&](std::size_t b, std::size_t e) {
      return [=] { mapSearchResults(index_size, m, k, pairs, *curve, results, b, e); };
    });
  }

  // For tests and callers that check what a search will do.
  const std::vector<const Element*>& largeRows() const { return index_features; }
  const std::vector<const Element*>& smallRows() const { return index_small_features; }
  std::size_t reservedPairs() const { return _search_distances.size(); }
  std::size_t reservedPairCapacity() const { return _search_distances.capacity(); }
  std::size_t reservedQueries() const { return _search_queries.size(); }
  std::int32_t searchThreads() const { return search_worker.threadsCount(); }

 private:
  template <class MakeTask>
  void runStage(std::size_t work_count, MakeTask&& make) {
    splitWorkRanges(work_count, _search_ranges.size(), _search_ranges);
    for (std::size_t i = 0; i < _search_ranges.size(); ++i)
      _search_work[i] = make(_search_ranges[i].first, _search_ranges[i].second);
    search_worker.run(_search_work);
  }

  void sizeEntries(std::size_t n) {
    index_feature_chunks.assign(n, nullptr);
    index_rows.assign(n, 0);
    index_features.assign(n, nullptr);
    if (HAS_SMALL) index_small_features.assign(n, nullptr);
  }

  template <class E>
  static nyx::utils::rassert::Error reserveFailure(std::int64_t queries_count, std::size_t s, const E& e) {
    return NYX_ERROR("can't reserve search memory for " << queries_count << " queries over " << s
                                                        << " entries (" << e.what() << ")",
                     0xc21ee3f5);
  }

  void releaseEntries() noexcept {
    for (Chunk* c : index_feature_chunks) Chunk::release(c);
    index_feature_chunks.clear();
  }

  std::vector<Chunk*> index_feature_chunks;
  std::vector<std::uint32_t> index_rows;
  std::vector<const Element*> index_features;
  std::vector<const Element*> index_small_features;
  util::ParallelWorker search_worker;
  // Set for an index made with a fixed capacity, whose entries may lack
  // features; an index made from templates has features in every entry.
  const bool can_hold_empty_entries;
  std::vector<DistancePair> _search_distances;
  std::vector<util::ParallelWorker::Work> _search_work;
  std::vector<WorkRange> _search_ranges;
  std::vector<const Element*> _search_queries;
  std::vector<const Element*> _search_small_queries;
};

// The k-nearest search of a method over `index`: refuses an index that is
// already busy, then checks k, the query count, the queries' method and the
// index's type in that order, and searches. The index stays marked busy for
// the call.
template <class Index>
void searchIndexHeld(const util::ROCCurve& roc, bool acceleration, std::uint64_t queries_count,
                     const zorb::lumivex::Template* const* queries, TemplatesIndex& index, std::int64_t k,
                     const SearchResultPtrs& results);

template <class Index>
void searchIndex(const util::ROCCurve& roc, bool acceleration, std::uint64_t queries_count,
                 const zorb::lumivex::Template* const* queries, TemplatesIndex& index, std::int64_t k,
                 const SearchResultPtrs& results) {
  using M = typename Index::Template;
  TemplatesIndex::BusyGuard busy(index, TemplatesIndex::BusyUse::Search, M::NAME);
  searchIndexHeld<Index>(roc, acceleration, queries_count, queries, index, k, results);
}

// The same checks and search for a caller that already holds the index's
// busy flag (the recognizer's search).
template <class Index>
void searchIndexHeld(const util::ROCCurve& roc, bool acceleration, std::uint64_t queries_count,
                     const zorb::lumivex::Template* const* queries, TemplatesIndex& index, std::int64_t k,
                     const SearchResultPtrs& results) {
  using M = typename Index::Template;
  NYX_ASSERT(k > 0, 0x710078b2);
  NYX_ASSERT(queries_count < (size_t(1) << 31), 0x23a7991b);
  NYX_ASSERT_ANON_D(queries || queries_count == 0, 0x0d5e9a67, "null query array");
  for (std::size_t q = 0; q < queries_count; ++q) {
    NYX_ASSERT_ANON_D(queries[q], 0x0d5e9a67, "null query " << q);
    M::cast(*queries[q]);
  }
  Index* templates_index_ptr = dynamic_cast<Index*>(&index);
  NYX_ASSERT_D(templates_index_ptr, 0x610f8926, "cast error: got wrong TemplatesIndex" << " " << "");
  templates_index_ptr->search(roc, acceleration, queries_count, queries, k, results);
}

// The index type of a method: float32 methods without small features always
// scan fully (both parameters 0); the others keep max(k * 1000, size / 200)
// candidates in a two-stage search.
template <class M>
using TemplatesIndexOf =
    BufferedTemplatesIndex<M, (M::SMALL_FEATURE_SIZE > 0 ? 200 : 0), (M::SMALL_FEATURE_SIZE > 0 ? 1000 : 0)>;

}  // namespace lumivex
}  // namespace zorb
