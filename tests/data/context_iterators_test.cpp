/*
 * Checks how Context values are walked and edited through their iterators. A Context may be empty,
 * a number or string leaf, an array or a map. begin and end give value handles that hold no
 * iterator for leaves, while kvbegin and its relatives give key-value iterators that only maps
 * accept. Map walks follow key order, array iterators allow random access, and erase accepts only
 * positions that belong to the called Context. The expected strings from thrown pair the exception
 * kind with its message.
 */
#include "data/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/context_test_util.hpp"

using context_test::thrown;
using nyx::data::context::v2::Context;

namespace {

Context arrayOf(std::initializer_list<long> values) {
  Context c;
  for (long v : values) c.push_back(v);
  return c;
}

// Keys go in as b, a, c so the walks below can show they come out sorted.
Context mapBAC() {
  Context c;
  c["b"] = 2L;
  c["a"] = 1L;
  c["c"] = 3L;
  return c;
}

}  // namespace

TEST(ContextIterators, WalksOverLeavesPerformNoStep) {
  Context empty, number, text;
  number = 4L;
  text = std::string("t");
  // Empty, number and string Contexts all give handles with no iterator, so begin equals end and a
  // range-for runs zero times.
  for (Context* c : {&empty, &number, &text}) {
    EXPECT_TRUE(c->begin() == c->end());
    EXPECT_TRUE(c->cbegin() == c->cend());
    EXPECT_EQ(c->begin().iterator(), nullptr);
    int steps = 0;
    for (auto& child : *c) {
      (void)child;
      ++steps;
    }
    EXPECT_EQ(steps, 0);
  }
  // Key-value access on anything but a map throws, even on an empty Context.
  EXPECT_EQ(thrown([&] { empty.kvcend(); }),
            "runtime_error|kvcend() is not applicable for the called Context");
  EXPECT_EQ(thrown([&] { text.kvbegin(); }),
            "runtime_error|kvbegin() is not applicable for the called Context");
  EXPECT_EQ(thrown([&] { text.node()->kvfind("a"); }),
            "runtime_error|kvfind() is not applicable for the called Context");
}

TEST(ContextIterators, MapWalksInKeyOrderWithBothHandles) {
  Context c = mapBAC();
  std::vector<std::string> byValue, byKeyValue, constByKeyValue;
  std::vector<long> values;
  // A value handle exposes the current key through key() and the value through *.
  for (auto it = c.begin(); it != c.end(); ++it) {
    byValue.push_back(it.key());
    values.push_back((*it).get<long>());
  }
  for (auto it = c.kvbegin(); it != c.kvend(); ++it) byKeyValue.push_back(it.key());
  for (auto it = c.kvcbegin(); it != c.kvcend(); ++it) constByKeyValue.push_back((*it).first);
  const std::vector<std::string> expected = {"a", "b", "c"};
  EXPECT_EQ(byValue, expected);
  EXPECT_EQ(byKeyValue, expected);
  EXPECT_EQ(constByKeyValue, expected);
  EXPECT_EQ(values, (std::vector<long>{1, 2, 3}));

  // Writing through a mutable value handle.
  for (auto& child : c) child = child.get<long>() * 10;
  // Assigning through each handle replaced the stored values, so c went from 3 to 30.
  EXPECT_EQ(c["c"].get<long>(), 30L);
}

TEST(ContextIterators, Find) {
  Context map = mapBAC();
  const Context& cmap = map;
  // A missing key yields the end handle for both the mutable and the const form.
  EXPECT_TRUE(map.find("zz") == map.end());
  EXPECT_TRUE(cmap.find("zz") == cmap.cend());
  auto found = cmap.find("b");
  EXPECT_EQ((*found).get<long>(), 2L);
  EXPECT_EQ(found.key(), "b");
  EXPECT_EQ(map.size(), 3u);

  auto kv = map.node()->kvfind("c");
  EXPECT_EQ(kv->second.get<long>(), 3L);
  EXPECT_TRUE(map.node()->kvcfind("q") == map.kvcend());

  Context array = arrayOf({1, 2});
  // On an array, find returns an empty handle rather than throwing, while kvcfind throws.
  EXPECT_EQ(array.find("a").iterator(), nullptr);
  EXPECT_EQ(thrown([&] { array.node()->kvcfind("a"); }),
            "runtime_error|kvcfind() is not applicable for the called Context");
}

