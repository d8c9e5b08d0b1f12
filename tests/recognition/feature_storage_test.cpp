/*
 * Tests FeatureStorage, which hands out feature rows as (row, chunk pointer) pairs from
 * fixed-size, reference-counted large chunks. Each large chunk can point into a shared small chunk
 * at an offset, so its small rows lie at offset + row. When the small chunk cannot fit another
 * row, a new small chunk and a new large chunk are opened. The tests cover the constructor's size
 * checks and their order, chunk rollover, reference counting through FeatureChunkPtr, chunks that
 * outlive the storage, and allocation from several threads.
 */
#include "recognition/feature_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "utils/error.hpp"

using namespace zorb::lumivex;
using nyx::utils::rassert::Error;

namespace {

using Int4Storage = FeatureStorage<int4_template_type>;
using FloatStorage = FeatureStorage<float32_template_type>;

// Returns the thrown Error, or an Error with code 0 if nothing was thrown, so code 0 means the
// storage was constructed.
template <class F>
Error errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return Error(0u, "<no throw>");
}

}  // namespace

// The messages pin which check fires first. For example, {100,512,0} fails chunk >= large even
// though 100 % 512 is also nonzero, so that check comes before divisibility. {0,0,0} fails large >
// 0 before any modulo by zero.
TEST(FeatureStorageTest, ConstructionChecksSizesInOrder) {
  struct Case {
    bool int4;
    std::uint32_t chunk, large, small;
    std::uint32_t code;  // 0: constructs
    const char* message;
  } cases[] = {
      {true, 1024, 512, 32, 0, ""},
      {true, 1024, 511, 0, 0x6aa1b973,
       "Assertion '_chunk_size % _large_feature_size == 0' failed, error code: 0x6aa1b973."},
      {true, 1024, 512, 33, 0x99583670,
       "Assertion '_chunk_size % _small_feature_size == 0' failed, error code: 0x99583670."},
      {true, 1024, 512, 512, 0x937d6d16,
       "Assertion '_large_feature_size > _small_feature_size' failed, error code: 0x937d6d16."},
      {true, 100, 512, 0, 0xad04253d,
       "Assertion '_chunk_size >= _large_feature_size' failed, error code: 0xad04253d."},
      {true, 1023, 341, 0, 0x2c3b4406,
       "Assertion '_large_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0' failed, "
       "error code: 0x2c3b4406."},
      {true, 1050, 350, 7, 0x99f9b3fe,
       "Assertion '_small_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0' failed, "
       "error code: 0x99f9b3fe."},
      {true, 0, 0, 0, 0x4c1f7a2e, "Assertion '_large_feature_size > 0' failed, error code: 0x4c1f7a2e."},
      {false, 1023, 341, 0, 0, ""},  // float32 rows always fill whole units
      {false, 1050, 350, 7, 0, ""},
      {false, 1024, 512, 512, 0x937d6d16,
       "Assertion '_large_feature_size > _small_feature_size' failed, error code: 0x937d6d16."},
  };
  for (const Case& c : cases) {
    const Error e = errorOf([&] {
      // Each case builds a storage that is destroyed at once; only the constructor's checks
      // matter.
      if (c.int4)
        Int4Storage s(c.chunk, c.large, c.small);
      else
        FloatStorage s(c.chunk, c.large, c.small);
    });
    // The sizes are streamed so a failing case can be identified.
    EXPECT_EQ(e.code, c.code) << c.chunk << "," << c.large << "," << c.small;
    if (c.code) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FeatureStorageTest, FirstRowOpensSmallThenLargeChunk) {
  // 1024/512 = 2 large rows and 1024/32 = 32 small rows.
  Int4Storage storage(1024, 512, 32);  // 2 large rows, 32 small rows per chunk
  EXPECT_EQ(storage.largeFeatureChunk(), nullptr);
  auto [row, chunk] = storage.allocate();
  EXPECT_EQ(row, 0u);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk.get(), storage.largeFeatureChunk());
  EXPECT_EQ(chunk->small_feature_chunk, storage.smallFeatureChunk());
  EXPECT_EQ(chunk->small_feature_offset, 0u);
  // The data start is aligned to 32 bytes and lies within the first 32 bytes of raw_data.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk->data) % 32, 0u);
  EXPECT_GE(chunk->data, reinterpret_cast<std::uint8_t*>(chunk->raw_data));
  EXPECT_LT(chunk->data, reinterpret_cast<std::uint8_t*>(chunk->raw_data) + 32);
  // references: storage + caller; small chunk: storage + large chunk
  EXPECT_EQ(chunk->ref_count.load(), 2);
  EXPECT_EQ(chunk->small_feature_chunk->ref_count.load(), 2);
  // The small chunk points to no small chunk of its own.
  EXPECT_EQ(chunk->small_feature_chunk->small_feature_chunk, nullptr);
}

