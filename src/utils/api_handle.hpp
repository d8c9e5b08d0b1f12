#pragma once
// Turning a handle an application passes into the object it names. Every
// export of the object interface resolves each handle argument through
// apiHandleObject before it reads or writes anything, and checks each
// required pointer through apiRequire:
//
//   NULL                           -> 0x1c9e5a27
//     "Assertion '<argument>' failed (NULL <Kind> handle), error code: 0x1c9e5a27."
//   not a live object of this library (never made, released, foreign)
//                                  -> 0x6a4f0d39
//     "Assertion 'apiObject::isLive(<argument>)' failed (not a live object of this library), error code: 0x6a4f0d39."
//   a live object of another kind  -> 0x3b81c6e5
//     "Assertion 'kind(<argument>) == <Kind>' failed (a live handle of another kind), error code: 0x3b81c6e5."
//   a NULL required pointer (an output argument, an input array with a
//   positive count)                -> 0x58d2f7a4
//     "Assertion '<argument>' failed (a required pointer is NULL), error code: 0x58d2f7a4."
//
// The address is never dereferenced before the registry of live objects
// (utils/api_object.hpp) has vouched for it. A call on a handle this thread
// has just resolved costs a thread-local compare: the last few resolutions are
// remembered with the release count they were made at, and stay good while no
// apiObject has been released since.

#include <cstdint>
#include <typeinfo>

#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

constexpr std::uint32_t kHandleNullCode = 0x1c9e5a27;
constexpr std::uint32_t kHandleNotLiveCode = 0x6a4f0d39;
constexpr std::uint32_t kHandleWrongKindCode = 0x3b81c6e5;
constexpr std::uint32_t kNullArgumentCode = 0x58d2f7a4;

[[noreturn]] void throwNullHandle(const char* argument, const char* kind);
[[noreturn]] void throwDeadHandle(const char* argument);
[[noreturn]] void throwWrongKindHandle(const char* argument, const char* kind);
[[noreturn]] void throwNullArgument(const char* argument);

namespace handle_detail {

struct Resolution {
  const void* address = nullptr;
  const std::type_info* type = nullptr;
  void* object = nullptr;
  std::uint64_t release_count = 0;
};

constexpr int kRemembered = 4;

struct ResolutionCache {
  Resolution entries[kRemembered];
  unsigned next = 0;
};

ResolutionCache& threadCache() noexcept;

}  // namespace handle_detail

// The object of kind T that `handle` names, or the handle error above.
// `argument` is the parameter's name, `kind` the kind's name in messages
// ("Recognizer", "RawSample", ...).
template <class T>
T& apiHandleObject(const void* handle, const char* argument, const char* kind) {
  if (handle == nullptr) throwNullHandle(argument, kind);
  handle_detail::ResolutionCache& cache = handle_detail::threadCache();
  const std::uint64_t released = apiObject::releaseCount();
  for (const handle_detail::Resolution& r : cache.entries) {
    if (r.address == handle && r.type == &typeid(T) && r.release_count == released)
      return *static_cast<T*>(r.object);
  }
  std::uint64_t count_at_check = 0;
  if (!apiObject::isLive(handle, &count_at_check)) throwDeadHandle(argument);
  // Live, so the address is an apiObject: the cast reads its dynamic type.
  T* object = dynamic_cast<T*>(static_cast<apiObject*>(const_cast<void*>(handle)));
  if (object == nullptr) throwWrongKindHandle(argument, kind);
  handle_detail::Resolution& slot = cache.entries[cache.next++ % handle_detail::kRemembered];
  slot = {handle, &typeid(T), object, count_at_check};
  return *object;
}

// As apiHandleObject for exports with no way to report: null when the handle
// is NULL, not live or of another kind.
template <class T>
T* apiHandleObjectOrNull(const void* handle) noexcept {
  if (handle == nullptr) return nullptr;
  try {
    return &apiHandleObject<T>(handle, "handle", "object");
  } catch (...) {
    return nullptr;
  }
}

// A required pointer argument: NULL fails with 0x58d2f7a4 naming it.
inline void apiRequire(const void* pointer, const char* argument) {
  if (pointer == nullptr) throwNullArgument(argument);
}

}  // namespace lumivex
}  // namespace zorb
