// Distance kernels of the search: every path this machine runs (portable,
// SSSE3, AVX2 and AVX-512 on x86-64, NEON on aarch64) against the portable one,
// bit for bit, over every row width the methods use and widths that exercise
// the general kernels' steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "recognition/search_tasks.hpp"

using namespace zorb::lumivex;

namespace {

const DistanceKernelPath kAllPaths[] = {DistanceKernelPath::Portable, DistanceKernelPath::Ssse3,
                                        DistanceKernelPath::Avx2, DistanceKernelPath::Neon,
                                        DistanceKernelPath::Avx512};

std::vector<DistanceKernelPath> vectorPaths() {
  std::vector<DistanceKernelPath> paths;
  for (DistanceKernelPath p : kAllPaths)
    if (p != DistanceKernelPath::Portable && distanceKernelPathAvailable(p)) paths.push_back(p);
  return paths;
}

// Restores the default path when a test ends.
class SearchKernelsTest : public ::testing::Test {
 protected:
  void TearDown() override { setDistanceKernelPath(bestDistanceKernelPath()); }
};

struct Int4Rows {
  std::vector<std::vector<unsigned char>> rows;
  std::vector<const unsigned char*> ptrs;
};

Int4Rows randomInt4Rows(std::mt19937& rng, std::size_t count, std::size_t bytes) {
  std::uniform_int_distribution<int> byte(0, 255);
  Int4Rows r;
  r.rows.assign(count, std::vector<unsigned char>(bytes));
  for (auto& row : r.rows)
    for (auto& b : row) b = static_cast<unsigned char>(byte(rng));
  for (auto& row : r.rows) r.ptrs.push_back(row.data());
  return r;
}

}  // namespace

TEST_F(SearchKernelsTest, PathsOfThisMachine) {
  EXPECT_TRUE(distanceKernelPathAvailable(DistanceKernelPath::Portable));
  EXPECT_TRUE(distanceKernelPathAvailable(bestDistanceKernelPath()));
  EXPECT_EQ(distanceKernelPath(), bestDistanceKernelPath());
#if defined(__aarch64__)
  EXPECT_EQ(bestDistanceKernelPath(), DistanceKernelPath::Neon);
  EXPECT_FALSE(setDistanceKernelPath(DistanceKernelPath::Avx2));
  EXPECT_FALSE(setDistanceKernelPath(DistanceKernelPath::Avx512));
#elif defined(__x86_64__)
  EXPECT_FALSE(setDistanceKernelPath(DistanceKernelPath::Neon));
  // A processor with AVX2 runs the SSSE3 kernels as well.
  if (distanceKernelPathAvailable(DistanceKernelPath::Avx2)) {
    EXPECT_TRUE(distanceKernelPathAvailable(DistanceKernelPath::Ssse3));
  }
  // The AVX-512 path takes the AVX2 kernels for the other int4 widths.
  if (distanceKernelPathAvailable(DistanceKernelPath::Avx512)) {
    EXPECT_TRUE(distanceKernelPathAvailable(DistanceKernelPath::Avx2));
    EXPECT_EQ(bestDistanceKernelPath(), DistanceKernelPath::Avx512);
  }
#endif
  EXPECT_EQ(distanceKernelPath(), bestDistanceKernelPath());  // a refused path changes nothing
  std::string ran;
  for (DistanceKernelPath p : vectorPaths()) ran += std::string(distanceKernelPathName(p)) + " ";
  RecordProperty("vector_paths", ran);
}

TEST_F(SearchKernelsTest, Int4Decoding) {
  for (DistanceKernelPath p : kAllPaths) {
    if (!setDistanceKernelPath(p)) continue;
    const unsigned char q[1] = {0x71}, b[1] = {0x0F};
    EXPECT_EQ(squaredDistanceInt4(q, b, 1), 53.f) << distanceKernelPathName(p);
    const unsigned char x[1] = {0x8F}, zero[1] = {0x00};
    EXPECT_EQ(squaredDistanceInt4(x, zero, 1), 65.f) << distanceKernelPathName(p);  // -1 and -8
  }
}

