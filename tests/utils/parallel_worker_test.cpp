// Both worker pools share one behaviour; every test runs over each of them.
#include "utils/parallel_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/boost_parallel_worker.hpp"
#include "utils/error.hpp"

using nyx::utils::rassert::Error;

namespace {

// Typed fixture; items builds the n work items that one run takes, one per thread, by calling the
// factory with each index.
template <typename Pool>
class ParallelWorkerTest : public ::testing::Test {
 protected:
  using Work = typename Pool::Work;

  template <typename F>
  static std::vector<Work> items(int n, F make) {
    std::vector<Work> work;
    for (int i = 0; i < n; ++i) work.push_back(make(i));
    return work;
  }
};

using Pools = ::testing::Types<nyx::utils::parallel_worker::ParallelWorker, zorb::lumivex::util::ParallelWorker>;

// Labels the typed instances "std" and "boost" in test output.
class PoolNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same<T, nyx::utils::parallel_worker::ParallelWorker>::value ? "std" : "boost";
  }
};

TYPED_TEST_SUITE(ParallelWorkerTest, Pools, PoolNames);

// Waits until `parties` threads have arrived; false if that never happens
// (a generous bound, so a broken pool fails instead of hanging).
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : _parties(parties) {}
  // Arrivals are counted under the lock, and the last one wakes the others. The predicate also
  // covers callers who arrive after the count is reached and guards against spurious wakeups.
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lock(_m);
    if (++_arrived == _parties) _cv.notify_all();
    return _cv.wait_for(lock, std::chrono::seconds(20), [this] { return _arrived >= _parties; });
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  int _parties;
  int _arrived = 0;
};

}  // namespace

// Zero and negative thread counts fail in the constructor with the same code and message.
TYPED_TEST(ParallelWorkerTest, ConstructorRejectsNonPositiveCounts) {
  for (int count : {0, -3}) {
    try {
      TypeParam pool(count);
      ADD_FAILURE() << count;
    } catch (const Error& e) {
      EXPECT_EQ(e.code, 0x9127a5c4u);
      EXPECT_STREQ(e.what(), "Assertion '_threads_count > 0' failed, error code: 0x9127a5c4.");
    }
  }
}

// Each item blocks until all four have arrived, so this passes only if the pool runs every item at
// once on four distinct threads, none of them the caller's. Reading ran after run() requires that
// run waits for every item. Three rounds reuse the same pool.
TYPED_TEST(ParallelWorkerTest, OneItemPerThreadAllAtOnce) {
  constexpr int kThreads = 4;
  TypeParam pool(kThreads);
  for (int round = 0; round < 3; ++round) {
    Rendezvous all(kThreads);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::vector<int> ran(kThreads, 0);
    std::atomic<int> met{0};
    pool.run(TestFixture::items(kThreads, [&](int i) {
      return [&, i] {
        if (all.arriveAndWait()) ++met;  // every item runs at the same time
        ran[static_cast<size_t>(i)] += 1;
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      };
    }));
    EXPECT_EQ(met.load(), kThreads);
    EXPECT_EQ(ran, std::vector<int>(kThreads, 1));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  }
}

// A mismatched item count is refused before any item runs, and a correct run afterwards still
// works.
TYPED_TEST(ParallelWorkerTest, WrongItemCountRunsNothing) {
  TypeParam pool(3);
  std::atomic<int> ran{0};
  try {
    pool.run(TestFixture::items(2, [&](int) { return [&] { ++ran; }; }));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x999a41c8u);
    EXPECT_STREQ(e.what(), "Assertion 'work.size() == _threads_count' failed, error code: 0x999a41c8.");
  }
  EXPECT_EQ(ran.load(), 0);
  pool.run(TestFixture::items(3, [&](int) { return [&] { ++ran; }; }));
  EXPECT_EQ(ran.load(), 3);
}

