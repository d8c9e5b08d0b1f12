/*
 * Saves Contexts to JSON files and loads them back through the NYX C functions. It checks the
 * exact file text and the errors for paths that cannot be opened, read or written. The file
 * helpers read and write whole files in binary mode. json() serializes a handle and frees the
 * returned string with nyxFreeStr. Each failure is checked against an ExceptionVar's wrap code and
 * full message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "capi_test_util.hpp"
#include "lumivex/nyx_context.h"
#include "support/test_paths.hpp"

using capi_test::ExceptionVar;
using capi_test::suffix;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary ofstream truncates the file, writes the text and closes within this one
  // statement.
  std::ofstream(path, std::ios::binary) << text;
}

std::string json(HContext h) {
  ExceptionVar e;
  char* text = NYXContext_serializeToJson(h, e());
  // A null result reads as "<null>", so comparisons fail visibly; nyxFreeStr is given the pointer
  // either way.
  std::string out = text ? text : "<null>";
  nyxFreeStr(text);
  return out;
}

}  // namespace

TEST(NyxContextJsonFileTest, RoundTripIsOneCompactLine) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string path = dir + "/ctx.json";
  // Prefilling 500 bytes makes the exact-text check below also prove that saving truncates the
  // file.
  writeFile(path, std::string(500, 'z'));  // longer old content leaves no trace
  ExceptionVar e;
  HContext ctx = NYXContext_create(e());
  // The é is passed as its two UTF-8 bytes and must appear unescaped in the file.
  NYXContext_putStr(NYXContext_getOrInsertByKey(ctx, "name", e()), "caf\xc3\xa9", e());
  HContext list = NYXContext_getOrInsertByKey(ctx, "list", e());
  NYXContext_getByIndex(list, 0, e());
  NYXContext_putDouble(NYXContext_getByIndex(list, 0, e()), 0.5, e());
  NYXContext_saveToJsonFile(ctx, path.c_str(), e());
  ASSERT_FALSE(e.failed()) << e.message();
  // One line with no spaces, and "list" comes before "name" although "name" was inserted first.
  EXPECT_EQ(readFile(path), "{\"list\":[0.5],\"name\":\"caf\xc3\xa9\"}");

  HContext back = NYXContext_createFromJsonFile(path.c_str(), e());
  ASSERT_NE(back, nullptr) << e.message();
  EXPECT_TRUE(NYXContext_compare(back, ctx, e()));
  EXPECT_EQ(json(back), json(ctx));
  NYXContext_destroy(back, e());
  NYXContext_destroy(ctx, e());

  // An empty file loads as a None Context instead of failing.
  writeFile(path, "");
  back = NYXContext_createFromJsonFile(path.c_str(), e());
  ASSERT_NE(back, nullptr) << e.message();
  EXPECT_TRUE(NYXContext_isNone(back, e()));
  NYXContext_destroy(back, e());
}

TEST(NyxContextJsonFileTest, FileErrors) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string missing = dir + "/no/such/dir/x.json";
  ExceptionVar e;
  EXPECT_EQ(NYXContext_createFromJsonFile(missing.c_str(), e()), nullptr);
  EXPECT_EQ(e.code(), 0x5470a78eu);
  EXPECT_EQ(e.message(), "Assertion 'json_file.is_open()' failed (cant open " + missing +
                             " ), error code: 0x5e6f5bbb." + suffix(0x5470a78e));

  // A path that opens but cannot be read is no empty file.
  EXPECT_EQ(NYXContext_createFromJsonFile(dir.c_str(), e()), nullptr);
  EXPECT_EQ(e.code(), 0x5470a78eu);
  EXPECT_EQ(e.message(), "Assertion '!json_file.bad()' failed (cant read " + dir + " ), error code: 0x2f8e61d4." +
                             suffix(0x5470a78e));

  HContext ctx = NYXContext_create(e());
  // Saving to the missing path or to the directory fails at open, with an inner code that differs
  // from the loading side.
  for (const std::string& path : {missing, dir}) {
    NYXContext_saveToJsonFile(ctx, path.c_str(), e());
    EXPECT_EQ(e.code(), 0x5470a78eu);
    EXPECT_EQ(e.message(), "Assertion 'json_file.is_open()' failed (cant open " + path +
                               " ), error code: 0x88190874." + suffix(0x5470a78e));
  }
  // A write that cannot complete is reported.
  NYXContext_putStr(ctx, "x", e());
  // /dev/full opens but fails every write, so only the check after writing can catch it.
  NYXContext_saveToJsonFile(ctx, "/dev/full", e());
  EXPECT_EQ(e.message(), "Assertion '!json_file.fail()' failed (cant write /dev/full ), error code: "
                         "0x7c2d41e9." + suffix(0x5470a78e));
  // A null path fails while building a std::string, and the standard library's text is wrapped
  // with the usual suffix.
  NYXContext_saveToJsonFile(ctx, nullptr, e());
  EXPECT_EQ(e.message(), "basic_string::_M_construct null not valid" + suffix(0x5470a78e));
  NYXContext_destroy(ctx, e());

  const std::string bad = dir + "/bad.json";
  // Truncated JSON gives a parse error under the same wrap code as the file errors.
  writeFile(bad, "{\"a\":");
  EXPECT_EQ(NYXContext_createFromJsonFile(bad.c_str(), e()), nullptr);
  EXPECT_EQ(e.code(), 0x5470a78eu);
  EXPECT_NE(e.message().find("parse error"), std::string::npos) << e.message();
}