// Scans and re-ranks over every method row width and row counts that leave
// partial groups, with several queries; every path gives the portable bits.
TEST_F(SearchKernelsTest, Int4ScanAndRerankMatchPortable) {
  std::mt19937 rng(11);
  for (std::size_t bytes : {16u, 24u, 32u, 256u, 512u}) {
    const std::size_t count = 67;
    Int4Rows rows = randomInt4Rows(rng, count, bytes);
    Int4Rows queries = randomInt4Rows(rng, 3, bytes);
    const std::size_t features = bytes * 2;
    std::vector<DistancePair> expected(3 * count);
    setDistanceKernelPath(DistanceKernelPath::Portable);
    scanDistances(features, count, 3, queries.ptrs.data(), rows.ptrs.data(), expected.data(), 0, count);
    for (DistanceKernelPath p : vectorPaths()) {
      ASSERT_TRUE(setDistanceKernelPath(p));
      for (std::size_t begin : {0u, 5u, 66u}) {
        std::vector<DistancePair> got(expected.size(), DistancePair{-1.f, 0});
        scanDistances(features, count, 3, queries.ptrs.data(), rows.ptrs.data(), got.data(), begin, count);
        for (std::size_t q = 0; q < 3; ++q)
          for (std::size_t i = begin; i < count; ++i)
            ASSERT_EQ(got[q * count + i], expected[q * count + i])
                << distanceKernelPathName(p) << " bytes " << bytes << " query " << q << " row " << i;
      }
      // Re-rank of the slots [2, 61) of rows whose entry numbers are shuffled.
      std::vector<DistancePair> shuffled(expected.size());
      for (std::size_t q = 0; q < 3; ++q)
        for (std::size_t s = 0; s < count; ++s)
          shuffled[q * count + s] = {-1.f, static_cast<unsigned int>((s * 31 + q) % count)};
      std::vector<DistancePair> portable = shuffled, vector = shuffled;
      setDistanceKernelPath(DistanceKernelPath::Portable);
      rerankDistances(features, count, 3, queries.ptrs.data(), rows.ptrs.data(), portable.data(), 2, 61);
      setDistanceKernelPath(p);
      rerankDistances(features, count, 3, queries.ptrs.data(), rows.ptrs.data(), vector.data(), 2, 61);
      EXPECT_EQ(vector, portable) << distanceKernelPathName(p) << " bytes " << bytes;
      EXPECT_EQ(vector[0].first, -1.f);
    }
  }
}

// The largest sums: every nibble -8 against 7 (225 per feature), on the
// method widths and on widths above the 16-bit run length of the general kernels.
TEST_F(SearchKernelsTest, Int4ExtremesAndAnyWidth) {
  std::mt19937 rng(5);
  for (std::size_t bytes : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 40u, 100u, 256u, 512u, 520u, 1100u}) {
    const std::vector<unsigned char> low(bytes, 0x88), high(bytes, 0x77);
    Int4Rows random = randomInt4Rows(rng, 2, bytes);
    for (DistanceKernelPath p : kAllPaths) {
      if (!setDistanceKernelPath(p)) continue;
      EXPECT_EQ(squaredDistanceInt4(low.data(), high.data(), bytes), static_cast<float>(bytes * 2 * 225))
          << distanceKernelPathName(p) << " bytes " << bytes;
      EXPECT_EQ(squaredDistanceInt4(high.data(), high.data(), bytes), 0.f);
      setDistanceKernelPath(DistanceKernelPath::Portable);
      const float expected = squaredDistanceInt4(random.ptrs[0], random.ptrs[1], bytes);
      setDistanceKernelPath(p);
      EXPECT_EQ(squaredDistanceInt4(random.ptrs[0], random.ptrs[1], bytes), expected)
          << distanceKernelPathName(p) << " bytes " << bytes;
      EXPECT_EQ(squaredDistanceInt4(random.ptrs[1], random.ptrs[0], bytes), expected);
    }
  }
}

// Row counts that leave every group size of the kernels (32, 16, 8 rows and
// single rows) with work, and a range of several blocks.
// The same extremes through a scan, where the kernels measure rows in groups:
// rows of all -8 and of all 7 against a query of -8, every path.
TEST_F(SearchKernelsTest, Int4ExtremesInAScan) {
  for (std::size_t bytes : {16u, 24u, 32u, 256u, 512u}) {
    const std::vector<unsigned char> low(bytes, 0x88), high(bytes, 0x77);
    const std::size_t count = 37;
    std::vector<const unsigned char*> rows;
    for (std::size_t i = 0; i < count; ++i) rows.push_back(i % 3 == 1 ? high.data() : low.data());
    const unsigned char* query = low.data();
    for (DistanceKernelPath p : kAllPaths) {
      if (!setDistanceKernelPath(p)) continue;
      std::vector<DistancePair> got(count);
      scanDistances(bytes * 2, count, 1, &query, rows.data(), got.data(), 0, count);
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(got[i].first, i % 3 == 1 ? static_cast<float>(bytes * 2 * 225) : 0.f)
            << distanceKernelPathName(p) << " bytes " << bytes << " row " << i;
    }
  }
}