TEST(ContextIterators, ArrayRandomAccess) {
  Context c = arrayOf({0, 1, 2, 3});
  auto b = c.begin();
  auto e = c.end();
  // end minus begin counts the four elements; iterator() exposes the underlying iterator for this
  // arithmetic.
  EXPECT_EQ(*e.iterator() - *b.iterator(), 4);
  // += 2 moves from element 0 to element 2, and the later += -2 returns to begin.
  b.iterator()->operator+=(2);
  EXPECT_EQ((*b).get<long>(), 2L);
  EXPECT_EQ(b.iterator()->operator->()->get<long>(), 2L);
  EXPECT_TRUE(*b.iterator() < *e.iterator());
  EXPECT_TRUE(*e.iterator() > *b.iterator());
  EXPECT_FALSE(*e.iterator() < *b.iterator());
  b.iterator()->operator+=(-2);
  EXPECT_TRUE(b == c.begin());

  auto copy = b;  // handles copy their iterator
  ++copy;
  EXPECT_EQ((*copy).get<long>(), 1L);
  EXPECT_EQ((*b).get<long>(), 0L);
  // Arrays have no keys, so key() throws.
  EXPECT_EQ(thrown([&] { b.key(); }),
            "runtime_error|no keys for non-associative container");
}

TEST(ContextIterators, MapHasNoRandomAccessAndKindsDoNotMix) {
  Context map = mapBAC();
  Context array = arrayOf({1});
  auto mb = map.begin();
  auto me = map.end();
  const std::string noRandom =
      "runtime_error|no random access iterator for associative container";
  // Map iterators refuse +=, difference and ordering, each with the same runtime_error.
  EXPECT_EQ(thrown([&] { mb.iterator()->operator+=(1); }), noRandom);
  EXPECT_EQ(thrown([&] { (void)(*me.iterator() - *mb.iterator()); }), noRandom);
  EXPECT_EQ(thrown([&] { (void)(*me.iterator() < *mb.iterator()); }), noRandom);
  EXPECT_EQ(thrown([&] { (void)(*me.iterator() > *mb.iterator()); }), noRandom);
  auto ab = array.begin();
  // Mixing a map handle with an array handle fails in a cast, even for plain equality.
  EXPECT_EQ(thrown([&] { (void)(mb == ab); }), "bad_cast|");
  EXPECT_EQ(thrown([&] { (void)(*mb.iterator() - *ab.iterator()); }), "bad_cast|");
  EXPECT_EQ(thrown([&] { (void)(*ab.iterator() < *mb.iterator()); }), "bad_cast|");
}

TEST(ContextIterators, HandleEqualityWithEmptyHandles) {
  Context map = mapBAC();
  Context::iterator empty1, empty2;
  auto b = map.begin();
  // Two default handles, neither holding an iterator, compare equal.
  EXPECT_TRUE(empty1 == empty2);
  EXPECT_FALSE(empty1 == b);
  EXPECT_TRUE(b == empty1);  // a holding an iterator equals an empty b
  ++empty1;                  // stepping an empty handle does nothing
  EXPECT_EQ(empty1.iterator(), nullptr);
}

TEST(ContextIterators, StepBackFromEnd) {
  Context map = mapBAC();
  auto e = map.end();
  // Stepping back from end reaches the last key in order, c, for both value handles and key-value
  // iterators.
  --e;
  EXPECT_EQ(e.key(), "c");
  auto kv = map.kvcend();
  --kv;
  EXPECT_EQ(kv->first, "c");
}

