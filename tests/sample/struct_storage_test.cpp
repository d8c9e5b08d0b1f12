/*
 * Checks that a StructStorage record keeps raw 64-bit cells addressed by field id. A value written
 * through one typed setter reads back through another as the same bits. Ids outside 0 to 46 are
 * refused by getters and setters, each with its own error code.
 */
#include "sample/struct_storage.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include "support/error_capture.hpp"

using zorb::lumivex::StructStorage;

TEST(StructStorageTest, CellsAreReadBackAsStoredBits) {
  StructStorage s;
  s.set_int64(0, -5);
  s.set_double(46, 1.0);
  int target = 0;
  s.set_pointer(3, &target);
  EXPECT_EQ(s.get_int64(0), -5);
  // 4607182418800017408 is the IEEE 754 bit pattern of the double 1.0, read as a signed 64-bit
  // integer.
  EXPECT_EQ(s.get_int64(46), 4607182418800017408);
  EXPECT_EQ(s.get_double(46), 1.0);
  EXPECT_EQ(s.get_pointer(3), &target);
  // A cell that was never written reads as zero.
  EXPECT_EQ(s.get_int64(10), 0);
}

TEST(StructStorageTest, IdsOutsideTheRecordAreRefused) {
  const StructStorage s;
  const struct {
    std::uint32_t code;
    std::function<void(std::int32_t)> get;
  } getters[] = {{0x9fd23aa9, [&](std::int32_t id) { s.get_int64(id); }},
                 {0xd56d796e, [&](std::int32_t id) { s.get_double(id); }},
                 {0x3a8aee5f, [&](std::int32_t id) { s.get_pointer(id); }}};
  for (const auto& g : getters)
    for (const std::int32_t id : {47, -1, INT32_MIN}) {
      char code[16];
      // Formats the code as 0x followed by eight lowercase hex digits, the form the assertion
      // message uses.
      std::snprintf(code, sizeof code, "0x%08x", g.code);
      EXPECT_EQ(lumivex_test::messageOf([&] { g.get(id); }),
                std::string("Assertion 'field_id >= 0 && field_id < zorb::StructStorageFields::max_fields_count' "
                            "failed, error code: ") +
                    code + ".");
    }
  StructStorage w;
  // The setter fails the same range check but reports a code of its own.
  EXPECT_EQ(lumivex_test::codeOf([&] { w.set_int64(47, 1); }), 0x6c0d2e35u);
}
