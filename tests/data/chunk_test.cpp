/*
 * Checks Chunk, a fixed arena that hands out blocks by advancing a bump offset and records which
 * block starts are live. A released block is handed out again only for a request of exactly its
 * size. clear drops that bookkeeping and restarts at the front. A move transfers the arena and its
 * records and leaves the source empty.
 */
#include "data/chunk.hpp"

#include <gtest/gtest.h>

#include <utility>

using nyx::data::Chunk;

TEST(ChunkTest, BumpAllocationThenExactSizeReuse) {
  Chunk chunk(1024);
  std::uint8_t* blocks[4];
  for (int i = 0; i < 4; ++i) blocks[i] = chunk.allocate(256);
  // Blocks sit back to back, each 256 bytes after the previous one.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(blocks[i] - blocks[0], 256 * i);
  EXPECT_EQ(chunk.allocate(256), nullptr);
  EXPECT_EQ(chunk.used(), 1024u);

  EXPECT_TRUE(chunk.release(blocks[1]));
  EXPECT_EQ(chunk.used(), 768u);
  EXPECT_EQ(chunk.allocate(128), nullptr);  // a released block is never split
  EXPECT_EQ(chunk.allocate(256), blocks[1]);
  EXPECT_EQ(chunk.used(), 1024u);

  EXPECT_TRUE(chunk.release(blocks[2]));
  // Releasing the same block twice, or a pointer inside a block, is refused, and used stays at
  // 768.
  EXPECT_FALSE(chunk.release(blocks[2]));
  EXPECT_FALSE(chunk.release(blocks[0] + 1));
  EXPECT_EQ(chunk.used(), 768u);
}

TEST(ChunkTest, ClearStartsAgainAtTheFrontAndKeepsTheArena) {
  Chunk chunk(1024);
  std::uint8_t* first = chunk.allocate(100);
  chunk.allocate(900);
  chunk.release(first);
  chunk.clear();
  EXPECT_EQ(chunk.used(), 0u);
  EXPECT_EQ(chunk.capacity(), 1024u);
  // After clear, the next allocation starts at the arena's front, at the address the first block
  // had.
  EXPECT_EQ(chunk.allocate(1024), first);
  EXPECT_FALSE(chunk.release(first + 100));  // forgotten blocks are no longer known
}

TEST(ChunkTest, EmptyChunkGivesNothing) {
  Chunk chunk(0);
  // A zero-byte arena refuses even a one-byte request.
  EXPECT_EQ(chunk.allocate(1), nullptr);
  EXPECT_EQ(chunk.used(), 0u);
}

TEST(ChunkTest, MoveTakesTheArenaAndEmptiesTheSource) {
  Chunk source(64);
  std::uint8_t* block = source.allocate(32);
  Chunk target(std::move(source));
  EXPECT_EQ(source.capacity(), 0u);
  EXPECT_EQ(source.used(), 0u);
  EXPECT_EQ(source.allocate(1), nullptr);
  // The moved-from chunk no longer knows block, while target keeps the record and can release and
  // reuse it.
  EXPECT_FALSE(source.release(block));
  EXPECT_EQ(target.capacity(), 64u);
  EXPECT_EQ(target.used(), 32u);
  EXPECT_TRUE(target.release(block));
  EXPECT_EQ(target.allocate(32), block);
  // The freed 32 bytes were reused, then the bump offset continues at 32, filling all 64 bytes.
  EXPECT_EQ(target.allocate(32), block + 32);

  Chunk other(8);
  // Move assignment replaces the 8-byte arena with the 64-byte one, along with its usage of 64.
  other = std::move(target);
  EXPECT_EQ(other.capacity(), 64u);
  EXPECT_EQ(other.used(), 64u);
  EXPECT_EQ(target.capacity(), 0u);
}
