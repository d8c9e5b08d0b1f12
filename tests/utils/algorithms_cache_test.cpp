#include "utils/algorithms_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/cpu_features.hpp"

namespace cache = nyx::utils;

namespace {

// A model cache that follows the contract of the algorithms-cache policy.
class ModelCache {
 public:
  std::shared_ptr<int> acquire(int key) {
    // Registered while holding the cache's own mutex, as the caches do: the
    // registry must not take a cache mutex while holding its own.
    std::lock_guard<std::mutex> lock(_m);
    cache::registerCacheCleanup(this, [this] { releaseUnused(); });
    Entry& e = _entries[key];
    if (!e.model) {
      e.model = std::make_shared<int>(key);
      ++_loads;
    }
    ++e.uses;
    return e.model;
  }

  void release(int key) {
    std::lock_guard<std::mutex> lock(_m);
    Entry& e = _entries.at(key);
    if (--e.uses == 0 && !cache::isAlgorithmsCacheKept()) e.model.reset();
  }

  void releaseUnused() {
    std::lock_guard<std::mutex> lock(_m);
    for (auto& kv : _entries)
      if (kv.second.uses == 0) kv.second.model.reset();
  }

  bool loaded(int key) {
    std::lock_guard<std::mutex> lock(_m);
    auto it = _entries.find(key);
    return it != _entries.end() && it->second.model != nullptr;
  }

  int loads() {
    std::lock_guard<std::mutex> lock(_m);
    return _loads;
  }

  int uses(int key) {
    std::lock_guard<std::mutex> lock(_m);
    return _entries[key].uses;
  }

 private:
  struct Entry {
    std::shared_ptr<int> model;
    int uses = 0;
  };
  std::mutex _m;
  std::map<int, Entry> _entries;
  int _loads = 0;
};

// Registry entries last for the process, so caches do too.
ModelCache& newCache() { return *new ModelCache(); }

}  // namespace

TEST(AlgorithmsCacheTest, WithoutKeepFlagUnusedModelsAreFreedAtOnce) {
  cache::releaseAlgorithmsCache();
  ModelCache& c = newCache();
  c.acquire(1);
  c.release(1);
  EXPECT_FALSE(c.loaded(1));
  c.acquire(1);
  EXPECT_EQ(c.loads(), 2);
  c.release(1);
}

TEST(AlgorithmsCacheTest, KeepFlagKeepsModelsUntilRelease) {
  ModelCache& c = newCache();
  cache::keepAlgorithmsCache();
  cache::keepAlgorithmsCache();  // harmless twice
  EXPECT_TRUE(cache::isAlgorithmsCacheKept());
  for (int i = 0; i < 3; ++i) {
    c.acquire(1);
    c.release(1);
  }
  EXPECT_EQ(c.loads(), 1);
  EXPECT_TRUE(c.loaded(1));

  auto held = c.acquire(2);  // a live component keeps model 2
  cache::releaseAlgorithmsCache();
  EXPECT_FALSE(cache::isAlgorithmsCacheKept());
  EXPECT_FALSE(c.loaded(1));
  EXPECT_TRUE(c.loaded(2));
  EXPECT_EQ(*held, 2);

  cache::releaseAlgorithmsCache();  // the second release finds nothing more to free
  EXPECT_TRUE(c.loaded(2));
  c.release(2);  // flag off now: freed at once
  EXPECT_FALSE(c.loaded(2));
}

TEST(AlgorithmsCacheTest, OneEntryPerOwnerInRegistrationOrder) {
  static int owner_a, owner_b;
  static std::vector<int>* calls = new std::vector<int>();
  static std::mutex* calls_m = new std::mutex();
  auto record = [](int v) {
    return [v] {
      std::lock_guard<std::mutex> lock(*calls_m);
      calls->push_back(v);
    };
  };
  {
    std::lock_guard<std::mutex> lock(*calls_m);
    calls->clear();  // the test may run more than once in a program
  }
  cache::registerCacheCleanup(&owner_a, record(1));
  cache::registerCacheCleanup(&owner_b, record(2));
  cache::registerCacheCleanup(&owner_a, record(3));  // ignored: owner_a is registered
  cache::releaseAlgorithmsCache();
  std::lock_guard<std::mutex> lock(*calls_m);
  EXPECT_EQ(*calls, (std::vector<int>{1, 2}));
}

