/*
 * Tests TemplateIndexModule and MatcherModule::searchTree. TemplateIndexModule reorders the
 * records in "template_index" and builds a tree of Nodes over them, each holding a record
 * position, a threshold and two children. It stores the root under "template_index_tree".
 * searchTree walks that tree to find the knn nearest records to each query. Each record holds a
 * "template" as floats or int4 bytes plus an int64 "template_size". templateDistance sums squared
 * differences over a's size, or returns -1 when the two kinds differ. The tests check distances by
 * hand, the tree's split and coverage, search against a full scan, and the failure and empty
 * cases.
 */
#include "modules/recognition/template_index_module.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "modules/recognition/matcher_module.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::MatcherModule;
using nyx::modules::Node;
using nyx::modules::TemplateIndexModule;
using nyx::modules::templateDistance;

namespace {

using Bytes = std::vector<unsigned char>;

// A negative size defaults to the vector length, and a negative id leaves "id" unset.
Context floatRecord(std::vector<float> values, std::int64_t size = -1, std::int64_t id = -1) {
  Context r;
  if (size < 0) size = static_cast<std::int64_t>(values.size());
  r["template"] = std::move(values);
  r["template_size"] = size;
  if (id >= 0) r["id"] = id;
  return r;
}

// Here size counts int4 values, two per byte, as the distance cases below show.
Context byteRecord(Bytes values, std::int64_t size) {
  Context r;
  r["template"] = std::move(values);
  r["template_size"] = size;
  return r;
}

// `count` records of 3 floats drawn from a fixed generator, each with its
// "id" (its first position).
Context randomItems(int count, unsigned seed) {
  // A fixed seed makes the items, and therefore the tree, the same on every run.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(-4.f, 4.f);
  Context items;
  for (int i = 0; i < count; ++i) items.push_back(floatRecord({value(gen), value(gen), value(gen)}, 3, i));
  return items;
}

// Every node's left items lie within its threshold, its right items at or
// beyond it; returns the positions the subtree covers.
void checkSubtree(const Node* node, Context& items, std::vector<int>& covered) {
  if (node == nullptr) return;
  covered.push_back(node->index);
  std::vector<int> left, right;
  checkSubtree(node->left.get(), items, left);
  checkSubtree(node->right.get(), items, right);
  // node->index is the record position of the vantage item; left positions must lie within its
  // threshold and right positions at or beyond it.
  Context& vantage = items[static_cast<std::int64_t>(node->index)];
  for (int p : left) EXPECT_LE(templateDistance(vantage, items[static_cast<std::int64_t>(p)]), node->threshold);
  for (int p : right) EXPECT_GE(templateDistance(vantage, items[static_cast<std::int64_t>(p)]), node->threshold);
  // The subtree's positions are its own plus both children's, so a full tree yields each position
  // once.
  covered.insert(covered.end(), left.begin(), left.end());
  covered.insert(covered.end(), right.begin(), right.end());
}

// Converts "results" into (index, distance) pairs in stored order; an empty "results" yields none.
std::vector<std::pair<std::int64_t, double>> resultsOf(Context& data) {
  std::vector<std::pair<std::int64_t, double>> out;
  if (data["results"].isEmpty()) return out;
  for (std::size_t i = 0; i < data["results"].size(); ++i) {
    Context& r = data["results"][static_cast<std::int64_t>(i)];
    out.emplace_back(r["index"].get<std::int64_t>(), r["distance"].get<double>());
  }
  return out;
}

}  // namespace