TEST(ContextIterators, EraseByPosition) {
  Context array = arrayOf({10, 11, 12});
  auto it = array.begin();
  ++it;
  // Erasing 11 returns a handle to the element that followed it, 12, now at offset 1.
  auto next = array.erase(it);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ((*next).get<long>(), 12L);
  EXPECT_EQ(*next.iterator() - *array.begin().iterator(), 1);

  Context map = mapBAC();
  auto kv = map.kvbegin();
  // Erasing a through a key-value iterator returns the iterator at b. Erasing b through a value
  // handle returns a handle at c.
  auto after = map.erase(kv);
  EXPECT_EQ(after->first, "b");
  auto vit = map.find("b");
  auto afterB = map.erase(vit);
  EXPECT_EQ(afterB.key(), "c");
  EXPECT_EQ(map.size(), 1u);

  Context map2 = mapBAC();
  // Erasing the full range empties the map and returns its end.
  auto end = map2.erase(map2.begin(), map2.end());
  EXPECT_TRUE(end == map2.end());
  EXPECT_EQ(map2.size(), 0u);

  Context map3 = mapBAC();
  auto first = map3.kvbegin();
  auto last = map3.kvend();
  // last now points at c, so the half-open range [a, c) removes a and b.
  --last;
  map3.erase(first, last);
  EXPECT_EQ(map3.size(), 1u);
  EXPECT_TRUE(map3.contains("c"));

  Context array2 = arrayOf({1, 2, 3, 4});
  auto from = array2.begin();
  ++from;
  auto to = array2.end();
  --to;
  // The range from the second element up to, but not including, the last removes 2 and 3. That
  // leaves 1 and 4 and returns a handle at 4.
  auto at = array2.erase(from, to);
  ASSERT_EQ(array2.size(), 2u);
  EXPECT_EQ((*at).get<long>(), 4L);
}

TEST(ContextIterators, EraseRejectsForeignOrWrongPositions) {
  Context array = arrayOf({1, 2, 3});
  Context other = arrayOf({1, 2, 3});
  Context map = mapBAC();
  Context otherMap = mapBAC();
  const std::string foreign =
      "invalid_argument|erase(): the iterator does not belong to the called Context";
  // A position from another Context, end, an empty handle, the other container kind, or a range
  // starting at end each give invalid_argument.
  EXPECT_EQ(thrown([&] { array.erase(other.begin()); }), foreign);
  EXPECT_EQ(thrown([&] { array.erase(array.end()); }), foreign);
  EXPECT_EQ(thrown([&] { array.erase(Context::iterator()); }), foreign);
  EXPECT_EQ(thrown([&] { array.erase(map.begin()); }), foreign);
  EXPECT_EQ(thrown([&] { array.erase(array.end(), array.begin()); }), foreign);
  EXPECT_EQ(thrown([&] { map.erase(otherMap.begin()); }), foreign);
  EXPECT_EQ(thrown([&] { map.erase(map.end()); }), foreign);
  EXPECT_EQ(thrown([&] { map.erase(map.kvend(), map.kvbegin()); }), foreign);
  EXPECT_EQ(thrown([&] { map.erase(array.begin()); }), foreign);
  // Key-value iterators passed to an array, or any erase on an empty Context, throw runtime_error
  // instead.
  EXPECT_EQ(thrown([&] { array.erase(map.kvbegin()); }),
            "runtime_error|erase() is not valid for the called Context");
  EXPECT_EQ(thrown([&] { array.erase(map.kvbegin(), map.kvend()); }),
            "runtime_error|erase() is not valid for for the called Context");
  Context empty;
  EXPECT_EQ(thrown([&] { empty.erase(array.begin()); }),
            "runtime_error|erase() is not valid for the called Context");
  // No refused call removed anything: both containers keep all three entries.
  EXPECT_EQ(array.size(), 3u);
  EXPECT_EQ(map.size(), 3u);
}
