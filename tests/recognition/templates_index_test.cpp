#include "recognition/templates_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "recognition/recognition_methods.hpp"
#include "support/memory_streams.hpp"
#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;

using namespace zorb::lumivex;

namespace {

// Makes templates of method M with features written straight into rows.
template <class M>
class TemplateMaker {
 public:
  using T = typename M::T;
  explicit TemplateMaker(std::uint32_t chunk = 4096) : storage(chunk, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE) {}

  // Float features for float32 methods; int4 values (-7..7) for int4 methods.
  std::unique_ptr<M> make(const std::vector<float>& large, const std::vector<float>& small = {}) {
    auto [row, chunk] = storage.allocate();
    write(chunk->rowData(row, M::FEATURE_SIZE), large, M::FEATURE_SIZE);
    if (M::SMALL_FEATURE_SIZE > 0)
      write(chunk->small_feature_chunk->rowData(chunk->small_feature_offset + row, M::SMALL_FEATURE_SIZE), small,
            M::SMALL_FEATURE_SIZE);
    return std::make_unique<M>(chunk, row);
  }

 private:
  static void write(std::uint8_t* dst, const std::vector<float>& v, int n) {
    if constexpr (std::is_same<T, float32_template_type>::value) {
      for (int i = 0; i < n; ++i) {
        const float f = i < static_cast<int>(v.size()) ? v[i] : 0.f;
        std::memcpy(dst + 4 * i, &f, 4);
      }
    } else {
      for (int i = 0; i < n; i += 2) {
        const int a = i < static_cast<int>(v.size()) ? static_cast<int>(v[i]) : 0;
        const int b = i + 1 < static_cast<int>(v.size()) ? static_cast<int>(v[i + 1]) : 0;
        dst[i / 2] = static_cast<std::uint8_t>((a & 0xF) | ((b & 0xF) << 4));
      }
    }
  }
  FeatureStorage<T> storage;
};

util::ROCCurve& testRoc() {
  static util::ROCCurve* roc = [] {
    auto* r = new util::ROCCurve();
    r->fromValues({0, 0.0f, 0.5f, 0.0f, 1000, 1.0f, 1.0f, 1.0f});
    return r;
  }();
  return *roc;
}

struct Results {
  explicit Results(std::size_t n) : indices(n, 77), distances(n, -5), fars(n, -5), frrs(n, -5), scores(n, -5) {}
  SearchResultPtrs ptrs(bool withScores = true) {
    return {indices.data(), distances.data(), fars.data(), frrs.data(), withScores ? scores.data() : nullptr};
  }
  std::vector<std::int64_t> indices;
  std::vector<float> distances, fars, frrs, scores;
};

using M6 = methods::method6;
using M9 = methods::method9v300;
using Index6 = TemplatesIndexOf<M6>;
using Index9 = TemplatesIndexOf<M9>;

}  // namespace

TEST(TemplatesIndexTest, ConstructionChecks) {
  TemplateMaker<M6> maker;
  auto t = maker.make({1.f});
  const Template* one[1] = {t.get()};
  EXPECT_EQ(codeOf([&] { Index6(0, 0, nullptr); }), 0xb1a6559eu);
  try {
    Index6(1, 0, nullptr);
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion 'index_size > 0' failed (Can't create an empty TemplateIndex, override a non-empty array "
                 "), error code: 0x3667b059.");
  }
  EXPECT_EQ(codeOf([&] { Index6(2, 1, nullptr); }), 0x2a80221bu);
  EXPECT_EQ(codeOf([&] { Index6(1, (std::uint64_t(1) << 32) + 1, one); }), 0x8856e149u);
  EXPECT_EQ(codeOf([&] { Index6(1, std::uint64_t(1) << 31, one); }), 0x3667b059u);

  const std::int32_t before = t->featureChunk()->ref_count.load();
  const Template* withNull[3] = {t.get(), t.get(), nullptr};
  EXPECT_EQ(codeOf([&] { Index6(3, 3, withNull); }), 0xa3851f3eu);
  TemplateMaker<M9> other;
  auto foreign = other.make({1.f});
  const Template* mixed[2] = {t.get(), foreign.get()};
  EXPECT_EQ(codeOf([&] { Index6(1, 2, mixed); }), 0x2b086de7u);
  EXPECT_EQ(t->featureChunk()->ref_count.load(), before);
}

