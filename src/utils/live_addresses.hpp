#pragma once
// A set of live object addresses under one mutex. Objects that reach a C
// interface as handles enter it when they are made and leave it when they are
// destroyed, so a handle can be looked up (by address, never dereferenced)
// before anything of it is read. Creation and destruction of such objects are
// rare; a lookup is one lock and one hash probe.

#include <mutex>
#include <unordered_set>

namespace nyx {
namespace utils {

class LiveAddresses {
 public:
  // Throws std::bad_alloc when the set cannot grow.
  void enter(const void* address) {
    std::lock_guard<std::mutex> lock(mutex);
    addresses.insert(address);
  }
  void leave(const void* address) noexcept { take(address); }
  // Removes the address; whether it was there.
  bool take(const void* address) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    return addresses.erase(address) != 0;
  }
  bool contains(const void* address) const noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    return addresses.count(address) != 0;
  }

 private:
  mutable std::mutex mutex;
  std::unordered_set<const void*> addresses;
};

}  // namespace utils
}  // namespace nyx
