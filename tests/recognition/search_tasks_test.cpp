#include "recognition/search_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using namespace zorb::lumivex;

namespace {

// The m smallest pairs, sorted.
std::vector<DistancePair> smallestSorted(std::vector<DistancePair> pairs, std::size_t m) {
  std::sort(pairs.begin(), pairs.end());
  pairs.resize(std::min(m, pairs.size()));
  return pairs;
}

std::vector<DistancePair> frontSorted(const DistancePair* first, std::size_t m) {
  std::vector<DistancePair> v(first, first + m);
  std::sort(v.begin(), v.end());
  return v;
}

// n pairs with distances from a small range (many ties), entries shuffled.
std::vector<DistancePair> randomPairs(std::mt19937& rng, std::size_t n, int distinct) {
  std::uniform_int_distribution<int> d(0, distinct - 1);
  std::vector<DistancePair> pairs(n);
  for (std::size_t i = 0; i < n; ++i) pairs[i] = {static_cast<float>(d(rng)), static_cast<unsigned int>(i)};
  std::shuffle(pairs.begin(), pairs.end(), rng);
  return pairs;
}

}  // namespace

TEST(SearchTasksTest, SplitWorkRanges) {
  std::vector<WorkRange> r;
  splitWorkRanges(10, 4, r);
  EXPECT_EQ(r, (std::vector<WorkRange>{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(workRange(10, 4, i), r[i]);
  splitWorkRanges(2, 4, r);
  EXPECT_EQ(r, (std::vector<WorkRange>{{0, 1}, {1, 2}, {2, 2}, {2, 2}}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(workRange(2, 4, i), r[i]);
  splitWorkRanges(0, 3, r);
  EXPECT_EQ(r, (std::vector<WorkRange>{{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(codeOf([&] { splitWorkRanges(5, 0, r); }), 0x2942746du);
}

// The sampled selection of large rows and the plain one of small rows keep
// exactly the m smallest pairs, also where the sample misleads (rows in
// falling order, all distances equal, a few tiny distances at the end).
TEST(SearchTasksTest, SelectSmallestKeepsTheSmallestPairs) {
  std::mt19937 rng(21);
  struct Case {
    std::size_t n, m;
    int distinct;
  } cases[] = {{10, 3, 4}, {5000, 1, 50}, {5000, 1000, 3}, {200000, 1000, 10000}, {200000, 1000, 2},
               {200000, 30000, 100}, {100000, 99999, 7}, {100000, 100000, 7}};
  for (const Case& c : cases) {
    std::vector<DistancePair> pairs = randomPairs(rng, c.n, c.distinct);
    const std::vector<DistancePair> expected = smallestSorted(pairs, c.m);
    selectSmallest(pairs.data(), pairs.size(), c.m);
    EXPECT_EQ(frontSorted(pairs.data(), c.m), expected) << c.n << " " << c.m;
    EXPECT_EQ(smallestSorted(pairs, pairs.size()).size(), c.n);  // nothing lost
  }
  std::vector<DistancePair> falling(100000);
  for (std::size_t i = 0; i < falling.size(); ++i)
    falling[i] = {static_cast<float>(falling.size() - i), static_cast<unsigned int>(i)};
  // Tiny distances at positions the evenly spaced sample never reads.
  for (std::size_t i = 1; i < 2000; i += 97) falling[i].first = 0.5f;
  std::vector<DistancePair> expected = smallestSorted(falling, 1500);
  selectSmallest(falling.data(), falling.size(), 1500);
  EXPECT_EQ(frontSorted(falling.data(), 1500), expected);
  // Only the sampled positions near: the pivot lets too few through and the
  // selection runs over the whole row.
  std::vector<DistancePair> misleading(100000);
  for (std::size_t i = 0; i < misleading.size(); ++i) misleading[i] = {1000.f, static_cast<unsigned int>(i)};
  for (std::size_t i = 0; i < 1024; ++i) misleading[i * misleading.size() / 1024].first = 0.f;
  expected = smallestSorted(misleading, 1500);
  selectSmallest(misleading.data(), misleading.size(), 1500);
  EXPECT_EQ(frontSorted(misleading.data(), 1500), expected);
}

// Selection split by entries and merged gives the candidates of the
// selection split by queries, for every number of slices.
TEST(SearchTasksTest, SlicedSelectionMatchesSelectionByQueries) {
  std::mt19937 rng(4);
  const std::size_t rowLength = 30011, m = 1200, queries = 2;
  std::vector<DistancePair> pairs;
  for (std::size_t q = 0; q < queries; ++q) {
    std::vector<DistancePair> row = randomPairs(rng, rowLength, 500);
    pairs.insert(pairs.end(), row.begin(), row.end());
  }
  std::vector<DistancePair> byQueries = pairs;
  selectCandidates(m, rowLength, 0, queries, byQueries.data());
  for (std::size_t slices : {1u, 2u, 3u, 4u, 7u, 64u}) {
    std::vector<DistancePair> sliced = pairs;
    std::vector<WorkRange> ranges;
    splitWorkRanges(rowLength, slices, ranges);
    for (const WorkRange& r : ranges) selectCandidatesInSlice(m, rowLength, queries, sliced.data(), r.first, r.second);
    mergeCandidateSlices(m, rowLength, slices, 0, queries, sliced.data());
    for (std::size_t q = 0; q < queries; ++q)
      EXPECT_EQ(frontSorted(sliced.data() + q * rowLength, m), frontSorted(byQueries.data() + q * rowLength, m))
          << slices << " slices, query " << q;
  }
}
