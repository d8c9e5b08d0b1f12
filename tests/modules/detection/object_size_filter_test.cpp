/*
 * Checks filterObjectsBySize, which takes an object Context holding a four-number "bbox" of
 * normalized corners, a frame size and min/max bounds, and returns whether the box passes. A table
 * of cases covers pixel scaling, inclusive bounds and integer or float coordinates, and a second
 * test pins the exact error text for malformed input.
 */
#include "modules/detection/object_size_filter.hpp"

#include <gtest/gtest.h>

using nyx::data::context::v2::Context;
using nyx::modules::filterObjectsBySize;

namespace {
// Builds {"bbox": [x1, y1, x2, y2]} with every element stored as T, so the cases can feed long,
// int, float or double coordinates.
template <class T>
Context object(T x1, T y1, T x2, T y2) {
  Context bbox;
  bbox.push_back(x1);
  bbox.push_back(y1);
  bbox.push_back(x2);
  bbox.push_back(y2);
  Context o;
  o["bbox"] = bbox;
  return o;
}
}  // namespace

TEST(ObjectSizeFilterTest, Bounds) {
  struct Case {
    Context obj;
    double min, max;
    bool pass;
  };
  // Against 640 x 480, a box 0.05 wide is 32 pixels and one 0.1 high is 48. A max of 0 sets no
  // upper limit: the first case passes with both bounds at 0.
  const Case cases[] = {
      {object(0.0, 0.0, 0.01, 0.01), 0, 0, true},
      {object(0.0, 0.0, 0.05, 0.3), 0.1, 0, false},
      {object(0.0, 0.0, 0.1, 0.1), 0.1, 0, true},           // bounds are inclusive
      {object(0.1, 0.1, 0.15, 0.2), 40, 0, false},          // 32 x 48 pixels
      {object(0.1, 0.1, 0.2, 0.2), 40, 0, true},            // 64 x 48 pixels
      {object(0.0, 0.0, 0.5, 0.3), 0, 200, false},          // 320 x 144 pixels
      {object(0.0, 0.0, 0.01, 0.01), -5, 0, true},
      {object(0.1f, 0.1f, 0.2f, 0.2f), 40, 0, true},        // floats read exactly
      {object<long>(0, 0, 1, 1), 0.5, 0, true},
      {object<int>(0, 0, 1, 1), 0, 0.5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(filterObjectsBySize(c.obj, 640, 480, c.min, c.max), c.pass) << c.min << " " << c.max;
}

// Each call must throw, so FAIL() only runs if it returns. A Context with some other key but no
// "bbox" reports a missing index 0 rather than a missing item.
TEST(ObjectSizeFilterTest, BadBoxes) {
  Context stringBox = object(0.0, 0.0, 0.1, 0.1);
  stringBox["bbox"][2] = std::string("x");
  try {
    filterObjectsBySize(stringBox, 640, 480, 40, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "(retype_as): Bad conversion error!");
  }
  try {
    filterObjectsBySize(Context(), 640, 480, 40, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Context has no item bbox");
  }
  Context noBox;
  noBox["other"] = 1L;
  try {
    filterObjectsBySize(noBox, 640, 480, 40, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Context has no index 0");
  }
}