TEST(TemplateIndexTreeTest, DistanceOfFloatAndInt4Records) {
  const struct {
    Context a, b;
    double expected;
  } cases[] = {
      {floatRecord({1, 2, 3}), floatRecord({1, 0, 0}), 13},
      {floatRecord({1, 2, 3, 4, 5}), floatRecord({0, 0, 0, 0, 0}), 55},  // lanes then the tail
      {floatRecord({1, 2, 3}, 1), floatRecord({5, 0, 0}), 16},           // only a's size counts
      {floatRecord({1, 2, 3}, 0), floatRecord({5, 0, 0}), 0},
      // int4: 0x0f = (-1, 0) against 0x10 = (0, 1); 0x08 = (-8, 0) against 0x07 = (7, 0).
      {byteRecord({0x0f, 0x08}, 4), byteRecord({0x10, 0x07}, 4), 1 + 1 + 225},
      {byteRecord({0x0f, 0x08}, 1), byteRecord({0x10, 0x07}, 4), 2},  // a whole byte for one value
      {floatRecord({1}), byteRecord({1}, 1), -1},
      {byteRecord({1}, 1), Context(), -1},
  };
  // Traces: {1,2,3} against {1,0,0} gives 0+4+9 = 13. With a's size at 1, only (1-5)^2 = 16
  // counts, and size 0 gives 0. A float record against a byte record, or against a missing
  // template, gives -1.
  for (auto c : cases) EXPECT_EQ(templateDistance(c.a, c.b), c.expected);

  Context longSize = floatRecord({1, 2}, 3), other = floatRecord({1, 2, 3});
  // A size beyond the stored values (3 for two floats) is refused with an error code. For bytes, 5
  // values need 3 bytes but only 2 are stored, and this is refused with the same code.
  EXPECT_EQ(codeOf([&] { templateDistance(longSize, other); }), 0x7c3e21a4u);
  Context longBytes = byteRecord({1, 2}, 5), otherBytes = byteRecord({1, 2, 3}, 6);
  EXPECT_EQ(codeOf([&] { templateDistance(longBytes, otherBytes); }), 0x7c3e21a4u);
  Context intSize = floatRecord({1});
  intSize["template_size"] = 1;  // not a 64-bit integer
  EXPECT_NE(messageOf([&] { templateDistance(intSize, other); }).find("Context type mismatch"), std::string::npos);
}

TEST(TemplateIndexTreeTest, TreeCoversTheArrayAndSplitsItByThreshold) {
  Context data;
  // 41 random records. After process the array is reordered, and node indices refer to positions
  // in that reordered array.
  data["template_index"] = randomItems(41, 5);
  TemplateIndexModule block;
  block.process(data);
  auto root = data["template_index_tree"].get<std::shared_ptr<Node>>();
  ASSERT_TRUE(root);
  std::vector<int> covered;
  // checkSubtree tests the split at every node and collects positions; once sorted they must be
  // exactly 0 to 40.
  checkSubtree(root.get(), data["template_index"], covered);
  std::sort(covered.begin(), covered.end());
  std::vector<int> all(41);
  for (int i = 0; i < 41; ++i) all[i] = i;
  EXPECT_EQ(covered, all);
  std::set<std::int64_t> ids;  // the array was reordered, not changed
  for (int i = 0; i < 41; ++i) ids.insert(data["template_index"][static_cast<std::int64_t>(i)]["id"].get<std::int64_t>());
  // 41 distinct ids show that every record is still present exactly once.
  EXPECT_EQ(ids.size(), 41u);

  // A copy of the Context shares the tree.
  Context copy = data;
  EXPECT_TRUE(copy["template_index_tree"] == data["template_index_tree"]);

  const struct {
    int count;
  } small[] = {{0}, {-1}, {1}};  // empty array, absent key, one item
  for (const auto& c : small) {
    Context d;
    // count 0 stores an empty vector, -1 leaves the key absent, and 1 stores a single record.
    if (c.count == 0) d["template_index"] = std::vector<Context>{};
    if (c.count == 1) d["template_index"].push_back(floatRecord({1, 2}));
    block.process(d);
    auto tree = d["template_index_tree"].get<std::shared_ptr<Node>>();
    // A single record becomes a leaf at position 0 with threshold 0; an empty or absent array
    // gives a null root.
    if (c.count == 1) {
      ASSERT_TRUE(tree);
      EXPECT_EQ(tree->index, 0);
      EXPECT_EQ(tree->threshold, 0);
      EXPECT_FALSE(tree->left);
      EXPECT_FALSE(tree->right);
    } else {
      EXPECT_FALSE(tree);
    }
  }
}

