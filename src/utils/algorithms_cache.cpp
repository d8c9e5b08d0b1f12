/*
 * Holds the process-wide keep flag and a mutex-guarded list of cache cleanups, one per owner.
 * Registration appends under the lock. Release clears the flag and copies the list under the lock,
 * then runs the copied cleanups after the lock is dropped.
 */
#include "utils/algorithms_cache.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace nyx {
namespace utils {

namespace {

struct CleanupEntry {
  const void* owner;
  std::function<void()> cleanup;
};

struct Registry {
  std::mutex mutex;
  std::vector<CleanupEntry> entries;
};

std::atomic<bool> g_keep_flag{false};

// Never destroyed: caches may still register or be released while other
// static objects are torn down at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void keepAlgorithmsCache() { g_keep_flag.store(true, std::memory_order_release); }

bool isAlgorithmsCacheKept() { return g_keep_flag.load(std::memory_order_acquire); }

void releaseAlgorithmsCache() {
  std::vector<CleanupEntry> entries;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    g_keep_flag.store(false, std::memory_order_release);
    // The copy lets cleanups run without the registry mutex, so a cleanup that registers again
    // cannot deadlock on this non-recursive mutex.
    entries = r.entries;
  }
  for (const auto& e : entries) e.cleanup();
}

void registerCacheCleanup(const void* owner, std::function<void()> cleanup) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Linear scan: a second registration for the same owner is dropped, and the first cleanup stays.
  for (const auto& e : r.entries)
    if (e.owner == owner) return;
  r.entries.push_back({owner, std::move(cleanup)});
}

}  // namespace utils
}  // namespace nyx