TEST_F(SearchKernelsTest, Float32ScanAndRerankMatchPortable) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uf(-1, 1);
  const struct {
    std::size_t n, count;
  } cases[] = {{12, 19}, {32, 19}, {128, 19}, {1024, 19}, {8, 61}, {128, 61}, {136, 61}, {128, 333}, {1024, 77}};
  for (const auto& c : cases) {
    const std::size_t n = c.n, count = c.count;
    std::vector<std::vector<float>> rows(count, std::vector<float>(n)), queries(2, std::vector<float>(n));
    for (auto& r : rows)
      for (auto& v : r) v = uf(rng);
    for (auto& r : queries)
      for (auto& v : r) v = uf(rng);
    std::vector<const float*> ptrs, qptrs;
    for (auto& r : rows) ptrs.push_back(r.data());
    for (auto& r : queries) qptrs.push_back(r.data());
    std::vector<DistancePair> expected(2 * count);
    setDistanceKernelPath(DistanceKernelPath::Portable);
    scanDistances(n, count, 2, qptrs.data(), ptrs.data(), expected.data(), 0, count);
    for (DistanceKernelPath p : vectorPaths()) {
      ASSERT_TRUE(setDistanceKernelPath(p));
      std::vector<DistancePair> got(expected.size());
      scanDistances(n, count, 2, qptrs.data(), ptrs.data(), got.data(), 0, count);
      EXPECT_EQ(got, expected) << distanceKernelPathName(p) << " " << n << " x " << count;  // bit for bit
      std::vector<DistancePair> reranked = expected;
      for (auto& pair : reranked) pair.first = -1.f;
      rerankDistances(n, count, 2, qptrs.data(), ptrs.data(), reranked.data(), 0, count);
      EXPECT_EQ(reranked, expected) << distanceKernelPathName(p) << " " << n;
      EXPECT_EQ(squaredDistanceFloat32(qptrs[0], ptrs[3], n), expected[3].first);
    }
  }
}

// A scan of part of a range visits it in several streams (rows of a cache
// line or more) or in range order (narrower rows, such as the small features
// of a two-stage search): either way every slot of the part gets its own
// entry's distance (the one-row distance, bit for bit) and entry number, for
// every query, and the slots outside stay as they were.
TEST_F(SearchKernelsTest, ScanOfPartOfARangeFillsExactlyItsSlots) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> uf(-1, 1);
  const std::size_t rowLength = 1000;
  const struct {
    std::size_t begin, end;
  } ranges[] = {{0, 1000}, {3, 1000}, {0, 1}, {997, 1000}, {5, 6}, {7, 9}, {100, 367}, {500, 500}};
  // Float32 features and int4 bytes per row: narrower than a line, one line,
  // several lines.
  const struct {
    std::size_t features, int4Bytes;
  } widths[] = {{8, 24}, {16, 64}, {128, 256}};
  for (const auto& w : widths) {
    const std::size_t features = w.features, bytes = w.int4Bytes;
    std::vector<std::vector<float>> rows(rowLength, std::vector<float>(features)),
        queries(2, std::vector<float>(features));
    for (auto* set : {&rows, &queries})
      for (auto& r : *set)
        for (auto& v : r) v = uf(rng);
    std::vector<const float*> ptrs, qptrs;
    for (auto& r : rows) ptrs.push_back(r.data());
    for (auto& r : queries) qptrs.push_back(r.data());
    Int4Rows int4 = randomInt4Rows(rng, rowLength, bytes), int4Queries = randomInt4Rows(rng, 2, bytes);
    for (DistanceKernelPath p : kAllPaths) {
      if (!setDistanceKernelPath(p)) continue;
      for (const auto& r : ranges) {
        const DistancePair untouched{-1.f, 123456u};
        std::vector<DistancePair> f32(2 * rowLength, untouched), i4(2 * rowLength, untouched);
        scanDistances(features, rowLength, 2, qptrs.data(), ptrs.data(), f32.data(), r.begin, r.end);
        scanDistances(2 * bytes, rowLength, 2, int4Queries.ptrs.data(), int4.ptrs.data(), i4.data(), r.begin,
                      r.end);
        for (std::size_t q = 0; q < 2; ++q)
          for (std::size_t i = 0; i < rowLength; ++i) {
            const bool inside = i >= r.begin && i < r.end;
            const DistancePair f32Expected =
                inside ? DistancePair{squaredDistanceFloat32(qptrs[q], ptrs[i], features), static_cast<unsigned>(i)}
                       : untouched;
            const DistancePair i4Expected =
                inside ? DistancePair{squaredDistanceInt4(int4Queries.ptrs[q], int4.ptrs[i], bytes),
                                      static_cast<unsigned>(i)}
                       : untouched;
            ASSERT_EQ(f32[q * rowLength + i], f32Expected) << distanceKernelPathName(p) << " " << features
                                                           << " features [" << r.begin << ", " << r.end
                                                           << ") query " << q << " entry " << i;
            ASSERT_EQ(i4[q * rowLength + i], i4Expected) << distanceKernelPathName(p) << " " << bytes << " bytes ["
                                                         << r.begin << ", " << r.end << ") query " << q
                                                         << " entry " << i;
          }
      }
    }
  }
}

