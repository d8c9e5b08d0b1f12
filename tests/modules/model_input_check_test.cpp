/*
 * Tests the model input checks. checkPlanarImageInput needs a batch of 1, square sides within
 * 1..32768, 1 or 3 channels and 4-byte elements. modelInputBytes multiplies the dimensions by the
 * element size, refusing unset dimensions and products that overflow.
 */
#include "modules/model_input_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/error_capture.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::messageOf;
using Shape = std::vector<std::int64_t>;

TEST(ModelInputCheck, PlanarImageInputRefusals) {
  struct Case {
    Shape shape;
    std::int32_t elementSize;
    const char* message;
  };
  const Case cases[] = {
      {{1, 3, 8, 8}, 4, "<no throw>"},
      {{2, 3, 8, 8}, 4, "Assertion failed (model input shape [2, 3, 8, 8] has batch 2, 1 is needed), error code: 0x2f6b91c4."},
      {{1, 3, -1, -1}, 4,
       "Assertion failed (model input shape [1, 3, -1, -1] has a side outside 1..32768), error code: 0x2f6b91c4."},
      {{1, 3, 8, 9}, 4, "Assertion failed (model input shape [1, 3, 8, 9] is not square), error code: 0x2f6b91c4."},
      {{1, 4, 8, 8}, 4, "Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: 0x11561384."},
      {{1, 3, 8, 8}, 8,
       "Assertion failed (model input elements are 8 bytes, 32-bit floats are needed), error code: 0x2f6b91c4."},
  };
  for (const Case& c : cases) {
    // "<no throw>" is the expected text when the check accepts the shape.
    EXPECT_EQ(messageOf([&] { m::checkPlanarImageInput(c.shape, c.elementSize, 1, 2); }), c.message);
  }
}

TEST(ModelInputCheck, InputBytesRefuseUnsetAndOverflowingShapes) {
  // 1 * 3 * 8 * 8 elements * 4 bytes = 768.
  EXPECT_EQ(m::modelInputBytes({1, 3, 8, 8}, 4), 768u);
  // A zero dimension is not refused, and the byte count is simply 0.
  EXPECT_EQ(m::modelInputBytes({0, 3, 8, 8}, 4), 0u);
  EXPECT_EQ(messageOf([] { m::modelInputBytes({1, -1, 8}, 4); }),
            "Assertion failed (model input shape [1, -1, 8] has an unset dimension), error code: 0x2f6b91c4.");
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // Squaring the largest int64 overflows, so the shape is refused as too large.
  EXPECT_EQ(messageOf([&] { m::modelInputBytes({big, big}, 4); }),
            "Assertion failed (model input shape [" + std::to_string(big) + ", " + std::to_string(big) +
                "] is too large), error code: 0x2f6b91c4.");
}

}  // namespace
