/*
 * Tests the tree behaviour of Context. An empty Context becomes a map on keyed access and an array
 * on indexed access or reserve, and after that a map and an array never turn into each other.
 * Non-const operator[] creates missing entries, while const reads and at() never insert, so const
 * readers on several threads leave the tree unchanged. Misuse throws runtime_error or the standard
 * container exceptions with exact messages, and a failed call leaves the value as it was. Copies
 * are deep, moves and swap hand the node over, and equality is structural with scalars compared by
 * exact type.
 */
#include "data/context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context_test_util.hpp"

using context_test::thrown;
using nyx::data::context::v2::Context;

namespace {

// An array holding 10, 11 and 12, used for positive and negative index checks.
Context arrayOf3() {
  Context c;
  c.push_back(10L);
  c.push_back(11L);
  c.push_back(12L);
  return c;
}

// A map of four keys mixing a string, a double, an array of two longs and a nested map; several
// tests expect a size of 4 from it.
Context sampleMap() {
  Context c;
  c["name"] = std::string("face");
  c["score"] = 0.5;
  c["list"].push_back(1L);
  c["list"].push_back(2L);
  c["nested"]["x"] = 3L;
  return c;
}

}  // namespace

TEST(ContextTree, NewContextIsEmpty) {
  Context c;
  EXPECT_TRUE(c.isEmpty());
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.contains("a"));
  EXPECT_TRUE(c.begin() == c.end());
  EXPECT_TRUE(c.cbegin() == c.cend());
  // kvbegin and erase need a map, so both throw on an empty Context and leave it empty.
  EXPECT_EQ(thrown([&] { c.kvbegin(); }),
            "runtime_error|kvbegin() is not applicable for the called Context");
  EXPECT_EQ(thrown([&] { c.erase("a"); }),
            "runtime_error|erase() is not valid for for the called Context");
  EXPECT_TRUE(c.isEmpty());
}

TEST(ContextTree, KeyedAccessOnEmptyMakesMapOfOneKey) {
  Context c;
  // Keyed access on an empty Context makes a map with one key. Asking for the same key again
  // returns the same child by address and does not add an entry.
  Context& a = c["a"];
  EXPECT_TRUE(c.isMap());
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(&c["a"], &a);
  EXPECT_EQ(c.size(), 1u);
}

TEST(ContextTree, IndexedAccessOnEmpty) {
  Context c;
  // Index 0 on an empty Context appends one empty element. Any other index, including -1, throws,
  // and const access throws even for index 0 because it never changes the value.
  Context& first = c[0];
  EXPECT_TRUE(c.isArray());
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(first.isEmpty());

  Context d;
  EXPECT_EQ(thrown([&] { d[1]; }), "runtime_error|Context has no index 1");
  EXPECT_EQ(thrown([&] { d[-1]; }), "runtime_error|Context has no index -1");
  const Context& cd = d;
  EXPECT_EQ(thrown([&] { cd[0]; }), "runtime_error|Context has no index 0");
  EXPECT_EQ(thrown([&] { cd["k"]; }), "runtime_error|Context has no item k");
  EXPECT_TRUE(d.isEmpty());
}

TEST(ContextTree, NegativeIndexesAndRangeErrors) {
  Context c = arrayOf3();
  // Negative indexes count from the end: on size 3, -1 is element 2 (value 12) and -3 is element 0
  // (value 10).
  const std::vector<std::pair<std::int64_t, long>> hits = {{0, 10}, {1, 11}, {2, 12},
                                                           {-1, 12}, {-2, 11}, {-3, 10}};
  for (const auto& [index, expected] : hits) {
    EXPECT_EQ(c[index].get<long>(), expected) << index;
    EXPECT_EQ(static_cast<const Context&>(c)[index].get<long>(), expected) << index;
  }
  // Out-of-range indexes reach the vector's checked access. Index 3 is reported as is, while -4
  // becomes 3 - 4 = -1, which as a size_t shows as 18446744073709551615.
  EXPECT_EQ(thrown([&] { c[3]; }),
            "out_of_range|vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)");
  EXPECT_EQ(thrown([&] { c[-4]; }),
            "out_of_range|vector::_M_range_check: __n (which is 18446744073709551615) >= "
            "this->size() (which is 3)");
  EXPECT_EQ(c.size(), 3u);
}

