/*
 * Checks the float tensor's storage and the pool that recycles its blocks. A Tensor keeps its
 * values in a shared AlignedFloats block whose start is 32-byte aligned, with channels varying
 * fastest. allocateAlignedFloats first refuses zero or overflowing sizes. It then keeps the
 * tensor's block, takes one from a BufferPool, or makes a new one of exact size.
 * BufferPool::getBuffer hands out a block from its list: it reuses a free block that fits,
 * replaces a free one that is too small, or appends a new one.
 */
#include "cnn/tensor.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "cnn/buffer_pool.hpp"
#include "utils/error.hpp"

using nyx::cnn::AlignedFloats;
using nyx::cnn::BufferPool;
using nyx::cnn::Size;
using nyx::cnn::Tensor;
using nyx::cnn::allocateAlignedFloats;
using nyx::utils::rassert::Error;

TEST(TensorTest, StorageIsAlignedAndChannelsInnermost) {
  // Size takes channels, rows, cols, the order the zero-count checks report them in. So this is 3
  // channels of 2 x 4, needing 24 floats.
  Tensor t(Size(3, 2, 4));
  ASSERT_NE(t.data(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % 32, 0u);
  EXPECT_EQ(t.storage()->capacity(), 24u);
  t.at(1, 2, 1) = 7.0f;
  // at(row, col, channel) lands at (row * cols + col) * channels + channel, here (1 * 4 + 2) * 3 +
  // 1 = 19.
  EXPECT_EQ(t.data()[(1 * 4 + 2) * 3 + 1], 7.0f);
  // Capacities that are not multiples of eight floats must still start on a 32-byte boundary.
  for (std::uint64_t cap : {1u, 3u, 5u, 17u}) {
    auto block = AlignedFloats::create(cap);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->data()) % 32, 0u);
  }
}

TEST(TensorTest, CopyIsDeepAndExact) {
  Tensor a;
  allocateAlignedFloats(a, Size(1, 1, 2), nullptr);
  a.setStorage(AlignedFloats::create(10));  // larger than needed
  a.data()[0] = 1.0f;
  a.data()[1] = 2.0f;
  // The copy gets a fresh block sized to the element count, 1 * 1 * 2 = 2, not the source's spare
  // capacity of 10.
  Tensor b(a);
  EXPECT_NE(b.data(), a.data());
  EXPECT_EQ(b.storage()->capacity(), 2u);
  EXPECT_EQ(b.size(), a.size());
  EXPECT_EQ(b.data()[1], 2.0f);
  Tensor empty;
  // Copying an empty tensor yields another empty tensor with a default Size rather than an error.
  Tensor c(empty);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.size(), Size());
}

TEST(TensorTest, ZeroCountsAreRefusedInOrder) {
  struct Case {
    Size size;
    const char* message;
  } cases[] = {
      {Size(0, 0, 0), "Assertion 'size.channels > 0' failed, error code: 0x00000000."},
      {Size(1, 0, 0), "Assertion 'size.rows > 0' failed, error code: 0x00000000."},
      {Size(1, 1, 0), "Assertion 'size.cols > 0' failed, error code: 0x00000000."},
  };
  // Channels are checked before rows and rows before cols, so only the first zero is named. Every
  // refusal carries code 0 and leaves the tensor without storage.
  for (const auto& c : cases) {
    Tensor t;
    try {
      allocateAlignedFloats(t, c.size, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.code, 0u);
    }
    EXPECT_TRUE(t.empty());
  }
}

TEST(TensorTest, OverflowingSizeIsRefused) {
  Tensor t;
  // Each count is modest, but 2^31 cubed is 2^93 elements, more than a 64-bit count holds, so the
  // size is refused and nothing is allocated.
  const std::uint64_t big = std::uint64_t(1) << 31;
  EXPECT_THROW(allocateAlignedFloats(t, Size(big, big, big), nullptr), Error);
  EXPECT_TRUE(t.empty());
}