// Failures from items 1 and 3 come back as one Error with code 0x8c558697. Its message lists each
// failure with its code and text, in either order, and the pool then runs normally.
TYPED_TEST(ParallelWorkerTest, FailuresAreAggregatedAndThePoolStaysUsable) {
  TypeParam pool(4);
  auto failing = TestFixture::items(4, [](int i) -> typename TestFixture::Work {
    if (i == 1) return [] { throw Error(0x11111111u, std::string("first")); };
    if (i == 3) return [] { throw Error(0u, std::string("second")); };
    return [] {};
  });
  try {
    pool.run(failing);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x8c558697u);
    // The order is the order in which the workers recorded the failures.
    const std::string a = "0: 0x11111111 'first' 1: 0x0 'second' ";
    const std::string b = "0: 0x0 'second' 1: 0x11111111 'first' ";
    const std::string head = "Error 'Exceptions (2) in 4 threads: ";
    const std::string tail = "', error code: 0x8c558697.";
    const std::string got = e.what();
    EXPECT_TRUE(got == head + a + tail || got == head + b + tail) << got;
  }
  std::atomic<int> ran{0};
  pool.run(TestFixture::items(4, [&](int) { return [&] { ++ran; }; }));
  EXPECT_EQ(ran.load(), 4);
}

// Exceptions that are not Error get wrapped: a std::exception keeps its what() text under
// 0xd27a763e, and anything else becomes 'exception ...' under 0x91f326ed.
TYPED_TEST(ParallelWorkerTest, ForeignExceptionsAreWrapped) {
  TypeParam pool(4);
  struct Case {
    std::function<void()> raise;
    const char* message;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("abc"); },
       "Error 'Exceptions (1) in 4 threads: 0: 0xd27a763e 'std::exception: 'abc'' ', error code: 0x8c558697."},
      {[] { throw 5; }, "Error 'Exceptions (1) in 4 threads: 0: 0x91f326ed 'exception ...' ', error code: 0x8c558697."},
  };
  for (const auto& c : cases) {
    auto work = TestFixture::items(4, [&](int i) -> typename TestFixture::Work {
      if (i == 2) return c.raise;
      return [] {};
    });
    try {
      pool.run(work);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // An empty item fails as the function wrapper's bad call.
  auto with_empty = TestFixture::items(4, [](int) { return typename TestFixture::Work([] {}); });
  // A default-constructed Work is empty, so calling it throws.
  with_empty[0] = typename TestFixture::Work();
  try {
    pool.run(with_empty);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Exceptions (1) in 4 threads: 0: 0xd27a763e 'std::exception: '"),
              std::string::npos)
        << e.what();
  }
}

// With one thread the item runs on the calling thread, and exceptions pass through unwrapped with
// their own type, code and message.
TYPED_TEST(ParallelWorkerTest, SingleThreadRunsOnCallerAndPassesErrorsThrough) {
  TypeParam pool(1);
  std::thread::id where;
  pool.run({[&] { where = std::this_thread::get_id(); }});
  EXPECT_EQ(where, std::this_thread::get_id());
  try {
    pool.run({[] { throw Error(0x12345678u, std::string("own")); }});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x12345678u);
    EXPECT_STREQ(e.what(), "own");
  }
  EXPECT_THROW(pool.run({[] { throw std::out_of_range("x"); }}), std::out_of_range);
  EXPECT_ANY_THROW(pool.run({typename TestFixture::Work()}));
}

// After run the pool holds no copy of the items, so the test owns the only reference to the token.
TYPED_TEST(ParallelWorkerTest, ItemsAreReleasedAfterTheRun) {
  TypeParam pool(3);
  auto token = std::make_shared<int>(0);
  pool.run(TestFixture::items(3, [&](int) { return [token] { (void)token; }; }));
  EXPECT_EQ(token.use_count(), 1);
}

TYPED_TEST(ParallelWorkerTest, ManyRunsAndIdleDestruction) {
  // Short runs back to back, then pools destroyed while idle; run under
  // ThreadSanitizer this checks the hand-out and the shutdown.
  for (int threads : {2, 3, 8}) {
    TypeParam pool(threads);
    std::vector<long> sums(static_cast<size_t>(threads), 0);
    for (int round = 1; round <= 50; ++round)
      pool.run(TestFixture::items(threads, [&](int i) { return [&, i, round] { sums[static_cast<size_t>(i)] += round; }; }));
    for (long s : sums) EXPECT_EQ(s, 50 * 51 / 2);
  }
}

// Destroying an idle std pool prints nothing to standard output.
TEST(StdParallelWorkerTest, IdleDestructionWritesNothing) {
  testing::internal::CaptureStdout();
  { nyx::utils::parallel_worker::ParallelWorker pool(4); }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