TEST(ContextTree, MisuseMessagesByKind) {
  Context scalar;
  scalar = 5L;
  Context array = arrayOf3();
  Context map = sampleMap();
  Context text;
  text = std::string("x");
  const Context& cmap = map;

  struct Case {
    const char* name;
    std::function<void()> op;
    const char* expected;
  };
  // The message depends on how the value is stored. The inline long reports "Context has no
  // item/index", while the node-backed string, array and map report "no item:" or "no index:". A
  // missing key read through at() gives map::at's out_of_range.
  const std::vector<Case> cases = {
      {"scalar[k]", [&] { scalar["k"]; }, "runtime_error|Context has no item k"},
      {"scalar[0]", [&] { scalar[0]; }, "runtime_error|Context has no index 0"},
      {"scalar.size", [&] { scalar.size(); },
       "runtime_error|size() is not applicable for the scalar Context"},
      {"scalar.at", [&] { scalar.at("k"); }, "runtime_error|Context has no item k"},
      {"scalar.contains", [&] { scalar.contains("k"); },
       "runtime_error|contains() is not applicable for the called Context"},
      {"scalar.push_back", [&] { scalar.push_back(Context()); },
       "runtime_error|push_back() is not applicable for the called Context"},
      {"scalar.push_back typed", [&] { scalar.push_back(1L); },
       "runtime_error|push_back() is not applicable for the called Context"},
      {"scalar.reserve", [&] { scalar.reserve(2); },
       "runtime_error|reserve() is not applicable for the called Context"},
      {"scalar.erase", [&] { scalar.erase("k"); },
       "runtime_error|erase() is not valid for for the called Context"},
      {"scalar.kvcend", [&] { scalar.kvcend(); },
       "runtime_error|kvcend() is not applicable for the called Context"},
      {"array[k]", [&] { array["k"]; }, "runtime_error|no item: k"},
      {"array.at", [&] { array.at("k"); }, "runtime_error|no item: k"},
      {"array.contains", [&] { array.contains("k"); },
       "runtime_error|contains() is not applicable for the called Context"},
      {"array.erase key", [&] { array.erase("k"); },
       "runtime_error|erase() is not valid for the called Context"},
      {"array.kvbegin", [&] { array.kvbegin(); },
       "runtime_error|kvbegin() is not applicable for the called Context"},
      {"array.kvend", [&] { array.kvend(); },
       "runtime_error|kvend() is not applicable for the called Context"},
      {"array.kvcbegin", [&] { array.kvcbegin(); },
       "runtime_error|kvcbegin() is not applicable for the called Context"},
      {"map[2]", [&] { map[2]; }, "runtime_error|no index: 2"},
      {"const map[2]", [&] { cmap[2]; }, "runtime_error|no index: 2"},
      {"map.push_back", [&] { map.push_back(Context()); },
       "runtime_error|push_back() is not applicable for the called Context"},
      {"map.reserve", [&] { map.reserve(3); },
       "runtime_error|reserve() is not applicable for the called Context"},
      {"map.at absent", [&] { map.at("absent"); }, "out_of_range|map::at"},
      {"const map.at absent", [&] { cmap.at("absent"); }, "out_of_range|map::at"},
      {"text.size", [&] { text.size(); },
       "runtime_error|size() is not applicable for the scalar Context"},
      {"text[k]", [&] { text["k"]; }, "runtime_error|no item: k"},
      {"text[0]", [&] { text[0]; }, "runtime_error|no index: 0"},
      {"text.push_back", [&] { text.push_back(1L); },
       "runtime_error|push_back() is not applicable for the called Context"},
      {"text.contains", [&] { text.contains("k"); },
       "runtime_error|contains() is not applicable for the called Context"},
      {"text.erase", [&] { text.erase("k"); },
       "runtime_error|erase() is not valid for the called Context"},
      {"array.reserve huge", [&] { array.reserve(std::numeric_limits<std::size_t>::max()); },
       "length_error|vector::reserve"},
  };
  // Each failing call must raise exactly the expected exception type and message.
  for (const auto& c : cases) EXPECT_EQ(thrown(c.op), c.expected) << c.name;

  // Failures leave the values as they were.
  EXPECT_EQ(scalar.get<long>(), 5L);
  EXPECT_EQ(array.size(), 3u);
  EXPECT_EQ(map, sampleMap());
  EXPECT_EQ(text.get<std::string>(), "x");
}