TEST(TensorTest, AllocateWithoutPoolKeepsLargerStorage) {
  Tensor t(Size(4, 4, 4));
  const float* before = t.data();
  // With no pool, any block at least as large as the new element count is kept: 16 floats fit in
  // the existing 64, so the pointer is unchanged.
  allocateAlignedFloats(t, Size(4, 2, 2), nullptr);
  EXPECT_EQ(t.data(), before);
  EXPECT_EQ(t.size(), Size(4, 2, 2));
  allocateAlignedFloats(t, Size(4, 8, 8), nullptr);  // too small: a new block of exactly 256
  EXPECT_EQ(t.storage()->capacity(), 256u);
}

TEST(TensorTest, AllocateWithPoolKeepsOnlyExactCapacity) {
  BufferPool pool;
  Tensor t(Size(4, 4, 4));
  const float* before = t.data();
  allocateAlignedFloats(t, Size(4, 4, 4), &pool);  // exactly 64: kept
  EXPECT_EQ(t.data(), before);
  EXPECT_TRUE(pool.buffers.empty());
  allocateAlignedFloats(t, Size(4, 2, 2), &pool);  // larger: swapped for a pool block
  // The empty pool had nothing to offer, so it gains one block of exactly 4 * 2 * 2 = 16 floats,
  // owned by both the pool and the tensor.
  ASSERT_EQ(pool.buffers.size(), 1u);
  EXPECT_EQ(t.storage(), pool.buffers[0]);
  EXPECT_EQ(t.storage()->capacity(), 16u);
}

TEST(BufferPoolTest, PicksSmallestFittingFreeBufferThenReplacesLargestTooSmall) {
  BufferPool pool;
  pool.buffers = {AlignedFloats::create(100), AlignedFloats::create(50), AlignedFloats::create(100)};
  const AlignedFloats* first = pool.buffers[0].get();
  {
    // Of the free blocks 100, 50 and 100, the 50 is too small and the two 100s tie, so the earlier
    // one is handed out. While b lives, the pool and b both own it.
    auto b = BufferPool::getBuffer(pool, 60);
    EXPECT_EQ(b.get(), first);
    EXPECT_EQ(pool.buffers[0].use_count(), 2);
  }
  // No block holds 200, so the largest too-small free block, the first 100, is swapped for a new
  // 200 at index 0, and the pool keeps three entries.
  auto b = BufferPool::getBuffer(pool, 200);
  ASSERT_EQ(pool.buffers.size(), 3u);
  EXPECT_EQ(b, pool.buffers[0]);  // replaced in place
  EXPECT_EQ(b->capacity(), 200u);
  EXPECT_EQ(pool.buffers[1]->capacity(), 50u);
  EXPECT_EQ(pool.buffers[2]->capacity(), 100u);
}

TEST(BufferPoolTest, TiesGoToTheEarliestAndBusyBuffersAreSkipped) {
  BufferPool pool;
  pool.buffers = {AlignedFloats::create(10), AlignedFloats::create(80), AlignedFloats::create(80)};
  auto held = pool.buffers[1];  // busy
  // The 80 at index 1 is owned by held, so the other 80 is chosen even though the 10 comes first.
  auto b = BufferPool::getBuffer(pool, 20);
  EXPECT_EQ(b, pool.buffers[2]);
  auto c = BufferPool::getBuffer(pool, 20);  // only the 10 is free: replaced by 20
  EXPECT_EQ(c, pool.buffers[0]);
  EXPECT_EQ(c->capacity(), 20u);
}

TEST(BufferPoolTest, PoolWithAllBuffersHeldGrowsByOnePerRequest) {
  BufferPool pool;
  // With every block handed out, each request appends a new block of exactly the requested size.
  auto a = BufferPool::getBuffer(pool, 8);
  auto b = BufferPool::getBuffer(pool, 8);
  auto c = BufferPool::getBuffer(pool, 4);
  EXPECT_EQ(pool.buffers.size(), 3u);
  EXPECT_NE(a, b);
  EXPECT_EQ(c->capacity(), 4u);
  a.reset();
  // Once a is reset only the pool owns index 0, so it counts as free and its 8 floats are reused
  // without growing the pool.
  auto d = BufferPool::getBuffer(pool, 8);
  EXPECT_EQ(d, pool.buffers[0]);
  EXPECT_EQ(pool.buffers.size(), 3u);
}
