#include "recognition/templates_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "recognition/recognition_methods.hpp"
#include "support/memory_streams.hpp"
#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;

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

TEST(SearchTasksTest, SplitWorkRanges) {
  std::vector<WorkRange> r;
  splitWorkRanges(10, 4, r);
  EXPECT_EQ(r, (std::vector<WorkRange>{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
  splitWorkRanges(2, 4, r);
  EXPECT_EQ(r, (std::vector<WorkRange>{{0, 1}, {1, 2}, {2, 2}, {2, 2}}));
  splitWorkRanges(0, 3, r);
  EXPECT_EQ(r, (std::vector<WorkRange>{{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(codeOf([&] { splitWorkRanges(5, 0, r); }), 0x2942746du);
}

TEST(SearchTasksTest, Int4Decoding) {
  const unsigned char q[1] = {0x71}, b[1] = {0x0F};
  EXPECT_EQ(squaredDistanceInt4(q, b, 1), 53.f);
  const unsigned char x[1] = {0x8F}, zero[1] = {0x00};
  EXPECT_EQ(squaredDistanceInt4(x, zero, 1), 65.f);  // -1 and -8
}

TEST(SearchTasksTest, VectorKernelsMatchPortable) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uf(-1, 1);
  std::uniform_int_distribution<int> ub(0, 255);
  for (std::size_t n : {32u, 128u, 1024u}) {
    std::vector<std::vector<float>> rows(19, std::vector<float>(n));
    std::vector<float> q(n);
    for (auto& r : rows) for (auto& v : r) v = uf(rng);
    for (auto& v : q) v = uf(rng);
    std::vector<const float*> ptrs;
    for (auto& r : rows) ptrs.push_back(r.data());
    const float* qp = q.data();
    std::vector<DistancePair> a(19), b(19);
    setDistanceKernelPath(DistanceKernelPath::Portable);
    scanDistances(n, 19, 1, &qp, ptrs.data(), a.data(), 0, 19);
    setDistanceKernelPath(DistanceKernelPath::Vector);
    scanDistances(n, 19, 1, &qp, ptrs.data(), b.data(), 0, 19);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(a[i].first, b[i].first) << n << " " << i;  // bit for bit
  }
  for (std::size_t bytes : {16u, 24u, 32u, 256u, 512u}) {
    std::vector<unsigned char> x(bytes), y(bytes);
    for (auto& v : x) v = static_cast<unsigned char>(ub(rng));
    for (auto& v : y) v = static_cast<unsigned char>(ub(rng));
    setDistanceKernelPath(DistanceKernelPath::Portable);
    const float p = squaredDistanceInt4(x.data(), y.data(), bytes);
    setDistanceKernelPath(DistanceKernelPath::Vector);
    EXPECT_EQ(squaredDistanceInt4(x.data(), y.data(), bytes), p) << bytes;
    EXPECT_EQ(squaredDistanceInt4(y.data(), x.data(), bytes), p);
    EXPECT_EQ(squaredDistanceInt4(x.data(), x.data(), bytes), 0.f);
  }
}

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

  TemplatesIndex::BusyGuard busy(index);
  EXPECT_EQ(codeOf([&] { index.reserveSearchMemory(1); }), 0x94a29ed7u);
  const Template* queries[1] = {arr[0]};
  Results r(1);
  try {
    searchIndex<Index9>(testRoc(), false, 1, queries, index, 1, r.ptrs());
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Error 'Search in one TemplatesIndex can't be runned in two threads in the same time "
                 "(Method_9.300).', error code: 0x94a29ed7.");
  }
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