TEST(FeatureStorageTest, NewLargeChunkSharesSmallChunkUntilItIsFull) {
  Int4Storage storage(1024, 512, 32);  // 2 large rows, 32 small rows per chunk
  std::vector<std::pair<std::uint32_t, FeatureChunkPtr<int4_template_type>>> rows;
  // 33 rows: 16 large chunks of 2 rows fill the 32 small rows, and the 33rd row rolls over.
  for (int i = 0; i < 33; ++i) rows.push_back(storage.allocate());
  auto* small0 = rows[0].second->small_feature_chunk;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(rows[i].first, std::uint32_t(i % 2)) << i;
    EXPECT_EQ(rows[i].second->small_feature_chunk, small0) << i;
    // Small offset + row equals the allocation number, for example i = 5 gives offset 4 + row 1.
    EXPECT_EQ(rows[i].second->small_feature_offset + rows[i].first, std::uint32_t(i)) << i;
  }
  EXPECT_NE(rows[2].second.get(), rows[0].second.get());
  EXPECT_EQ(rows[2].second->small_feature_offset, 2u);
  // the 33rd row needs a 33rd small row: new small chunk and new large chunk
  EXPECT_EQ(rows[32].first, 0u);
  EXPECT_NE(rows[32].second->small_feature_chunk, small0);
  EXPECT_EQ(rows[32].second->small_feature_offset, 0u);
  EXPECT_EQ(storage.smallFeatureCount(), 1u);
  EXPECT_EQ(storage.largeFeatureCount(), 1u);
}

TEST(FeatureStorageTest, PartialLargeChunkIsAbandonedWhenSmallChunkEnds) {
  // 6 large rows and 64 small rows per chunk: 10 full large chunks use 60
  // small rows, the 11th gets 4 rows and abandons 2.
  Int4Storage storage(3072, 512, 48);
  std::vector<FeatureChunk<int4_template_type>*> large_chunks;
  std::vector<std::uint32_t> rows_in_chunk;
  FeatureChunk<int4_template_type>* first_small = nullptr;
  for (int i = 0; i < 65; ++i) {
    auto [row, chunk] = storage.allocate();
    if (i == 0) first_small = chunk->small_feature_chunk;
    // Row 0 marks a newly opened large chunk.
    if (row == 0) {
      large_chunks.push_back(chunk.get());
      rows_in_chunk.push_back(0);
    }
    ++rows_in_chunk.back();
    if (i < 64) {
      EXPECT_EQ(chunk->small_feature_chunk, first_small) << i;
    }
    if (i == 64) {
      EXPECT_NE(chunk->small_feature_chunk, first_small);
      EXPECT_EQ(chunk->small_feature_offset, 0u);
    }
    if (i == 60) {
      EXPECT_EQ(chunk->small_feature_offset, 60u);
    }
  }
  ASSERT_EQ(rows_in_chunk.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rows_in_chunk[i], 6u);
  EXPECT_EQ(rows_in_chunk[10], 4u);
  EXPECT_EQ(rows_in_chunk[11], 1u);
}

