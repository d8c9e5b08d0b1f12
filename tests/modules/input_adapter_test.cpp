/*
 * Tests the two input adapters that move a caller's Context into a block's working Context and
 * back. DefaultInputAdapter moves the Context as it is and refuses arrays. MultiInputAdapter
 * always puts an array under working["input"] and records input_type as single or multiple.
 * writeBack uses input_type to return either the first item or the whole array. prepare leaves the
 * caller's Context empty, and writeBack replaces whatever it holds.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/context.hpp"
#include "modules/default_input_adapter.hpp"
#include "modules/multi_input_adapter.hpp"
#include "support/error_capture.hpp"

namespace {

using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::DefaultInputAdapter;
using nyx::modules::MultiInputAdapter;

Context item(long value) {
  Context c;
  c["value"] = value;
  return c;
}

TEST(DefaultInputAdapter, MovesTheContextInAndBack) {
  DefaultInputAdapter adapter;
  Context input = item(3);
  Context working;
  adapter.prepare(input, working);
  // prepare moves the content out, leaving the caller's Context empty.
  EXPECT_TRUE(input.isEmpty());
  EXPECT_EQ(working, item(3));
  working["result"] = 1L;
  input = item(99);  // released by writeBack
  adapter.writeBack(working, input);
  // writeBack moves the working Context out in turn.
  EXPECT_TRUE(working.isEmpty());
  EXPECT_EQ(input["value"].get<long>(), 3);
  // A key added to the working Context comes back to the caller.
  EXPECT_EQ(input["result"].get<long>(), 1);
}

TEST(DefaultInputAdapter, RefusesAnArrayAndLeavesItInPlace) {
  DefaultInputAdapter adapter;
  Context input;
  input.push_back(item(1));
  const Context original = input;
  Context working;
  // The array is refused before anything is moved.
  EXPECT_EQ(messageOf([&] { adapter.prepare(input, working); }), "multiple input is not supported");
  EXPECT_EQ(input, original);
  EXPECT_TRUE(working.isEmpty());
}

TEST(MultiInputAdapter, SingleContextBecomesAnArrayOfOneAndComesBackSingle) {
  MultiInputAdapter adapter;
  Context input = item(5);
  Context working;
  adapter.prepare(input, working);
  EXPECT_TRUE(input.isEmpty());
  ASSERT_TRUE(working["input"].isArray());
  ASSERT_EQ(working["input"].size(), 1u);
  EXPECT_EQ(working["input"][0], item(5));
  EXPECT_EQ(working["input_type"].get<std::string>(), "single");
  working["other"] = 1L;
  // For single input only input[0] returns, so the extra "other" key is dropped.
  adapter.writeBack(working, input);
  EXPECT_EQ(input, item(5));
}

TEST(MultiInputAdapter, ArrayIsKeptAsItIsAndComesBackAsAnArray) {
  MultiInputAdapter adapter;
  Context input;
  input.push_back(item(1));
  input.push_back(item(2));
  const Context original = input;
  Context working;
  adapter.prepare(input, working);
  EXPECT_TRUE(input.isEmpty());
  EXPECT_EQ(working["input"], original);
  EXPECT_EQ(working["input_type"].get<std::string>(), "multiple");
  adapter.writeBack(working, input);
  EXPECT_EQ(input, original);
}

TEST(MultiInputAdapter, WorkingContextWithoutATypeCountsAsSingle) {
  MultiInputAdapter adapter;
  Context working;
  working["input"].push_back(item(4));
  working["input"].push_back(item(8));
  Context input;
  adapter.writeBack(working, input);
  // Without input_type, writeBack treats the input as single and returns only the first item; the
  // second is lost.
  EXPECT_EQ(input, item(4));
}

TEST(MultiInputAdapter, PlainValueIsOneSingleRequest) {
  MultiInputAdapter adapter;
  Context input;
  // A plain scalar is wrapped the same way a map is.
  input = 7L;
  Context working;
  adapter.prepare(input, working);
  EXPECT_TRUE(input.isEmpty());
  ASSERT_EQ(working["input"].size(), 1u);
  EXPECT_EQ(working["input"][0].get<long>(), 7L);
  EXPECT_EQ(working["input_type"].get<std::string>(), "single");
  adapter.writeBack(working, input);
  EXPECT_EQ(input.get<long>(), 7L);
}

}  // namespace
