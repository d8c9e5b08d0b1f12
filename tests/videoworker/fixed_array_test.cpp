/*
 * Tests for FixedArray: it is built from a count and an optional fill value, a negative count
 * gives size zero, and each index is checked against the bounds. It can hold types that cannot be
 * copied or moved, such as atomics, mutexes and threads. It keeps its size when moved from, and it
 * destroys the elements already built when a constructor throws.
 */
#include "videoworker/fixed_array.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "support/error_capture.hpp"

using zorb::lumivex::korrinvideoworker::FixedArray;

namespace {

// Counts live elements; the third one built refuses.
struct Fragile {
  // live counts elements built and not yet destroyed, and built counts every constructor attempt,
  // including the one that throws.
  static int live, built;
  Fragile() {
    // The throw comes before ++live, so the failed element never counts as live.
    if (++built == 3) throw std::runtime_error("no resource");
    ++live;
  }
  ~Fragile() { --live; }
};
int Fragile::live = 0;
int Fragile::built = 0;

}  // namespace

TEST(FixedArrayTest, SizesValuesAndBoundsChecks) {
  struct Case {
    std::int32_t n, expected_size;
  } cases[] = {{-3, 0}, {0, 0}, {1, 1}, {5, 5}};
  for (const Case& c : cases) {
    FixedArray<std::int32_t> a(c.n, -1);
    ASSERT_EQ(a.size(), c.expected_size) << c.n;
    for (std::int32_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], -1);
    // -1 and size() are the first indices just outside the valid range [0, size).
    for (std::int32_t bad : {-1, a.size()}) {
      EXPECT_EQ(lumivex_test::messageOf([&] { a[bad] = 0; }),
                "Assertion 'i >= 0 && i < n' failed, error code: 0x9b61637f.")
          << c.n << " " << bad;
    }
  }
  FixedArray<std::atomic<std::uint8_t>> flags(3, std::uint8_t(1));
  EXPECT_EQ(flags[2].load(), 1);
  FixedArray<std::int64_t> times(2);
  EXPECT_EQ(times[1], 0);
  // The moved-to array keeps size 2, so index 2 is one past the end and must fail with the same
  // bounds code.
  const FixedArray<std::int64_t> moved = std::move(times);
  EXPECT_EQ(moved.size(), 2);
  EXPECT_EQ(lumivex_test::codeOf([&] { (void)moved[2]; }), 0x9b61637fu);
}

TEST(FixedArrayTest, ThreadsAndLocks) {
  FixedArray<std::mutex> mutexes(2);
  FixedArray<std::shared_mutex> rw(2);
  FixedArray<std::thread> threads(2);
  int counter = 0;
  for (std::int32_t i = 0; i < threads.size(); ++i)
    threads[i] = std::thread([&] {
      std::lock_guard<std::mutex> lock(mutexes[0]);
      std::shared_lock<std::shared_mutex> shared(rw[1]);
      ++counter;
    });
  for (std::int32_t i = 0; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(counter, 2);
}

TEST(FixedArrayTest, AnElementThatCannotBeBuiltLeavesNothingBehind) {
  // The counts start afresh, so the test holds when repeated in one process.
  Fragile::live = 0;
  Fragile::built = 0;
  // With four elements, the first two are built and the third throws, so built ends at 3 and live
  // returns to 0 only if both built elements are destroyed.
  EXPECT_EQ(lumivex_test::messageOf([] { FixedArray<Fragile> a(4); }), "no resource");
  EXPECT_EQ(Fragile::built, 3);
  EXPECT_EQ(Fragile::live, 0);
}