TEST(TemplateIndexTreeTest, SearchMatchesAFullScan) {
  Context data;
  data["template_index"] = randomItems(60, 9);
  TemplateIndexModule().process(data);
  MatcherModule matcher{Context()};
  const Context queries = randomItems(2, 77);
  Context& items = data["template_index"];

  // Brute-force reference: sorts (distance, position) pairs ascending, so ties fall back to
  // position, and returns the first k as (position, distance) to match resultsOf.
  auto nearest = [&](Context query, std::size_t k) {
    std::vector<std::pair<double, std::int64_t>> all;
    for (std::int64_t i = 0; i < 60; ++i) all.emplace_back(templateDistance(items[i], query), i);
    std::sort(all.begin(), all.end());
    std::vector<std::pair<std::int64_t, double>> out;
    for (std::size_t j = 0; j < std::min(k, all.size()); ++j) out.emplace_back(all[j].second, all[j].first);
    return out;
  };

  // k = 60 returns every record and k = 75 stops at the 60 records; both must equal the scan
  // exactly, order included.
  for (const std::int64_t k : {1L, 5L, 60L, 75L}) {
    SCOPED_TRACE(k);
    data["knn"] = k;
    // Resetting "queries" leaves a single query for each k.
    data["queries"] = Context();
    data["queries"].push_back(queries[static_cast<std::int64_t>(0)]);
    matcher.searchTree(data);
    EXPECT_EQ(resultsOf(data), nearest(queries[static_cast<std::int64_t>(0)], static_cast<std::size_t>(k)));
  }

  // Two queries: the second query's run first, each nearest first.
  data["knn"] = 3L;
  data["queries"] = queries;
  matcher.searchTree(data);
  auto expected = nearest(queries[static_cast<std::int64_t>(1)], 3);
  const auto first = nearest(queries[static_cast<std::int64_t>(0)], 3);
  // The expected list is query 1's three results followed by query 0's three.
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_EQ(resultsOf(data), expected);

  // Queries of another kind: distance -1 for every item met.
  data["queries"] = Context();
  data["queries"].push_back(byteRecord({1, 2}, 4));
  matcher.searchTree(data);
  const auto other = resultsOf(data);
  // knn is still 3, so three records come back, each at -1 because a byte query never matches the
  // float items.
  ASSERT_EQ(other.size(), 3u);
  for (const auto& r : other) EXPECT_EQ(r.second, -1);
}

TEST(TemplateIndexTreeTest, SearchFailuresAndEmptyCases) {
  MatcherModule matcher{Context()};
  Context data;
  // "results" is preset to a string so the test can show that a failed search leaves it untouched.
  data["results"] = std::string("kept");
  data["queries"].push_back(floatRecord({1, 2, 3}));
  // With no tree in data, the search throws runtime_error before it writes any results.
  try {
    matcher.searchTree(data);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not template_index_tree");
  }
  EXPECT_EQ(data["results"].get<std::string>(), "kept");

  // An empty tree: no records.
  TemplateIndexModule().process(data);
  matcher.searchTree(data);
  EXPECT_TRUE(data["results"].isEmpty());

  data["template_index"] = randomItems(10, 3);
  TemplateIndexModule().process(data);
  data["results"] = std::string("kept");
  // knn = 0 is refused with an error code, and "results" keeps its old value.
  data["knn"] = 0L;
  EXPECT_EQ(codeOf([&] { matcher.searchTree(data); }), 0x6a1d3e70u);
  EXPECT_EQ(data["results"].get<std::string>(), "kept");

  // A tree of ten items over an array of three.
  data["knn"] = 10L;
  // The tree still refers to positions up to 9 while the array holds only 3 records, so the search
  // is refused with an error code.
  data["template_index"] = randomItems(3, 4);
  EXPECT_EQ(codeOf([&] { matcher.searchTree(data); }), 0x6a1d3e71u);

  // No queries: no records.
  data["template_index"] = randomItems(10, 3);
  TemplateIndexModule().process(data);
  // Without "queries" the search runs but produces no records.
  data.erase("queries");
  matcher.searchTree(data);
  EXPECT_TRUE(data["results"].isEmpty());
}
