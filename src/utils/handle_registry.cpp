/*
 * Tracks the live non-apiObject handles in 16 mutex-guarded hash maps from address to kind. One
 * address always falls in the same shard, so every operation on one object serializes on one
 * mutex, while different objects mostly use different ones. enterHandle, leaveHandle, takeHandle
 * and isLiveHandle catch every exception and report it as failure or do nothing. registeredHandle
 * throws the handle errors instead.
 */
#include "utils/handle_registry.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "utils/api_handle.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

namespace {

struct Shard {
  // Guards only this shard's map; no call holds two shard locks.
  std::mutex mutex;
  std::unordered_map<const void*, HandleKind> objects;
};

constexpr std::size_t kShards = 16;

// Never destroyed, so objects that outlive static destruction can still leave.
std::array<Shard, kShards>& shards() {
  // Function-local static initialization makes the first concurrent calls build one array only.
  static auto* all = new std::array<Shard, kShards>();
  return *all;
}

Shard& shardOf(const void* address) {
  // Objects are at least 8-byte aligned: the bits above those pick the shard.
  const auto bits = reinterpret_cast<std::uintptr_t>(address) >> 4;
  // The right shift drops the low address bits, and the xor folds higher bits in before taking the
  // remainder. Example: address 0x1230 gives bits 291; 291 ^ (291 >> 7) = 291 ^ 2 = 289, and 289 %
  // 16 picks shard 1.
  return shards()[(bits ^ (bits >> 7)) % kShards];
}

// The kind of the live object at `address`, or 0.
int kindAt(const void* address) {
  Shard& shard = shardOf(address);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.objects.find(address);
  // 0 can mean "absent" because every HandleKind value starts at 1.
  return found == shard.objects.end() ? 0 : static_cast<int>(found->second);
}

}  // namespace

const char* handleKindName(HandleKind kind) noexcept {
  switch (kind) {
    case HandleKind::DynamicTemplateIndex:
      return "DynamicTemplateIndex";
    case HandleKind::ContextTemplate:
      return "ContextTemplate";
    case HandleKind::ErrorStream:
      return "ErrorStream";
  }
  // Reached only for a value outside the three enumerators.
  return "handle";
}

void enterHandle(const void* address, HandleKind kind) noexcept {
  try {
    Shard& shard = shardOf(address);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // operator[] overwrites an existing entry, so entering one address twice keeps the later kind.
    // If the insert throws, the object stays unrecorded.
    shard.objects[address] = kind;
  } catch (...) {
  }
}

void leaveHandle(const void* address) noexcept {
  try {
    Shard& shard = shardOf(address);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Erasing an address that is not recorded does nothing.
    shard.objects.erase(address);
  } catch (...) {
  }
}

bool takeHandle(const void* address, HandleKind kind) noexcept {
  if (address == nullptr) return false;
  try {
    Shard& shard = shardOf(address);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.objects.find(address);
    // A handle of the wrong kind stays recorded and untouched, and the caller gets false.
    if (found == shard.objects.end() || found->second != kind) return false;
    shard.objects.erase(found);
    return true;
  } catch (...) {
    return false;
  }
}

bool isLiveHandle(const void* address, HandleKind kind) noexcept {
  try {
    // The null check comes first, so the registry is never searched for nullptr.
    return address != nullptr && kindAt(address) == static_cast<int>(kind);
  } catch (...) {
    return false;
  }
}

void* registeredHandle(const void* handle, HandleKind kind, const char* argument) {
  const char* name = handleKindName(kind);
  if (handle == nullptr) throwNullHandle(argument, name);
  const int found = kindAt(handle);
  if (found == static_cast<int>(kind)) return const_cast<void*>(handle);
  // Order of checks: null, then a match, then "recorded under another kind or a live apiObject"
  // for the wrong-kind error; anything else is reported dead.
  if (found != 0 || apiObject::isLive(handle)) throwWrongKindHandle(argument, name);
  throwDeadHandle(argument);
}

}  // namespace lumivex
}  // namespace zorb
