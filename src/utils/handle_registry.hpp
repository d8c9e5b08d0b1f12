#pragma once
// The live objects behind the handles of the object interface that are not
// apiObjects: dynamic template indexes, context templates and the error
// streams handed to video-worker callbacks. Each such
// object enters the registry when it is made and leaves it when it is
// destroyed (its constructors and its destructor call enterHandle and
// leaveHandle), so an export can check a handle before it reads or writes
// anything, with the codes and messages of utils/api_handle.hpp:
//
//   NULL                                    -> 0x1c9e5a27
//     "Assertion '<argument>' failed (NULL <Kind> handle), error code: 0x1c9e5a27."
//   not a live object of this library       -> 0x6a4f0d39
//     "Assertion 'apiObject::isLive(<argument>)' failed (not a live object of this library), error code: 0x6a4f0d39."
//   a live object of another kind (the other kind of this registry, or an
//   apiObject)                              -> 0x3b81c6e5
//     "Assertion 'kind(<argument>) == <Kind>' failed (a live handle of another kind), error code: 0x3b81c6e5."
//
// Addresses are compared, never dereferenced, before the registry has vouched
// for them. The registry is split in shards by address, so objects made and
// destroyed on several threads seldom wait for one another.

#include <cstdint>

namespace zorb {
namespace lumivex {

enum class HandleKind : std::uint8_t {
  DynamicTemplateIndex = 1,  // nyx::modules::ResizableTemplateIndex (the wrapper the service makes)
  ContextTemplate = 2,       // nyx::data::Template
  ErrorStream = 3,           // zorb::stl_wraps::WrapOStreamImpl, alive during one callback call
};

// The kind's name in messages: "DynamicTemplateIndex", "ContextTemplate",
// "ErrorStream".
const char* handleKindName(HandleKind kind) noexcept;

// Records a new object at `address`; called last in each constructor, so an
// object whose construction fails is never recorded. If the registry cannot
// grow (no memory), the object stays unrecorded and its handle is refused.
void enterHandle(const void* address, HandleKind kind) noexcept;
// Forgets the object at `address`; called by its destructor.
void leaveHandle(const void* address) noexcept;

// Takes the live object of `kind` at `address` out of the registry, under
// its lock, before it is destroyed: of several threads releasing one handle,
// exactly one gets true and destroys the object; the others do nothing.
bool takeHandle(const void* address, HandleKind kind) noexcept;

// Whether `address` is a live object of `kind`.
bool isLiveHandle(const void* address, HandleKind kind) noexcept;

// `handle` itself when it is a live object of `kind`; otherwise the handle
// error above, naming `argument`.
void* registeredHandle(const void* handle, HandleKind kind, const char* argument);

template <class T>
T& registeredHandleObject(const void* handle, HandleKind kind, const char* argument) {
  return *static_cast<T*>(registeredHandle(handle, kind, argument));
}

}  // namespace lumivex
}  // namespace zorb