TEST(ContextTree, NodeLevelConstGetItemMessages) {
  Context array = arrayOf3();
  // node() exposes the underlying ContextBase, whose getItem and count report errors in the same
  // words as Context.
  const Context::ContextBase* node = array.node();
  EXPECT_EQ(thrown([&] { node->getItem(std::string("k")); }),
            "runtime_error|Context has no item k");
  Context map = sampleMap();
  const Context::ContextBase* mapNode = map.node();
  EXPECT_EQ(thrown([&] { mapNode->getItem(std::int64_t{-2}); }),
            "runtime_error|Context has no index -2");
  // operator[] on a const map node goes through map::at, so a missing key throws out_of_range
  // instead of yielding an empty child.
  EXPECT_EQ(thrown([&] { (*mapNode)[std::string("absent")]; }), "out_of_range|map::at");
  EXPECT_EQ(mapNode->count("name"), 1u);
  EXPECT_EQ(mapNode->count("nope"), 0u);
  EXPECT_EQ(thrown([&] { node->count("k"); }),
            "runtime_error|count() is not applicable for the called Context");
  // An array node reports an all-ones type hash and has no data or blob pointer.
  EXPECT_EQ(node->typeHash(), ~std::uint64_t{0});
  EXPECT_EQ(array.node()->data(), nullptr);
  EXPECT_EQ(array.node()->blob(), nullptr);
}

