/*
 * Checks the int4 feature helpers. quantizeInt4 maps a float times a scale into -7..7.
 * packInt4Features stores two of those values per byte. int4FeatureAt reads one signed nibble
 * back. readPackedFeatures pulls count/2 packed bytes from a source in a single read. Odd counts
 * are refused before any byte is read or written.
 */
#include "recognition/int4_features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/memory_streams.hpp"
#include "utils/error.hpp"

using namespace zorb::lumivex;
using nyx::utils::rassert::Error;

namespace {

// Runs f and returns the Error it throws. When f returns normally, the result has code 0 and the
// text "<no throw>", so a missing throw shows up as a failed comparison rather than an uncaught
// exception.
template <class F>
Error errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return Error(0u, "<no throw>");
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// The expected values fit adding 0.5 to x·scale, truncating toward zero, then clamping to -7..7.
// For example 0.05·88 = 4.4 → 4.9 → 4, -4.4 → -3.9 → -3, -4.5 → -4 and -0.7 → -0.2 → 0. Also
// 0.1·88 = 8.8 clamps to 7, NaN of either sign gives 0, and infinities clamp.
TEST(Int4FeaturesTest, QuantizesWithHalfUpAndTruncationTowardZero) {
  struct Case {
    float x;
    int scale;
    int expected;
  } cases[] = {
      {0.05f, 88, 4},  {-0.05f, 88, -3}, {0.1f, 88, 7},   {-0.1f, 88, -7},  {kNaN, 88, 0},
      {kInf, 88, 7},   {-kInf, 88, -7},  {1e30f, 88, 7},  {-1e30f, 88, -7}, {4.5f, 1, 5},
      {4.4f, 1, 4},    {-4.4f, 1, -3},   {-4.5f, 1, -4},  {-4.6f, 1, -4},   {-0.7f, 1, 0},
      {0.0f, 100, 0},  {-kNaN, 88, 0},   {3e9f, 1, 7},    {-3e9f, 1, -7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quantizeInt4(c.x, static_cast<float>(c.scale)), c.expected) << c.x << " * " << c.scale;
}

// Even indices fill the low nibble and odd ones the high nibble, as two's-complement nibbles. So 4
// and -3 (0xD) give 0xD4, 7 and -7 (0x9) give 0x97, and NaN then +inf give 0x70. The 0xAA fill
// shows every byte gets overwritten.
TEST(Int4FeaturesTest, PacksEvenFeatureIntoLowNibble) {
  const float values[] = {0.05f, -0.05f, 1.0f, -1.0f, 0.0f, 0.0f, kNaN, kInf};
  std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  packInt4Features(values, out, 8, 88);
  EXPECT_EQ(out[0], 0xD4);
  EXPECT_EQ(out[1], 0x97);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], 0x70);
}

// Each nibble is sign-extended from four bits, so 0xF reads as -1 and 0x8 as -8, with even indices
// taken from the low nibble.
TEST(Int4FeaturesTest, FeatureAtReadsSignedNibbles) {
  const std::uint8_t bytes[] = {0x3F, 0x88, 0x7F};
  EXPECT_EQ(int4FeatureAt(bytes, 0), -1);
  EXPECT_EQ(int4FeatureAt(bytes, 1), 3);
  EXPECT_EQ(int4FeatureAt(bytes, 2), -8);
  EXPECT_EQ(int4FeatureAt(bytes, 3), -8);
  EXPECT_EQ(int4FeatureAt(bytes, 4), -1);
  EXPECT_EQ(int4FeatureAt(bytes, 5), 7);
}

// With scale 30, inputs span -15..15, so many values hit the clamp. -8 never appears because
// quantizing stops at -7, and every nibble equals a direct quantizeInt4 of its input.
TEST(Int4FeaturesTest, PackingNeverWritesMinusEightAndRoundTrips) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> values(4096);
  for (float& v : values) v = dist(gen);
  std::vector<std::uint8_t> out(values.size() / 2);
  packInt4Features(values.data(), out.data(), values.size(), 30);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int v = int4FeatureAt(out.data(), i);
    EXPECT_NE(v, -8);
    EXPECT_EQ(v, quantizeInt4(values[i], 30.0f));
  }
}

TEST(Int4FeaturesTest, OddCountsFailBeforeTouchingAnything) {
  const float values[] = {1, 2, 3};
  std::uint8_t out[2] = {0x5A, 0x5A};
  // Both entry points check evenness first, so out keeps its 0x5A fill and the source records no
  // read.
  Error e = errorOf([&] { packInt4Features(values, out, 3, 10); });
  EXPECT_EQ(e.code, 0xa0d220dau);
  EXPECT_STREQ(e.what(), "Assertion 'count % 2 == 0' failed, error code: 0xa0d220da.");
  EXPECT_EQ(out[0], 0x5A);

  lumivex_test::MemorySource source({1, 2, 3});
  e = errorOf([&] { readPackedFeatures(source, out, 3); });
  EXPECT_EQ(e.code, 0xfefc471cu);
  EXPECT_STREQ(e.what(), "Assertion 'count % 2 == 0' failed, error code: 0xfefc471c.");
  EXPECT_TRUE(source.calls.empty());
  EXPECT_EQ(out[0], 0x5A);
}

// The source records the byte count of each read; four features must ask for exactly two bytes,
// copied as stored.
TEST(Int4FeaturesTest, ReadsPackedBytesUnchangedInOneRead) {
  lumivex_test::MemorySource source({0x88, 0x3F, 0x12, 0x99});
  std::uint8_t out[2] = {0, 0};
  readPackedFeatures(source, out, 4);
  ASSERT_EQ(source.calls, std::vector<std::size_t>{2});
  EXPECT_EQ(out[0], 0x88);
  EXPECT_EQ(out[1], 0x3F);

  // A zero count makes no read, and packing zero features accepts null pointers without error.
  readPackedFeatures(source, out, 0);  // nothing read
  EXPECT_EQ(source.calls.size(), 1u);
  packInt4Features(nullptr, nullptr, 0, 5);  // nothing written, no error
}