TEST(TemplatesIndexTest, EntriesShareChunksAndOutliveTemplates) {
  TemplateMaker<M6> maker;
  auto a = maker.make({1.f, 2.f}), b = maker.make({3.f});
  const std::int32_t before = a->featureChunk()->ref_count.load();
  const Template* arr[3] = {a.get(), b.get(), a.get()};
  auto index = std::make_unique<Index6>(2, 3, arr);
  EXPECT_EQ(a->featureChunk()->ref_count.load(), before + 3);
  EXPECT_EQ(index->size(), 3u);
  EXPECT_EQ(index->methodName(), "Method_6");
  EXPECT_EQ(index->largeRows()[0], index->largeRows()[2]);
  EXPECT_TRUE(index->smallRows().empty());

  lumivex_test::MemorySink original, copy;
  a->saveImpl(original);
  std::unique_ptr<Template> view(index->at(0));
  a.reset();
  b.reset();
  index.reset();
  static_cast<M6&>(*view).saveImpl(copy);
  EXPECT_EQ(original.bytes, copy.bytes);

  apiException* ex = reinterpret_cast<apiException*>(1);
  TemplateMaker<M6> m2;
  auto c = m2.make({1.f});
  const Template* single[1] = {c.get()};
  Index6 small(1, 1, single);
  EXPECT_EQ(small.at(std::uint64_t(1), &ex), nullptr);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->code, 0xa5a7e1d6u);
  EXPECT_EQ(ex->message,
            "Assertion 'index < size()' failed, error code: 0xa5a7e1d6. wrap code: 0xa58ccf7a. sdk version: 3.26.0.");
  delete ex;
  EXPECT_EQ(small.size(&ex), 1u);
  EXPECT_EQ(ex, nullptr);
}

TEST(TemplatesIndexTest, FixedCapacity) {
  Index9 index(4, 10);
  EXPECT_EQ(index.size(), 10u);
  EXPECT_EQ(index.smallRows().size(), 10u);
  EXPECT_EQ(codeOf([&] { delete index.at(3); }), 0x5be07c13u);  // an empty entry has no features
  EXPECT_EQ(codeOf([&] { delete index.at(10); }), 0xa5a7e1d6u);
  EXPECT_EQ(codeOf([] { Index9(1, std::uint64_t(4294967297)); }), 0x8856e149u);
  EXPECT_EQ(codeOf([] { Index9(1, std::uint64_t(2147483648)); }), 0x3667b059u);
  EXPECT_EQ(codeOf([] { Index9(0, 0); }), 0xb1a6559eu);

  TemplateMaker<M9> maker;
  auto q = maker.make({1.f}, {1.f});
  const Template* queries[1] = {q.get()};
  Results r(1);
  EXPECT_EQ(codeOf([&] { searchIndex<Index9>(testRoc(), false, 1, queries, index, 1, r.ptrs()); }), 0x5be07c13u);
}