// A const read never inserts (concurrent readers stay safe).
TEST(ContextTree, ConstReadOfAbsentKeyDoesNotInsert) {
  Context map = sampleMap();
  const Context& cmap = map;
  // A const operator[] on an absent key returns an empty Context without adding the key; reading a
  // long from it fails with a type mismatch.
  const Context& child = cmap["absent"];
  EXPECT_TRUE(child.isEmpty());
  EXPECT_EQ(map.size(), 4u);
  EXPECT_FALSE(map.contains("absent"));
  EXPECT_EQ(thrown([&] { cmap["absent"].get<long>(); }),
            "runtime_error|Context type mismatch: l was requested");
  EXPECT_EQ(cmap["nested"]["x"].get<long>(), 3L);
  EXPECT_TRUE(cmap["nested"]["absent"].isEmpty());
  EXPECT_EQ(map["nested"].size(), 1u);

  // Readers on several threads at once.
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Four threads each read absent and present keys 200 times; the map must still hold its 4
    // entries afterwards.
    readers.emplace_back([&cmap] {
      for (int i = 0; i < 200; ++i) {
        (void)cmap["absent" + std::to_string(i % 7)];
        (void)cmap["score"];
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(map.size(), 4u);
}

TEST(ContextTree, MutableReadOfAbsentKeyInserts) {
  Context map = sampleMap();
  // Non-const access to the same missing key adds it, taking the size from 4 to 5.
  EXPECT_TRUE(map["absent"].isEmpty());
  EXPECT_EQ(map.size(), 5u);
}

TEST(ContextTree, KeysIterateInByteOrder) {
  Context c;
  c["ab"] = 1L;
  c["B"] = 2L;
  c["a"] = 3L;
  std::vector<std::string> keys;
  // Keys come back in byte order, so "B" comes before "a" and "a" before "ab". Plain iteration
  // yields the values in the same key order: 2, 3, 1.
  for (auto it = c.kvcbegin(); it != c.kvcend(); ++it) keys.push_back(it->first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab"}));
  std::vector<long> values;
  for (const Context& v : c) values.push_back(v.get<long>());
  EXPECT_EQ(values, (std::vector<long>{2, 3, 1}));
}

TEST(ContextTree, EraseByKey) {
  Context c = sampleMap();
  // erase returns how many entries it removed: 1 the first time and 0 once the key is gone.
  EXPECT_EQ(c.erase("name"), 1u);
  EXPECT_EQ(c.erase("name"), 0u);
  EXPECT_FALSE(c.contains("name"));
  EXPECT_EQ(c.size(), 3u);
}

TEST(ContextTree, DeepCopyIsIndependent) {
  Context source = sampleMap();
  // Copy construction and copy assignment both clone the whole tree. Changes made through the copy
  // leave the source's nested x at 3 and its list at two elements.
  Context copy(source);
  EXPECT_TRUE(copy == source);
  copy["nested"]["x"] = 4L;
  copy["list"].push_back(3L);
  EXPECT_EQ(source["nested"]["x"].get<long>(), 3L);
  EXPECT_EQ(source["list"].size(), 2u);
  EXPECT_FALSE(copy == source);

  Context assigned;
  assigned = source;
  EXPECT_TRUE(assigned == source);
}

TEST(ContextTree, AssignFromOwnChild) {
  Context c = sampleMap();
  // The child is read before the parent's old tree goes away, so the Context ends up holding the
  // child's content.
  c = c["nested"];  // copy of a child replaces the parent
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c["x"].get<long>(), 3L);

  Context d = sampleMap();
  d = std::move(d["list"]);
  EXPECT_TRUE(d.isArray());
  EXPECT_EQ(d.size(), 2u);

  Context e = sampleMap();
  // Appending an element, or the array itself, copies the value first. The array appended as the
  // fourth element therefore holds the 3 elements it had before.
  e["list"].push_back(e["list"][0]);  // element copied into its own array
  EXPECT_EQ(e["list"].size(), 3u);
  EXPECT_EQ(e["list"][2].get<long>(), 1L);
  e["list"].push_back(e["list"]);  // the array copied into itself
  EXPECT_EQ(e["list"].size(), 4u);
  EXPECT_EQ(e["list"][3].size(), 3u);
}

TEST(ContextTree, MoveSwapRelease) {
  Context a = sampleMap();
  const Context::ContextBase* node = a.node();
  // Move construction and move assignment pass on the same node pointer and leave the source
  // empty.
  Context b(std::move(a));
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(b.node(), node);

  Context c;
  c = 7L;
  c = std::move(b);
  EXPECT_TRUE(b.isEmpty());
  EXPECT_EQ(c.node(), node);

  Context d;
  d = 1.5;
  // swap exchanges the nodes, so d gets the map's node and c gets the double.
  c.swap(d);
  EXPECT_EQ(d.node(), node);  // nodes exchanged, not copied
  EXPECT_EQ(c.get<double>(), 1.5);

  d.release();
  EXPECT_TRUE(d.isEmpty());
}

TEST(ContextTree, PushBackAndReserve) {
  Context c;
  // reserve on an empty Context turns it into an empty array.
  c.reserve(4);
  EXPECT_TRUE(c.isArray());
  EXPECT_EQ(c.size(), 0u);

  Context element;
  element = std::string("moved");
  // A moved-in element leaves its source empty and a copied one keeps its value; typed values and
  // an empty Context can be appended directly.
  c.push_back(std::move(element));
  EXPECT_TRUE(element.isEmpty());
  Context kept;
  kept = 2L;
  c.push_back(kept);
  EXPECT_EQ(kept.get<long>(), 2L);
  c.push_back(true);
  c.push_back(std::string("s"));
  c.push_back(Context());
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].get<std::string>(), "moved");
  EXPECT_EQ(c[1].get<long>(), 2L);
  EXPECT_TRUE(c[2].get<bool>());
  EXPECT_EQ(c[3].get<std::string>(), "s");
  EXPECT_TRUE(c[4].isEmpty());

  // Empty Context turned into an array stays one when reserve fails.
  Context d;
  // Even when reserve throws length_error, the empty Context has already become an array.
  EXPECT_EQ(thrown([&] { d.reserve(std::numeric_limits<std::size_t>::max()); }),
            "length_error|vector::reserve");
  EXPECT_TRUE(d.isArray());
}

TEST(ContextTree, NoImplicitConversionBetweenMapAndArray) {
  Context map = sampleMap();
  // push_back on a map and key access on an array both throw, and the kinds stay as they were.
  EXPECT_THROW(map.push_back(1L), std::runtime_error);
  Context array = arrayOf3();
  EXPECT_THROW(array["k"], std::runtime_error);
  EXPECT_TRUE(map.isMap());
  EXPECT_TRUE(array.isArray());
}

TEST(ContextTree, ScalarAssignmentReplacesSubtreeInPlace) {
  Context c = sampleMap();
  // Storing a scalar over a child map keeps the child's address in the parent and replaces only
  // its content.
  Context* child = &c["nested"];
  c["nested"] = std::string("flat");
  EXPECT_EQ(child, &c["nested"]);
  EXPECT_EQ(c["nested"].get<std::string>(), "flat");
  c = std::string("all");
  EXPECT_EQ(c.get<std::string>(), "all");
}

TEST(ContextEquality, Rules) {
  Context empty1, empty2;
  EXPECT_TRUE(empty1 == empty2);

  Context emptyArray;
  // Assigning an empty VectorType makes an empty array. m1 and m2 become empty maps by inserting a
  // key and then erasing it.
  emptyArray = Context::VectorType();
  Context m1, m2;
  m1["x"];
  m1.erase("x");
  m2["y"];
  m2.erase("y");
  EXPECT_TRUE(m1.isMap());
  EXPECT_TRUE(m1 == m2);      // two empty maps
  // An empty Context, an empty map and an empty array are three different values for ==.
  EXPECT_FALSE(empty1 == m1);  // empty vs empty map
  EXPECT_FALSE(m1 == empty1);

  Context arr;
  arr.reserve(1);
  EXPECT_FALSE(m1 == arr);
  EXPECT_FALSE(arr == m1);
  EXPECT_TRUE(arr == emptyArray);  // two empty arrays

  Context nan;
  nan = std::numeric_limits<double>::quiet_NaN();
  // Doubles compare as doubles, so NaN is unequal even to itself.
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);

  Context i1, l1, f1, d1;
  i1 = 1;
  l1 = 1L;
  f1 = 1.0f;
  d1 = 1.0;
  // Scalars of different types never compare equal, even with the same number: int 1 against long
  // 1, and float 1 against double 1.
  EXPECT_FALSE(i1 == l1);
  EXPECT_FALSE(f1 == d1);
  Context l1b;
  l1b = 1L;
  EXPECT_TRUE(l1 == l1b);

  Context keysDiffer, keysDiffer2;
  keysDiffer["a"] = 1L;
  keysDiffer2["b"] = 1L;
  // The same value under different keys is not equal.
  EXPECT_FALSE(keysDiffer == keysDiffer2);

  Context mat;
  mat = cv::Mat::zeros(2, 2, CV_8UC1);
  Context matCopy(mat);
  // Matrices never compare equal, not even a Context with itself.
  EXPECT_FALSE(mat == matCopy);
  EXPECT_FALSE(mat == mat);
}