// A scan keeping only the nearest pairs gives, for every query, the pairs a
// full scan and a selection of the range give: on every path, for a range
// that is the whole row or a part of it, with `keep` from 1 to more than the
// range, for many equal distances, and for rows met in falling distance
// (every row is a new nearest one, so the kept slots are cut back again and
// again).
TEST_F(SearchKernelsTest, ScanKeepingTheNearestMatchesScanAndSelection) {
  std::mt19937 rng(29);
  const std::size_t rowLength = 3001, features = 64;
  std::uniform_real_distribution<float> uf(-1, 1);
  std::vector<std::vector<float>> rows(rowLength), queries(3, std::vector<float>(features));
  for (auto& r : queries)
    for (auto& v : r) v = uf(rng);
  // Falling: row i lies (rowLength - i) / rowLength from query 2.
  for (std::size_t i = 0; i < rowLength; ++i) {
    rows[i] = queries[2];
    rows[i][0] += static_cast<float>(rowLength - i) / rowLength;
  }
  std::vector<const float*> ptrs, qptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  for (auto& r : queries) qptrs.push_back(r.data());
  // int4 rows and queries of nibbles 0 and 1 only: 65 distinct distances,
  // so the nearest kept pairs tie with pairs met later.
  Int4Rows int4 = randomInt4Rows(rng, rowLength, 32), int4Queries = randomInt4Rows(rng, 3, 32);
  for (auto* set : {&int4.rows, &int4Queries.rows})
    for (auto& row : *set)
      for (auto& b : row) b &= 0x11;
  const struct {
    std::size_t begin, end, keep;
  } cases[] = {{0, 3001, 1}, {0, 3001, 7}, {0, 3001, 300}, {0, 3001, 3000}, {0, 3001, 5000},
               {11, 1500, 1}, {11, 1500, 64}, {1500, 1501, 3}, {700, 700, 2}, {0, 3001, 0}};
  auto expect = [&](const std::vector<DistancePair>& scanned, const std::vector<DistancePair>& kept,
                    const char* what, DistanceKernelPath p, std::size_t begin, std::size_t end, std::size_t keep) {
    std::vector<DistancePair> selected = scanned;
    selectCandidatesInSlice(keep, rowLength, 3, selected.data(), begin, end);
    const std::size_t n = std::min(keep, end - begin);
    for (std::size_t q = 0; q < 3; ++q) {
      const DistancePair* a = selected.data() + q * rowLength + begin;
      const DistancePair* b = kept.data() + q * rowLength + begin;
      std::vector<DistancePair> sa(a, a + n), sb(b, b + n);
      std::sort(sa.begin(), sa.end());
      std::sort(sb.begin(), sb.end());
      EXPECT_EQ(sb, sa) << what << " " << distanceKernelPathName(p) << " [" << begin << ", " << end << ") keep "
                        << keep << " query " << q;
    }
  };
  for (DistanceKernelPath p : kAllPaths) {
    if (!setDistanceKernelPath(p)) continue;
    for (const auto& c : cases) {
      std::vector<DistancePair> scanned(3 * rowLength), kept(3 * rowLength);
      scanDistances(features, rowLength, 3, qptrs.data(), ptrs.data(), scanned.data(), c.begin, c.end);
      scanNearest(features, rowLength, 3, qptrs.data(), ptrs.data(), kept.data(), c.begin, c.end, c.keep);
      expect(scanned, kept, "float32", p, c.begin, c.end, c.keep);
      scanDistances(64, rowLength, 3, int4Queries.ptrs.data(), int4.ptrs.data(), scanned.data(), c.begin, c.end);
      scanNearest(64, rowLength, 3, int4Queries.ptrs.data(), int4.ptrs.data(), kept.data(), c.begin, c.end, c.keep);
      expect(scanned, kept, "int4", p, c.begin, c.end, c.keep);
    }
  }
}