TEST(TemplatesIndexTest, SearchChecksInOrder) {
  TemplateMaker<M6> maker;
  auto t = maker.make({1.f});
  const Template* arr[1] = {t.get()};
  Index6 index(1, 1, arr);
  Index9 otherIndex(1, 1);
  TemplateMaker<M9> m9;
  auto foreignQuery = m9.make({1.f}, {1.f});
  const Template* foreign[1] = {foreignQuery.get()};
  Results r(4);
  EXPECT_EQ(codeOf([&] { searchIndex<Index6>(testRoc(), false, 1, arr, otherIndex, 0, r.ptrs()); }), 0x710078b2u);
  EXPECT_EQ(codeOf([&] { searchIndex<Index6>(testRoc(), false, std::uint64_t(1) << 31, arr, index, 1, r.ptrs()); }),
            0x23a7991bu);
  EXPECT_EQ(codeOf([&] { searchIndex<Index6>(testRoc(), false, 1, foreign, otherIndex, 1, r.ptrs()); }), 0x2b086de7u);
  try {
    searchIndex<Index6>(testRoc(), false, 1, arr, otherIndex, 1, r.ptrs());
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion 'templates_index_ptr' failed (cast error: got wrong TemplatesIndex ), error code: "
                 "0x610f8926.");
  }
  // An empty query list writes nothing.
  searchIndex<Index6>(testRoc(), false, 0, nullptr, index, 1, r.ptrs());
  EXPECT_EQ(r.indices[0], 77);
}

TEST(TemplatesIndexTest, FullScanResultsAndTies) {
  TemplateMaker<M6> maker;
  std::vector<std::unique_ptr<M6>> owned;
  std::vector<const Template*> arr;
  const float values[8] = {5, 1, 3, 1, 8, 2, 7, 3};
  for (float v : values) {
    owned.push_back(maker.make({v}));
    arr.push_back(owned.back().get());
  }
  auto q = maker.make({0.f});
  const Template* queries[1] = {q.get()};
  for (int threads : {1, 3, 8}) {
    Index6 index(threads, arr.size(), arr.data());
    Results r(10);
    searchIndex<Index6>(testRoc(), true, 1, queries, index, 10, r.ptrs(false));
    EXPECT_EQ(std::vector<std::int64_t>(r.indices.begin(), r.indices.begin() + 8),
              (std::vector<std::int64_t>{1, 3, 5, 2, 7, 0, 6, 4}))
        << threads;
    EXPECT_EQ(r.distances[0], 1.f);
    EXPECT_EQ(r.indices[8], -1);
    EXPECT_EQ(r.distances[8], -5.f);  // untouched beyond the index
    EXPECT_EQ(r.scores[0], -5.f);     // null scores pointer: not written
    EXPECT_NEAR(r.fars[0], 0.001f, 1e-6);
  }
}

TEST(TemplatesIndexTest, ScoresClampedRatesNot) {
  util::ROCCurve roc;
  roc.fromValues({0, -0.5f, 0.5f, -0.5f, 10, 1.5f, 1.5f, 1.5f});
  TemplateMaker<M6> maker;
  auto near = maker.make({0.f}), far = maker.make({10.f});
  const Template* arr[2] = {near.get(), far.get()};
  Index6 index(1, 2, arr);
  auto q = maker.make({0.f});
  const Template* queries[1] = {q.get()};
  Results r(2);
  searchIndex<Index6>(roc, false, 1, queries, index, 2, r.ptrs());
  EXPECT_EQ(r.fars[0], -0.5f);
  EXPECT_EQ(r.scores[0], 1.f);
  EXPECT_EQ(r.fars[1], 1.5f);
  EXPECT_EQ(r.frrs[1], -0.5f);
  EXPECT_EQ(r.scores[1], 0.f);
}

