/*
 * Checks that describe() of a ProcessingBlock gives fixed placeholder texts plus an id that is a
 * well-formed version 4 uuid, new on every call. It then rebuilds one id by hand from a reference
 * std::mt19937 to pin down how uuidFromEngine turns engine outputs into text. Last, it draws ids
 * from several threads at once through generateUuid.
 */
#include "modules/processing_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/context.hpp"
#include "data/context_json.hpp"
#include "modules/uuid_draw.hpp"

namespace m = nyx::modules;
using nyx::data::contextToJson;
using nyx::data::context::v2::Context;

namespace {

class NoopBlock : public m::ProcessingBlock {
 public:
  // Does nothing, so the tests exercise only the base class's behaviour.
  void process(Context&) override {}
};

bool isV4Uuid(const std::string& id) {
  static const std::regex form(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, form);
}

}  // namespace

TEST(ProcessingBlockTest, DescribeListsFixedTextsAndAFreshId) {
  NoopBlock block;
  const Context first = block.describe();
  const Context second = block.describe();
  const std::string id1 = first.at("id").get<std::string>();
  const std::string id2 = second.at("id").get<std::string>();
  EXPECT_TRUE(isV4Uuid(id1)) << id1;
  EXPECT_TRUE(isV4Uuid(id2)) << id2;
  EXPECT_NE(id1, id2);
  EXPECT_EQ(contextToJson(first), R"({"config":"_config","id":")" + id1 +
                                      R"(","modification":"_modification","type":"_type",)"
                                      R"("version":"_version"})");
  std::vector<std::string> keys;
  // The iteration order of the context is checked as well as its JSON text.
  for (auto it = first.kvcbegin(); it != first.kvcend(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "id", "modification", "type", "version"}));
}

// An id is four consecutive outputs of the standard mt19937 sequence: two
// 64-bit values (first output the low half), little-endian, with the version
// and variant bits set.
TEST(ProcessingBlockTest, IdIsDrawnFromFourEngineOutputsInOrder) {
  for (const std::uint32_t seed : {5489u, 0u, 0xdeadbeefu}) {
    SCOPED_TRACE(seed);
    boost::random::mt19937 engine(seed);
    std::mt19937 reference(seed);
    std::uint8_t bytes[16];
    for (int half = 0; half < 2; ++half) {
      const std::uint64_t low = reference();
      const std::uint64_t high = reference();
      // The first of each output pair becomes the low 32 bits.
      const std::uint64_t value = low | (high << 32);
      // Little-endian: byte 0 of each half is the value's lowest byte.
      for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // Sets the high nibble to 4 while keeping the low nibble: 0xa7 becomes 0x47.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x4f) | 0x40);
    // Sets the top two bits to 10: 0x5c becomes 0x9c, so the digit is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0xbf) | 0x80);
    std::string expected;
    // Two hex digits plus the terminator snprintf writes.
    char hex[3];
    for (int i = 0; i < 16; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      expected += hex;
      // Dashes after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 grouping.
      if (i == 3 || i == 5 || i == 7 || i == 9) expected += '-';
    }
    EXPECT_EQ(m::detail::uuidFromEngine(engine), expected);
    // The next id continues the sequence.
    EXPECT_EQ(engine(), reference());
  }
}

TEST(ProcessingBlockTest, ManyThreadsDrawWellFormedDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      // Each thread writes only its own vector, and join() comes before any read.
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(m::generateUuid());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) {
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kPerThread));
    for (const auto& id : ids) {
      EXPECT_TRUE(isV4Uuid(id)) << id;
      all.insert(id);
    }
  }
  // The set holds 1600 entries only if no id repeated across all threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}
