#include "utils/api_object.hpp"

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
};

LiveObjects& liveObjects() {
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
  try {
    LiveObjects& live = liveObjects();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.addresses.erase(this);
  } catch (...) {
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