TEST(TemplatesIndexTest, TwoStageRuleAndCandidates) {
  // Entry 0 is nearest by large features but far away by small features, so
  // a two-stage search misses it; every other entry is equally far.
  auto build = [](std::size_t n, TemplateMaker<M9>& maker, std::vector<std::unique_ptr<M9>>& owned) {
    std::vector<const Template*> arr;
    owned.push_back(maker.make({1.f}, {7.f, 7.f, 7.f, 7.f}));
    arr.push_back(owned.back().get());
    for (std::size_t i = 1; i < n; ++i) {
      const float small = static_cast<float>(i % 5);  // entries 5, 10, ... have small distance 0
      owned.push_back(maker.make({3.f}, {small}));
      arr.push_back(owned.back().get());
    }
    return arr;
  };
  TemplateMaker<M9> maker(1 << 16);
  auto q = maker.make({0.f}, {0.f});
  const Template* queries[1] = {q.get()};
  for (std::size_t n : {1066u, 1067u}) {
    std::vector<std::unique_ptr<M9>> owned;
    auto arr = build(n, maker, owned);
    Index9 index(2, arr.size(), arr.data());
    Results r(1);
    searchIndex<Index9>(testRoc(), true, 1, queries, index, 1, r.ptrs());
    if (n == 1066) {
      EXPECT_EQ(r.indices[0], 0);  // full scan finds the true nearest
      EXPECT_EQ(r.distances[0], 1.f);
    } else {
      EXPECT_EQ(r.indices[0], 1);  // nearest among the 1000 candidates by small features, lowest number first
      EXPECT_EQ(r.distances[0], 9.f);
    }
    Results plain(1);
    searchIndex<Index9>(testRoc(), false, 1, queries, index, 1, plain.ptrs());
    EXPECT_EQ(plain.indices[0], 0);
  }
}

TEST(TemplatesIndexTest, ReserveSearchMemoryAndBusyGuard) {
  TemplateMaker<M9> maker;
  std::vector<std::unique_ptr<M9>> owned;
  std::vector<const Template*> arr;
  for (int i = 0; i < 1000; ++i) {
    owned.push_back(maker.make({static_cast<float>(i % 7)}, {1.f}));
    arr.push_back(owned.back().get());
  }
  Index9 index(2, arr.size(), arr.data());
  EXPECT_EQ(codeOf([&] { index.reserveSearchMemory(-1); }), 0x43231da3u);
  index.reserveSearchMemory(50);
  const std::size_t capacity = index.reservedPairCapacity();
  index.reserveSearchMemory(3);
  EXPECT_EQ(index.reservedPairs(), 3000u);
  EXPECT_EQ(index.reservedQueries(), 3u);
  EXPECT_EQ(index.reservedPairCapacity(), capacity);

  TemplatesIndex::BusyGuard busy(index, TemplatesIndex::BusyUse::Search, M9::NAME);
  EXPECT_EQ(messageOf([&] { index.reserveSearchMemory(1); }),
            "Error 'Search memory of a TemplatesIndex can't be reserved while a search or another reservation runs "
            "on it (Method_9.300).', error code: 0x38c6c8a2.");
  EXPECT_EQ(index.reservedPairs(), 3000u);
  const Template* queries[1] = {arr[0]};
  Results r(1);
  EXPECT_EQ(messageOf([&] { searchIndex<Index9>(testRoc(), false, 1, queries, index, 1, r.ptrs()); }),
            "Error 'Search in one TemplatesIndex can't be runned in two threads in the same time "
            "(Method_9.300).', error code: 0x94a29ed7.");
  // A busy index is refused before the arguments are looked at.
  EXPECT_EQ(codeOf([&] { searchIndex<Index9>(testRoc(), false, 1, nullptr, index, 0, r.ptrs()); }), 0x94a29ed7u);
  EXPECT_EQ(r.indices[0], 77);
}

