/*
 * Tests the JSON conversion of Context in both directions: contextFromJson parses text into a
 * Context tree, and contextToJson writes one back. The round trips show how text is normalised. A
 * null inside a map or array comes back as {}, keys come out in byte order, a repeated key keeps
 * its last value, and an integer above the long range reads back as a wrapped long. The writer
 * leaves out values that have no JSON form, such as cv::Mat and blob pointers. The reader and
 * writer share the depth limit kMaxJsonNesting, so text the writer makes reads back.
 */
#include "data/context_json.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "utils/error.hpp"

using nyx::data::contextFromJson;
using nyx::data::contextToJson;
using nyx::data::context::v2::Context;

namespace {
// Parses and then rewrites, so each case compares the compact writer output with the expected
// normalised text rather than with the input.
std::string roundTrip(const std::string& text) { return contextToJson(contextFromJson(text)); }
}  // namespace

TEST(ContextJsonTest, TextRoundTrips) {
  // Pairs of input and expected output. A null nested in a map or array becomes {}, but a
  // top-level null stays null. 18446744073709551615 is stored as a long and wraps to -1. "1.0"
  // keeps its decimal point because it reads as a double. Of the two "a" keys, the later value 2
  // wins.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":null}", "{\"a\":{}}"},
      {"[null]", "[{}]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"18446744073709551615", "-1"},
      {"null", "null"},
      {" {\"b\" : [1, 2.5, \"x\", true, {\"c\":[]}]} ", "{\"b\":[1,2.5,\"x\",true,{\"c\":[]}]}"},
      {"{\"\":1,\"b\":2}", "{\"\":1,\"b\":2}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.first), c.second) << c.first;
}

TEST(ContextJsonTest, ReaderTypes) {
  // "u" is too large for a long and reads back as -1. "n" is a present key holding an empty
  // Context, so contains is true and isEmpty is also true.
  const Context c = contextFromJson("{\"i\":1,\"f\":1.0,\"u\":18446744073709551615,\"s\":\"t\",\"b\":false,\"n\":null}");
  EXPECT_TRUE(c["i"].is<long>());
  EXPECT_TRUE(c["f"].is<double>());
  EXPECT_EQ(c["u"].get<long>(), -1);
  EXPECT_EQ(c["s"].get<std::string>(), "t");
  EXPECT_TRUE(c["b"].is<bool>());
  EXPECT_TRUE(c.contains("n"));
  EXPECT_TRUE(c["n"].isEmpty());
  // Empty text and "null" both give an empty Context, while "{}" and "[]" give an empty map and an
  // empty array.
  EXPECT_TRUE(contextFromJson("").isEmpty());
  EXPECT_TRUE(contextFromJson("null").isEmpty());
  EXPECT_TRUE(contextFromJson("{}").isMap());
  EXPECT_EQ(contextFromJson("{}").size(), 0u);
  EXPECT_TRUE(contextFromJson("[]").isArray());
}

TEST(ContextJsonTest, WriterRules) {
  Context m;
  m["c"] = -3;
  m["b"] = 3u;
  m["a"] = 0.5f;
  // Keys are written in sorted order whatever the order of insertion, and the unsigned and float
  // values come out as plain numbers.
  EXPECT_EQ(contextToJson(m), "{\"a\":0.5,\"b\":3,\"c\":-3}");

  Context withMat;
  withMat["n"] = 5L;
  // A matrix member is dropped from a map, and a matrix element is dropped from an array; a
  // top-level matrix writes as null, the same as an empty Context.
  withMat["m"] = cv::Mat(2, 2, CV_8UC1);
  EXPECT_EQ(contextToJson(withMat), "{\"n\":5}");
  Context arr;
  arr.push_back(cv::Mat(1, 1, CV_8UC1));
  arr.push_back(3L);
  EXPECT_EQ(contextToJson(arr), "[3]");

  EXPECT_EQ(contextToJson(Context()), "null");
  Context five;
  five = 5L;
  EXPECT_EQ(contextToJson(five), "5");
  Context mat;
  mat = cv::Mat(1, 1, CV_8UC1);
  EXPECT_EQ(contextToJson(mat), "null");

  Context chars;
  // A char is written as its unsigned byte value, so -1 becomes 255; the double keeps ".0" and
  // nullptr writes as null.
  chars["c"] = static_cast<char>(-1);
  chars["d"] = 1.0;
  chars["p"] = nullptr;
  EXPECT_EQ(contextToJson(chars), "{\"c\":255,\"d\":1.0,\"p\":null}");

  Context nested;
  nested["a"].push_back(1L);
  nested["a"].push_back(2L);
  // With an indent of two spaces, each nesting level goes on a new line and each key is followed
  // by ": ".
  EXPECT_EQ(contextToJson(nested, 2, ' ', false), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(ContextJsonTest, BlobBytesHaveNoJsonForm) {
  Context blob;
  // The shared byte pointer has no JSON form, so only the describing fields dtype, format and
  // shape appear in the output.
  blob["blob"] = std::shared_ptr<unsigned char>(new unsigned char[12], std::default_delete<unsigned char[]>());
  blob["dtype"] = std::string("uint8_t");
  blob["format"] = std::string("NDARRAY");
  for (long d : {2L, 2L, 3L}) blob["shape"].push_back(d);
  EXPECT_EQ(contextToJson(blob), "{\"dtype\":\"uint8_t\",\"format\":\"NDARRAY\",\"shape\":[2,2,3]}");
}

TEST(ContextJsonTest, ParseErrors) {
  // The inputs are whitespace only, trailing text, a comment, a truncated object, a trailing comma
  // and a number too large for a double. Each must throw runtime_error carrying the parser's
  // message prefix.
  for (const char* bad : {"   ", "{\"x\":1}x", "// c\n{}", "{\"a\":", "[1,]", "1e999"}) {
    try {
      contextFromJson(bad);
      FAIL() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[json.exception.", 0), 0u) << e.what();
    }
  }
  Context badUtf8;
  // The writer refuses a string that is not valid UTF-8; the test requires only a std::exception
  // whose message contains "invalid UTF-8 byte".
  badUtf8["s"] = std::string("\xff");
  try {
    contextToJson(badUtf8);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("invalid UTF-8 byte"), std::string::npos);
  }
}

TEST(ContextJsonTest, NestingLimit) {
  const int limit = nyx::data::kMaxJsonNesting;
  // Exactly kMaxJsonNesting levels parse, while 200000 levels must throw instead of being
  // accepted.
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_NO_THROW(contextFromJson(ok));
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_THROW(contextFromJson(deep), std::runtime_error);
  try {
    contextFromJson("{\"a\":\n" + deep);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The parser's message form, at the bracket that goes one level too deep.
    EXPECT_EQ(std::string(e.what()),
              "[json.exception.parse_error.101] parse error at line 2, column 512: syntax error while parsing "
              "value - objects and arrays nest deeper than 512 levels");
  }
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(contextFromJson("\"" + std::string(2000, '[') + "\""));
}

TEST(ContextJsonTest, WriterNestsNoDeeperThanTheReaderTakes) {
  using nyx::data::kMaxJsonNesting;
  // Builds a chain of maps under the alternating keys "b" and "a". With emptyAtBottom, the
  // innermost value is left empty; the writer emits it as {}, adding one level of brackets.
  auto nested = [](int maps, bool emptyAtBottom) {
    Context root;
    Context* at = &root;
    for (int i = 0; i < maps; ++i) at = &(*at)[i % 2 ? "a" : "b"];
    if (!emptyAtBottom) *at = 1L;  // otherwise left empty: written as {}
    return root;
  };
  // The deepest text the writer makes reads back to the same Context.
  const Context limit = nested(kMaxJsonNesting, false);
  EXPECT_TRUE(contextFromJson(contextToJson(limit)) == limit);
  // One map fewer, but the empty bottom written as {} brings the text back to kMaxJsonNesting
  // levels.
  const Context emptyBottom = nested(kMaxJsonNesting - 1, true);
  EXPECT_NO_THROW(contextFromJson(contextToJson(emptyBottom)));  // the empty bottom comes back as {}
  const std::string refusal =
      "Assertion failed (Context nests maps and arrays deeper than 512 levels), error code: 0x3e91c5a7.";
  // One map too many, an empty bottom that would add a level past the limit, and a very deep chain
  // must each raise rassert::Error with this code and message, instead of producing text the
  // reader would reject.
  for (const Context& tooDeep : {nested(kMaxJsonNesting + 1, false), nested(kMaxJsonNesting, true),
                                 nested(200000, false)}) {
    try {
      contextToJson(tooDeep);
      FAIL();
    } catch (const nyx::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0x3e91c5a7u);
      EXPECT_EQ(std::string(e.what()), refusal);
    }
  }
  // Depth is counted in maps and arrays alike, wherever the deep branch is.
  Context mixed;
  mixed["shallow"] = 1L;
  Context* at = &mixed["deep"];
  // The root map plus kMaxJsonNesting nested arrays under "deep" exceeds the limit even though the
  // "shallow" branch is one level deep.
  for (int i = 0; i < kMaxJsonNesting; ++i) at = &(*at)[0];
  EXPECT_THROW(contextToJson(mixed), nyx::utils::rassert::Error);
}
