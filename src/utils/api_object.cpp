/*
 * Keeps one process-wide registry of the addresses of live apiObjects and a release counter, both
 * guarded by one mutex. Each constructor inserts its own address, and the destructor or
 * takeForRelease erases it and bumps the counter. With this, isLive can check a handle that
 * arrives as a number, and a count saved from isLive can later be compared with releaseCount.
 */
#include "utils/api_object.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace zorb {
namespace lumivex {

namespace {

// The addresses of the live apiObjects. Never destroyed, so objects that
// outlive static destruction can still leave it.
struct LiveObjects {
  std::mutex mutex;
  std::unordered_set<const void*> addresses;
  std::atomic<std::uint64_t> released{0};
};

LiveObjects& liveObjects() {
  // The registry is allocated once and never deleted, so no exit-time destructor runs. C++
  // initializes the function-local static exactly once, even when the first calls come from
  // several threads.
  static LiveObjects* objects = new LiveObjects;
  return *objects;
}

void enter(const void* address) {
  LiveObjects& live = liveObjects();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.addresses.insert(address);
}

}  // namespace

apiObject::apiObject() { enter(this); }

apiObject::apiObject(const apiObject&) { enter(this); }

apiObject::~apiObject() {
  // Locking can throw std::system_error and a destructor must not throw, so failures are
  // swallowed. The counter grows here even when takeForRelease already removed the address and the
  // erase finds nothing.
  try {
    LiveObjects& live = liveObjects();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.released.fetch_add(1, std::memory_order_release);
    live.addresses.erase(this);
  } catch (...) {
  }
}

std::uint64_t apiObject::releaseCount() noexcept {
  return liveObjects().released.load(std::memory_order_acquire);
}

bool apiObject::isLive(const void* address, std::uint64_t* release_count) noexcept {
  try {
    LiveObjects& live = liveObjects();
    std::lock_guard<std::mutex> lock(live.mutex);
    *release_count = live.released.load(std::memory_order_relaxed);
    return live.addresses.count(address) != 0;
  } catch (...) {
    *release_count = 0;
    return false;
  }
}

bool apiObject::takeForRelease(const void* address) noexcept {
  try {
    LiveObjects& live = liveObjects();
    std::lock_guard<std::mutex> lock(live.mutex);
    // An erase that removes nothing means the address was never registered or was already taken,
    // so only the first releaser gets true.
    if (live.addresses.erase(address) == 0) return false;
    // Resolutions remembered before this point no longer hold.
    live.released.fetch_add(1, std::memory_order_release);
    return true;
  } catch (...) {
    return false;
  }
}

bool apiObject::isLive(const void* address) noexcept {
  try {
    LiveObjects& live = liveObjects();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.addresses.count(address) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace lumivex
}  // namespace zorb
