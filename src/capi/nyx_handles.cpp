/*
 * Keeps the registries that decide which addresses the C functions accept. The first is a
 * mutex-guarded set of root Contexts the application owns; the others are address sets for
 * exception records and block cells. handOver enters a root before its handle is returned, and
 * takeBack removes it under the same lock, so only one takeBack of a root can succeed.
 * registeredKindOf asks the registries in a fixed order and compares addresses only, so a stale or
 * foreign address simply matches nothing.
 */
#include "capi/nyx_handles.hpp"

#include "modules/processing_block.hpp"
#include "utils/api_object.hpp"

#include <memory>
#include <mutex>
#include <unordered_set>

namespace nyx {
namespace capi {

namespace {

// Root Contexts the application owns; the mutex guards every read and write of roots.
struct OwnedHandles {
  std::mutex mutex;
  std::unordered_set<const void*> roots;
};

OwnedHandles& owned() {
  static OwnedHandles* handles = new OwnedHandles();  // outlives every static destructor
  return *handles;
}

}  // namespace

void throwNotAContext() {
  throw utils::rassert::Error(kHandleWrongKind,
                              "Assertion 'kind(handle) == Context' failed (not a Context), error code: 0x3b81c6e5.");
}

utils::LiveAddresses& liveExceptions() {
  static utils::LiveAddresses* handles = new utils::LiveAddresses;  // outlives every static destructor
  return *handles;
}

utils::LiveAddresses& liveCells() {
  static utils::LiveAddresses* handles = new utils::LiveAddresses;  // outlives every static destructor
  return *handles;
}

// Roots are checked first and under the lock. The lock is released before the other registries are
// asked, so at most one of them is consulted while it is held.
const char* registeredKindOf(const void* address) noexcept {
  if (address == nullptr) return nullptr;
  {
    OwnedHandles& h = owned();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.roots.count(address) != 0) return "Context";
  }
  if (modules::ProcessingBlock::isLive(address)) return "ProcessingBlock";
  if (liveCells().contains(address)) return "ProcessingBlockCell";
  if (liveExceptions().contains(address)) return "ErrorHandler";
  if (zorb::lumivex::apiObject::isLive(address)) return "apiObject";
  return nullptr;
}

HContext handOver(Context* root) {
  // If the insert throws, the guard deletes root, so no Context is leaked or handed out
  // unrecorded.
  std::unique_ptr<Context> guard(root);
  OwnedHandles& h = owned();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.roots.insert(root);
  }
  return handleOf(guard.release());
}

Context* takeBack(HContext handle) {
  OwnedHandles& h = owned();
  std::lock_guard<std::mutex> lock(h.mutex);
  // erase returns 0 for any address not recorded. A second takeBack of the same root, or a child
  // Context, throws here and the handle is left untouched.
  if (h.roots.erase(handle) == 0)
    throw NYX_ERROR("the handle is not a Context the application owns (a part of a tree, or destroyed already)",
                    0x6d2f8a13);
  return reinterpret_cast<Context*>(handle);
}

}  // namespace capi
}  // namespace nyx
