/*
 * Checks Error and the NYX_ASSERT family. Each failure throws an Error that carries a numeric code
 * and a formatted text, which what() returns when the error is caught as std::exception. messageOf
 * runs a plain function and returns the thrown text, or "<no throw>". The tests pin the exact
 * message forms, copying, null text, and that details are built only when an assertion fails.
 */
#include "utils/error.hpp"

#include <gtest/gtest.h>

#include <string>

using nyx::utils::rassert::Error;

namespace {

std::string messageOf(void (*f)()) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no throw>";
}

}  // namespace

TEST(ErrorTest, CopyKeepsCodeAndText) {
  Error e(0xdeadbeefu, std::string("Error 'x', error code: 0xdeadbeef."));
  Error copy(e);
  EXPECT_EQ(copy.code, 0xdeadbeefu);
  EXPECT_STREQ(copy.what(), e.what());
  EXPECT_NE(copy.what(), e.what());  // owns its own text
}

TEST(ErrorTest, NullTextGivesEmptyMessage) {
  // A null text pointer is stored as an empty message.
  Error e(1u, static_cast<const char*>(nullptr));
  EXPECT_STREQ(e.what(), "");
}

TEST(ErrorTest, MessageForms) {
  struct Case {
    void (*raise)();
    const char* expected;
    std::uint32_t code;
  };
  // The _D forms add the streamed detail in parentheses, the ANON forms drop the quoted condition,
  // NYX_ERROR builds an Error to throw, and a zero code still prints eight hex digits.
  const Case cases[] = {
      {[] {
         const void* out_exception = nullptr;
         NYX_ASSERT(out_exception, 0xf5c088db);
       },
       "Assertion 'out_exception' failed, error code: 0xf5c088db.", 0xf5c088db},
      {[] {
         int num_threads = 0;
         NYX_ASSERT_D(num_threads > 0, 0x4e38771c, "num_threads must be a greater than 0" << " " << "");
       },
       "Assertion 'num_threads > 0' failed (num_threads must be a greater than 0 ), error code: "
       "0x4e38771c.",
       0x4e38771c},
      {[] { NYX_ASSERT_ANON(false, 0x6ca2d04c); }, "Assertion failed, error code: 0x6ca2d04c.",
       0x6ca2d04c},
      {[] { NYX_ASSERT_ANON_D(1 == 2, 0x51e2d84d, "Wrong nmsType"); },
       "Assertion failed (Wrong nmsType), error code: 0x51e2d84d.", 0x51e2d84d},
      {[] { throw NYX_ERROR("wrong cnn module label", 0xd4b263ee); },
       "Error 'wrong cnn module label', error code: 0xd4b263ee.", 0xd4b263ee},
      {[] { NYX_ASSERT_D(false, 0x00000000, ""); }, "Assertion 'false' failed (), error code: 0x00000000.",
       0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(c.raise), c.expected);
    // The code is checked only inside the catch, so a missing throw shows up through the message
    // check above.
    try {
      c.raise();
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code) << c.expected;
    }
  }
}

TEST(ErrorTest, DetailsAreComposedOnlyOnFailure) {
  int composed = 0;
  auto detail = [&] {
    ++composed;
    return "d";
  };
  // A true condition never evaluates the detail expression.
  NYX_ASSERT_D(true, 0x1, detail());
  EXPECT_EQ(composed, 0);
  EXPECT_THROW(NYX_ASSERT_D(false, 0x1, detail()), Error);
  EXPECT_EQ(composed, 1);
}

TEST(ErrorTest, CaughtAsStdException) {
  try {
    NYX_ASSERT(1 + 1 == 3, 0x00000000);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Assertion '1 + 1 == 3' failed, error code: 0x00000000.");
  }
}