TEST(FeatureStorageTest, MethodWithoutSmallFeaturesNeverOpensSmallChunk) {
  // A small size of 0 means no small chunk is ever opened.
  FloatStorage storage(384, 128, 0);  // 3 rows per chunk
  for (int i = 0; i < 7; ++i) {
    auto [row, chunk] = storage.allocate();
    EXPECT_EQ(row, std::uint32_t(i % 3));
    EXPECT_EQ(chunk->small_feature_chunk, nullptr);
  }
  EXPECT_EQ(storage.smallFeatureChunk(), nullptr);
  // 7 rows = 3 + 3 + 1, so the third chunk holds one row.
  EXPECT_EQ(storage.smallFeatureCount(), 7u);
  EXPECT_EQ(storage.largeFeatureCount(), 1u);
  // 128 floats of 4 bytes each give 512 bytes.
  EXPECT_EQ(storage.largeRowBytes(), 512u);
}

TEST(FeatureStorageTest, ChunksOutliveTheStorage) {
  FeatureChunkPtr<float32_template_type> kept;
  std::uint32_t row = 0;
  {
    FloatStorage storage(2048, 1024, 32);
    storage.allocate();
    auto r = storage.allocate();
    row = r.first;
    kept = r.second;
    float* large = reinterpret_cast<float*>(kept->rowData(row, 1024));
    for (int i = 0; i < 1024; ++i) large[i] = float(i);
    float* small = reinterpret_cast<float*>(
        kept->small_feature_chunk->rowData(kept->small_feature_offset + row, 32));
    for (int i = 0; i < 32; ++i) small[i] = -float(i);
    // Dropping the second pointer leaves kept as the only holder outside the storage.
    r.second.reset();
  }
  // With the storage gone, kept is the last reference, yet the written rows stay readable.
  ASSERT_EQ(kept->ref_count.load(), 1);
  EXPECT_EQ(kept->small_feature_chunk->ref_count.load(), 1);  // held by the large chunk only
  const float* large = reinterpret_cast<const float*>(kept->rowData(row, 1024));
  EXPECT_EQ(large[1023], 1023.0f);
  const float* small = reinterpret_cast<const float*>(
      kept->small_feature_chunk->rowData(kept->small_feature_offset + row, 32));
  EXPECT_EQ(small[31], -31.0f);
}

TEST(FeatureStorageTest, ChunkPtrAssignmentCountsReferences) {
  using Chunk = FeatureChunk<int4_template_type>;
  using Ptr = FeatureChunkPtr<int4_template_type>;
  // adopt takes over the fresh chunk's single reference without adding one.
  Ptr a = Ptr::adopt(Chunk::open(64));
  EXPECT_EQ(a->ref_count.load(), 1);
  Ptr b(a);
  EXPECT_EQ(a->ref_count.load(), 2);
  b = a;  // same chunk: nothing changes
  EXPECT_EQ(a->ref_count.load(), 2);
  Ptr c = Ptr::adopt(Chunk::open(64));
  b = c;
  EXPECT_EQ(a->ref_count.load(), 1);
  EXPECT_EQ(c->ref_count.load(), 2);
  // The move leaves a empty and keeps its count at 1, while b's earlier hold on c is released.
  b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b->ref_count.load(), 1);
  EXPECT_EQ(c->ref_count.load(), 1);
}

TEST(FeatureStorageTest, ConcurrentAllocationsNeverShareARow) {
  // 2048/512 = 4 large rows and 2048/32 = 64 small rows.
  Int4Storage storage(2048, 512, 32);  // 4 large rows, 64 small rows per chunk
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::vector<std::pair<std::uint32_t, FeatureChunkPtr<int4_template_type>>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = storage.allocate();
        // write the row like a template maker would
        std::memset(r.second->rowData(r.first, 512), t, 256);
        got[t].push_back(std::move(r));
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::pair<const void*, std::uint32_t>> large_rows, small_rows;
  for (auto& v : got)
    for (auto& r : v) {
      EXPECT_TRUE(large_rows.insert({r.second.get(), r.first}).second);
      EXPECT_TRUE(small_rows.insert({r.second->small_feature_chunk, r.second->small_feature_offset + r.first}).second);
      // The small row must end within the chunk; the last index, 63, gives (63 + 1) * 32 = 2048.
      EXPECT_LT((r.second->small_feature_offset + r.first + 1) * 32, 2048u + 1);
    }
  EXPECT_EQ(large_rows.size(), std::size_t(kThreads * kPerThread));
}