TEST(TemplatesIndexTest, ReserveSearchMemoryBounds) {
  Index9 index(1, std::uint64_t(1) << 17);
  EXPECT_EQ(messageOf([&] { index.reserveSearchMemory(std::int64_t(1) << 31); }),
            "Assertion 'queries_count < (size_t(1) << 31)' failed (a search takes at most 2147483647 queries ), "
            "error code: 0xf72db9b6.");
  EXPECT_EQ(index.reservedPairs(), 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 2^31 - 1 queries over 2^17 entries: 2^51 bytes, more than any address
  // space holds. (The sanitizers' allocators end the process instead.)
  const std::string message = messageOf([&] { index.reserveSearchMemory((std::int64_t(1) << 31) - 1); });
  EXPECT_EQ(message.rfind("Error 'can't reserve search memory for 2147483647 queries over 131072 entries (", 0), 0u)
      << message;
  EXPECT_EQ(codeOf([&] { index.reserveSearchMemory((std::int64_t(1) << 31) - 1); }), 0xc21ee3f5u);
#endif
  index.reserveSearchMemory(2);
  EXPECT_EQ(index.reservedPairs(), 2u << 17);
}

TEST(TemplatesIndexTest, ThreadCountDoesNotChangeResults) {
  TemplateMaker<M9> maker;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> v(-7, 7);
  std::vector<std::unique_ptr<M9>> owned;
  std::vector<const Template*> arr;
  auto randomFeatures = [&](int n) {
    std::vector<float> f(n);
    for (auto& x : f) x = static_cast<float>(v(rng));
    return f;
  };
  for (int i = 0; i < 3000; ++i) {
    owned.push_back(maker.make(randomFeatures(512), randomFeatures(32)));
    arr.push_back(owned.back().get());
  }
  std::vector<const Template*> queries(arr.begin(), arr.begin() + 5);
  std::vector<std::int64_t> first;
  for (int threads : {1, 4}) {
    Index9 index(threads, arr.size(), arr.data());
    Results r(5 * 3);
    searchIndex<Index9>(testRoc(), true, queries.size(), queries.data(), index, 3, r.ptrs());
    if (first.empty())
      first = r.indices;
    else
      EXPECT_EQ(r.indices, first);
    EXPECT_EQ(r.indices[0], 0);  // each query finds itself at distance 0
    EXPECT_EQ(r.distances[0], 0.f);
  }
}

namespace {

// Random features -8..7 (int4 methods); the nibble -8 is kept as it is.
std::vector<int> randomInt4(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> v(-8, 7);
  std::vector<int> f(n);
  for (auto& x : f) x = v(rng);
  return f;
}

std::vector<float> asFloats(const std::vector<int>& v) { return std::vector<float>(v.begin(), v.end()); }

int squaredDistance(const std::vector<int>& a, const std::vector<int>& b) {
  int s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// A curve over the distances of random int4 templates, with bends.
const util::ROCCurve& int4Roc() {
  static util::ROCCurve* roc = [] {
    auto* r = new util::ROCCurve();
    r->fromValues({0, 0.0f, 0.3f, 0.0f, 10000, 1e-4f, 0.5f, 0.1f, 20000, 0.01f, 0.8f, 0.5f, 30000, 0.3f, 0.95f, 0.9f,
                   40000, 1.0f, 1.0f, 1.0f});
    return r;
  }();
  return *roc;
}

// Templates of M with random features, kept as numbers for reference results.
template <class M>
struct RandomSet {
  TemplateMaker<M> maker{M::FEATURE_SIZE * M::SMALL_FEATURE_SIZE * 64};
  std::vector<std::vector<int>> large, small;
  std::vector<std::unique_ptr<M>> owned;
  std::vector<const Template*> templates;

  RandomSet(std::mt19937& rng, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      large.push_back(randomInt4(rng, M::FEATURE_SIZE));
      small.push_back(randomInt4(rng, M::SMALL_FEATURE_SIZE));
      owned.push_back(maker.make(asFloats(large.back()), asFloats(small.back())));
      templates.push_back(owned.back().get());
    }
  }
};

}  // namespace

// Two stages over more entries than candidates, with one query (selection
// split by entries) and with more queries than some thread counts: the same
// five arrays for every thread count, and the k nearest of the candidates
// that the small features pick.
TEST(TemplatesIndexTest, TwoStageSameForAnyThreadCount) {
  using M = methods::method12v50;
  using Index = TemplatesIndexOf<M>;
  std::mt19937 rng(17);
  RandomSet<M> entries(rng, 6000);
  RandomSet<M> queries(rng, 6);
  const std::int64_t k = 2;
  const std::size_t candidates = 2000;  // max(k * 1000, 6000 / 200)
  for (std::size_t nq : {1u, 6u}) {
    // Reference: the candidates by small distance, re-measured, the k nearest.
    std::vector<std::int64_t> expectedIndices;
    std::vector<float> expectedDistances;
    for (std::size_t q = 0; q < nq; ++q) {
      std::vector<std::pair<int, unsigned>> bySmall;
      for (std::size_t i = 0; i < entries.large.size(); ++i)
        bySmall.push_back({squaredDistance(queries.small[q], entries.small[i]), static_cast<unsigned>(i)});
      std::sort(bySmall.begin(), bySmall.end());
      std::vector<std::pair<int, unsigned>> byLarge;
      for (std::size_t c = 0; c < candidates; ++c)
        byLarge.push_back({squaredDistance(queries.large[q], entries.large[bySmall[c].second]), bySmall[c].second});
      std::sort(byLarge.begin(), byLarge.end());
      for (std::int64_t g = 0; g < k; ++g) {
        expectedIndices.push_back(byLarge[g].second);
        expectedDistances.push_back(static_cast<float>(byLarge[g].first));
      }
    }
    Results first(nq * k);
    for (int threads : {1, 2, 3, 4, 7}) {
      Index index(threads, entries.templates.size(), entries.templates.data());
      Results r(nq * k);
      searchIndex<Index>(int4Roc(), true, nq, queries.templates.data(), index, k, r.ptrs());
      EXPECT_EQ(r.indices, expectedIndices) << nq << " queries, " << threads << " threads";
      EXPECT_EQ(r.distances, expectedDistances) << nq << " queries, " << threads << " threads";
      if (threads == 1) {
        first = r;
        continue;
      }
      EXPECT_EQ(r.fars, first.fars) << threads;
      EXPECT_EQ(r.frrs, first.frrs) << threads;
      EXPECT_EQ(r.scores, first.scores) << threads;
    }
    for (std::size_t o = 0; o < nq * k; ++o) {
      const cv::Vec3f v = int4Roc().lookup(first.distances[o]);
      EXPECT_EQ(first.fars[o], v[0]);
      EXPECT_EQ(first.frrs[o], 1.f - v[1]);
    }
  }
}

// A full scan for few results keeps only each slice's nearest entries while
// it scans; for more results it selects over every entry. Both give the k
// nearest by (distance, entry), for every thread count, as a plain sort of
// all distances does (random int4 features: many equal distances).
TEST(TemplatesIndexTest, FullScanGivesTheKNearestForAnyK) {
  using M = methods::method12v50;
  using Index = TemplatesIndexOf<M>;
  std::mt19937 rng(23);
  RandomSet<M> entries(rng, 3000);
  RandomSet<M> queries(rng, 5);
  const std::size_t nq = queries.templates.size();
  std::vector<std::vector<std::pair<int, unsigned>>> sorted(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    for (std::size_t i = 0; i < entries.large.size(); ++i)
      sorted[q].push_back({squaredDistance(queries.large[q], entries.large[i]), static_cast<unsigned>(i)});
    std::sort(sorted[q].begin(), sorted[q].end());
  }
  // 3000 / 7 / 16 = 26: k = 1, 5 and 26 keep only the nearest for up to 7
  // threads; 27 and 300 do so for fewer threads only, 3000 never.
  for (std::int64_t k : {1, 5, 26, 27, 300, 3000})
    for (int threads : {1, 2, 3, 7}) {
      Index index(threads, entries.templates.size(), entries.templates.data());
      Results r(nq * k);
      searchIndex<Index>(int4Roc(), false, nq, queries.templates.data(), index, k, r.ptrs());
      for (std::size_t q = 0; q < nq; ++q)
        for (std::int64_t g = 0; g < k; ++g) {
          const std::size_t o = q * k + g;
          ASSERT_EQ(r.indices[o], sorted[q][g].second) << "k " << k << ", " << threads << " threads, query " << q;
          ASSERT_EQ(r.distances[o], static_cast<float>(sorted[q][g].first)) << k << " " << threads;
          ASSERT_EQ(r.fars[o], int4Roc().lookup(r.distances[o])[0]);
        }
    }
}

TEST(TemplatesIndexTest, SearchRefusesMissingInputs) {
  TemplateMaker<M9> maker;
  auto a = maker.make({1.f}, {1.f}), b = maker.make({2.f}, {2.f});
  const Template* arr[2] = {a.get(), b.get()};
  Index9 index(2, 2, arr);
  Results r(2);
  const Template* nullQuery[1] = {nullptr};
  EXPECT_EQ(codeOf([&] { searchIndex<Index9>(testRoc(), false, 1, nullptr, index, 1, r.ptrs()); }), 0x0d5e9a67u);
  EXPECT_EQ(codeOf([&] { searchIndex<Index9>(testRoc(), false, 1, nullQuery, index, 1, r.ptrs()); }), 0x0d5e9a67u);
  void (*const drops[])(SearchResultPtrs&) = {[](SearchResultPtrs& p) { p.indices = nullptr; },
                                               [](SearchResultPtrs& p) { p.distances = nullptr; },
                                               [](SearchResultPtrs& p) { p.far_rates = nullptr; },
                                               [](SearchResultPtrs& p) { p.frr_rates = nullptr; }};
  for (auto drop : drops) {
    SearchResultPtrs p = r.ptrs();
    drop(p);
    EXPECT_EQ(messageOf([&] { searchIndex<Index9>(testRoc(), false, 1, arr, index, 1, p); }),
              "Assertion failed (null result array), error code: 0x0d5e9a67.");
  }
  EXPECT_EQ(r.indices[0], 77);
  // No queries: nothing is written, so the result arrays may be null.
  EXPECT_NO_THROW(searchIndex<Index9>(testRoc(), true, 0, nullptr, index, 1, SearchResultPtrs{}));
  // A query without features, and one without small features (also
  // without acceleration).
  M9 empty(FeatureChunkPtr<int4_template_type>(), 0);
  const Template* emptyQuery[1] = {&empty};
  EXPECT_EQ(codeOf([&] { searchIndex<Index9>(testRoc(), false, 1, emptyQuery, index, 1, r.ptrs()); }), 0x1c9e42f5u);
  M9 noSmall(FeatureChunkPtr<int4_template_type>::adopt(FeatureChunk<int4_template_type>::open(M9::FEATURE_SIZE)), 0);
  const Template* noSmallQuery[1] = {&noSmall};
  EXPECT_EQ(messageOf([&] { searchIndex<Index9>(testRoc(), false, 1, noSmallQuery, index, 1, r.ptrs()); }),
            "Assertion 'chunk.small_feature_chunk' failed, error code: 0xabec7f4b.");
  EXPECT_EQ(r.indices[0], 77);
}

TEST(TemplatesIndexTest, KAboveSizeScansFullyWithAcceleration) {
  TemplateMaker<M9> maker;
  std::vector<std::unique_ptr<M9>> owned;
  std::vector<const Template*> arr;
  for (float v : {3.f, 1.f, 4.f, 0.f, 2.f}) {
    owned.push_back(maker.make({v}, {7.f - v}));  // small features in the opposite order
    arr.push_back(owned.back().get());
  }
  auto q = maker.make({0.f}, {0.f});
  const Template* queries[1] = {q.get()};
  Index9 index(2, arr.size(), arr.data());
  Results r(8);
  searchIndex<Index9>(testRoc(), true, 1, queries, index, 8, r.ptrs());
  EXPECT_EQ(r.indices, (std::vector<std::int64_t>{3, 1, 4, 0, 2, -1, -1, -1}));
  EXPECT_EQ(std::vector<float>(r.distances.begin(), r.distances.begin() + 5),
            (std::vector<float>{0.f, 1.f, 4.f, 9.f, 16.f}));
  for (std::size_t g = 5; g < 8; ++g) {
    EXPECT_EQ(r.distances[g], -5.f);
    EXPECT_EQ(r.fars[g], -5.f);
    EXPECT_EQ(r.frrs[g], -5.f);
    EXPECT_EQ(r.scores[g], -5.f);
  }
}

// A distance a few ulps below the last threshold used to land past the last
// row; inside a search it maps with one and with several threads.
TEST(TemplatesIndexTest, DistanceJustBelowTheLastThresholdMaps) {
  int distance = 0;
  float last = 0;
  for (int d = 1; d <= M9::FEATURE_SIZE && distance == 0; ++d) {
    const float l = std::nextafter(static_cast<float>(d), 1e9f);
    const float position = static_cast<float>(d) * (1.f / (l / 2.f));
    if (position >= 2.f) {
      distance = d;
      last = l;
    }
  }
  ASSERT_NE(distance, 0);
  util::ROCCurve roc;
  roc.fromValues({0, 0.0f, 0.5f, 0.0f, last / 2.f, 0.2f, 0.7f, 0.3f, last, 0.6f, 0.9f, 0.8f});
  TemplateMaker<M9> maker;
  auto entry = maker.make(std::vector<float>(static_cast<std::size_t>(distance), 1.f), {1.f});
  auto self = maker.make({}, {});
  const Template* arr[2] = {entry.get(), self.get()};
  const Template* queries[1] = {self.get()};
  for (int threads : {1, 4}) {
    Index9 index(threads, 2, arr);
    Results r(2);
    ASSERT_NO_THROW(searchIndex<Index9>(roc, false, 1, queries, index, 2, r.ptrs())) << threads;
    EXPECT_EQ(r.indices[1], 0);
    EXPECT_EQ(r.distances[1], static_cast<float>(distance));
    EXPECT_NEAR(r.fars[1], 0.6f, 1e-5);
    EXPECT_NEAR(r.frrs[1], 0.1f, 1e-5);
    EXPECT_NEAR(r.scores[1], 0.2f, 1e-5);
  }
}

// Threads searching one index at once: each search either runs to the end
// with the results of a lone search or is refused as busy; reservations in
// between are refused the same way.
TEST(TemplatesIndexTest, SeveralThreadsSearchingOneIndex) {
  std::mt19937 rng(2);
  RandomSet<M9> entries(rng, 1500);
  RandomSet<M9> queries(rng, 1);
  Index9 index(2, entries.templates.size(), entries.templates.data());
  Results expected(1);
  searchIndex<Index9>(int4Roc(), true, 1, queries.templates.data(), index, 1, expected.ptrs());

  constexpr int kThreads = 4, kRounds = 40;
  std::vector<int> done(kThreads + 1, 0), refused(kThreads + 1, 0), wrong(kThreads + 1, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Results r(1);
        try {
          searchIndex<Index9>(int4Roc(), true, 1, queries.templates.data(), index, 1, r.ptrs());
          ++done[t];
          if (r.indices != expected.indices || r.distances != expected.distances || r.scores != expected.scores)
            ++wrong[t];
        } catch (const nyx::utils::rassert::Error& e) {
          ++(e.code == 0x94a29ed7u ? refused[t] : wrong[t]);
        }
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      try {
        index.reserveSearchMemory(1);
        ++done[kThreads];
      } catch (const nyx::utils::rassert::Error& e) {
        ++(e.code == 0x38c6c8a2u ? refused[kThreads] : wrong[kThreads]);
      }
    }
  });
  for (auto& th : threads) th.join();
  int searched = 0;
  for (int t = 0; t <= kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(done[t] + refused[t], kRounds) << t;
    if (t < kThreads) searched += done[t];
  }
  EXPECT_GT(searched, 0);
  EXPECT_FALSE(index.search_in_progress.load());
}