// A value class deriving from Context stands for a blob: its Context base is the
// describing Context, which structural operations and get<T> look through.
namespace {
// Privately derives from Context, so the describing map is its base; it puts dtype in that map on
// construction and compares only the Context bases.
class FakeBlob : private Context {
 public:
  FakeBlob() { (*this)["dtype"] = std::string("uint8_t"); }
  bool operator==(const FakeBlob& other) const {
    return static_cast<const Context&>(*this) == static_cast<const Context&>(other);
  }
};
}  // namespace

TEST(ContextBlobs, StructuralOperationsLookThroughDescribingContext) {
  Context holder;
  // A Context holding a FakeBlob reports is<FakeBlob> and also acts as the describing map. Size,
  // contains, [] and at all reach the base, and writes add keys to it.
  holder = FakeBlob();
  EXPECT_TRUE(holder.is<FakeBlob>());
  EXPECT_TRUE(holder.isMap());
  EXPECT_EQ(holder.size(), 1u);
  EXPECT_TRUE(holder.contains("dtype"));
  EXPECT_EQ(holder["dtype"].get<std::string>(), "uint8_t");
  EXPECT_EQ(holder.at("dtype").get<std::string>(), "uint8_t");
  holder["format"] = std::string("NDARRAY");
  EXPECT_EQ(holder.size(), 2u);
  // get<FakeBlob> fails with a type mismatch, while getOwn<FakeBlob> succeeds.
  EXPECT_EQ(thrown([&] { holder.get<FakeBlob>(); }),
            std::string("runtime_error|Context type mismatch: ") +
                nyx::data::context::v2::typeNameOf<FakeBlob>() + " was requested");
  EXPECT_NO_THROW(holder.getOwn<FakeBlob>());
  // getContextValue also reads through the describing map.
  EXPECT_EQ(nyx::data::context::v2::getContextValue<std::string>(holder, "dtype", ""),
            "uint8_t");

  // The copy compares equal until one of its fields changes, which shows that the describing map
  // was cloned as well.
  Context copy(holder);  // the holder node is cloned
  EXPECT_NE(copy.node(), holder.node());
  EXPECT_TRUE(copy == holder);
  copy["format"] = std::string("other");
  EXPECT_FALSE(copy == holder);

  Context plain;
  plain["dtype"] = std::string("uint8_t");
  plain["format"] = std::string("NDARRAY");
  // A blob holder equals a plain map that has the same entries.
  EXPECT_TRUE(holder == plain);  // compared as its describing map
}