TEST(AlgorithmsCacheTest, FailingCleanupStopsTheReleaseAndFreesTheRegistry) {
  static int owner_throw, owner_after, owner_late;
  static std::atomic<int>* after_calls = new std::atomic<int>(0);
  static std::atomic<bool>* armed = new std::atomic<bool>(true);
  after_calls->store(0);
  armed->store(true);
  cache::registerCacheCleanup(&owner_throw, [] {
    if (armed->load()) throw std::runtime_error("cleanup failed");
  });
  cache::registerCacheCleanup(&owner_after, [] { ++*after_calls; });
  cache::keepAlgorithmsCache();
  EXPECT_THROW(cache::releaseAlgorithmsCache(), std::runtime_error);
  EXPECT_FALSE(cache::isAlgorithmsCacheKept());
  EXPECT_EQ(after_calls->load(), 0);
  // The registry is usable again: registering and releasing do not block.
  cache::registerCacheCleanup(&owner_late, [] {});
  armed->store(false);
  cache::releaseAlgorithmsCache();
  EXPECT_EQ(after_calls->load(), 1);
}

TEST(AlgorithmsCacheTest, CleanupMayRegisterAndLoad) {
  // A cleanup that itself asks a cache for a model (registration included)
  // neither deadlocks nor fails.
  static int owner;
  static ModelCache* other = nullptr;
  other = new ModelCache();  // a new one each run; the registry may outlive the test
  cache::registerCacheCleanup(&owner, [] {
    other->acquire(9);
    other->release(9);
  });
  cache::releaseAlgorithmsCache();
  EXPECT_EQ(other->loads(), 1);
  EXPECT_FALSE(other->loaded(9));
}

TEST(AlgorithmsCacheTest, ReleasesRacingWithLoads) {
  // Components load and release models while the application toggles the
  // keep flag and releases the caches; run under ThreadSanitizer this checks
  // for data races and lock-order inversions.
  ModelCache& a = newCache();
  ModelCache& b = newCache();
  constexpr int kWorkers = 3;
  constexpr int kIterations = 1500;
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kIterations; ++i) {
        ModelCache& c = (i + w) % 2 ? a : b;
        const int key = (i * 7 + w) % 4;
        auto model = c.acquire(key);
        ASSERT_EQ(*model, key);  // a model in use is never freed under its user
        c.release(key);
      }
    });
  }
  std::thread toggler([&] {
    int n = 0;
    while (!done.load()) {
      if (n++ % 2)
        cache::keepAlgorithmsCache();
      else
        cache::releaseAlgorithmsCache();
      std::this_thread::yield();
    }
  });
  for (auto& t : workers) t.join();
  done.store(true);
  toggler.join();

  cache::releaseAlgorithmsCache();
  for (int key = 0; key < 4; ++key) {
    EXPECT_EQ(a.uses(key), 0);
    EXPECT_EQ(b.uses(key), 0);
    EXPECT_FALSE(a.loaded(key));
    EXPECT_FALSE(b.loaded(key));
  }
}

TEST(CpuFeaturesTest, FixedForTheBuildTarget) {
  cache::CpuFeatures f;
  f.sse42 = true;  // overwritten
  cache::requiredCpuFeatures(f);
#if defined(__aarch64__)
  EXPECT_FALSE(f.x86_flags_known);
  EXPECT_FALSE(f.mmx || f.sse || f.sse2 || f.sse3 || f.ssse3 || f.sse41 || f.sse42);
#elif defined(__x86_64__)
  EXPECT_TRUE(f.x86_flags_known);
  EXPECT_TRUE(f.sse2);  // part of every x86-64 build
#if !defined(__SSE4_2__)
  EXPECT_FALSE(f.sse42);
#endif
#endif
}