namespace {

// `depth` maps nested under the key "k", alternating with arrays when asked;
// the innermost holds the long 7.
Context deepTree(int depth, bool withArrays) {
  Context root;
  Context* at = &root;
  // When arrays are asked for, odd levels use index 0, which turns the empty child into an array
  // of one element.
  for (int i = 0; i < depth; ++i) at = (withArrays && i % 2) ? &(*at)[0] : &(*at)["k"];
  *at = 7L;
  return root;
}

}  // namespace

TEST(ContextDeepTrees, CopyCompareAndDestroyAtAnyDepth) {
  for (bool withArrays : {false, true}) {
    // Copy, comparison, walking and destruction are all exercised on a chain of 200000 levels,
    // once of maps only and once alternating with arrays.
    Context deep = deepTree(200000, withArrays);
    Context copy = deep;
    EXPECT_TRUE(copy == deep);
    // A change at the bottom of the copy is seen by the comparison and not
    // by the source.
    Context* leaf = &copy;
    // Walks the copy to its leaf along the same path deepTree took and changes 7 to 8; == must see
    // the difference in both directions.
    for (int i = 0; i < 200000; ++i) leaf = (withArrays && i % 2) ? &(*leaf)[0] : &(*leaf)["k"];
    *leaf = 8L;
    EXPECT_FALSE(copy == deep);
    EXPECT_FALSE(deep == copy);
    const Context* source = &deep;
    // The source's leaf still reads 7, so the copy shares no nodes with it.
    for (int i = 0; i < 200000; ++i) source = (withArrays && i % 2) ? &(*source)[0] : &(*source)["k"];
    EXPECT_EQ(source->get<long>(), 7L);
    copy.release();
    // Assigning a new empty Context destroys the old deep tree.
    deep = Context();  // the old tree goes when its place is taken
    EXPECT_TRUE(deep.isEmpty());
  }
}

TEST(ContextDeepTrees, CopiesKeepEveryKindOfValue) {
  Context c = sampleMap();
  c["list"].push_back(Context());
  c["list"].push_back(std::string("s"));
  // The copy's matrix still reads 3 at (1,1), so matrices survive copying.
  c["mat"] = cv::Mat(2, 2, CV_8UC1, cv::Scalar(3));
  c["flag"] = true;
  const Context copy = c;
  EXPECT_EQ(copy["name"].get<std::string>(), "face");
  EXPECT_EQ(copy["score"].get<double>(), 0.5);
  EXPECT_EQ(copy["nested"]["x"].get<long>(), 3L);
  EXPECT_EQ(copy["list"].size(), 4u);
  EXPECT_TRUE(copy["list"][2].isEmpty());
  EXPECT_EQ(copy["list"][3].get<std::string>(), "s");
  EXPECT_EQ(copy["mat"].get<cv::Mat>().at<uchar>(1, 1), 3);
  EXPECT_TRUE(copy["flag"].get<bool>());
  // Everything but the matrix (which never equals anything) compares equal.
  Context a = c, b = copy;
  // The matrix is removed from both sides before comparing, because a Context holding a matrix
  // never compares equal.
  a.erase("mat");
  b.erase("mat");
  EXPECT_TRUE(a == b);
  // Changing one string inside the list makes the two trees unequal.
  b["list"][3] = std::string("t");
  EXPECT_FALSE(a == b);
}
