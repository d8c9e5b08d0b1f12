#pragma once
// Conversions between the opaque C handles and the library's objects, shared
// by the NYX C functions.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "data/context.hpp"
#include "lumivex/nyx_context.h"
#include "utils/error.hpp"
#include "utils/live_addresses.hpp"

namespace nyx {
namespace capi {

using nyx::data::context::v2::Context;

// Codes of the handle checks, shared with the object interface's handle
// checks (utils/api_handle.hpp): a handle that is no object of the library
// alive now, and an object of another kind.
constexpr std::uint32_t kHandleNotLive = 0x6a4f0d39;
constexpr std::uint32_t kHandleWrongKind = 0x3b81c6e5;

// Throws 0x3b81c6e5: "Assertion 'kind(handle) == Context' failed (not a
// Context), error code: 0x3b81c6e5."
[[noreturn]] void throwNotAContext();

// The Context of a handle, recognised by its kind tag before anything else of
// it is read: a null handle fails with 0x7c3e91a5, a handle that carries no
// tag (a block, an exception, an object of the object interface, a destroyed
// Context) with 0x3b81c6e5.
inline Context* contextOf(HContext handle) {
  if (handle == nullptr)
    throw utils::rassert::Error(0x7c3e91a5u, "Assertion 'handle' failed, error code: 0x7c3e91a5.");
  if (!Context::carriesKindTag(handle)) throwNotAContext();
  return reinterpret_cast<Context*>(handle);
}
inline HContext handleOf(Context* ctx) noexcept { return reinterpret_cast<HContext>(ctx); }
inline HContext handleOf(Context& ctx) noexcept { return reinterpret_cast<HContext>(&ctx); }

// Handles the application owns: the root Contexts the creating functions
// hand out. handOver records a new root and returns its handle; takeBack
// forgets a recorded root and gives it back for release, or fails with
// 0x6d2f8a13 for any other handle (a child of a tree, a handle already
// destroyed), which then stays as it is.
HContext handOver(Context* root);
Context* takeBack(HContext handle);

// The exception handles (ErrorHandler records) and block cells made by the
// library and not released yet; the functions that take them look them up
// before reading them.
utils::LiveAddresses& liveExceptions();
utils::LiveAddresses& liveCells();

// The kind of the live object at `address` as far as the registries know it
// ("Context" for a root Context the application owns, "ProcessingBlock",
// "ProcessingBlockCell", "ErrorHandler", "apiObject"), or null. The address
// is compared, never dereferenced.
const char* registeredKindOf(const void* address) noexcept;

// A key or path argument as a string; null fails as the standard library's
// string construction does.
inline std::string textArg(const char* text) {
  if (text == nullptr) throw std::logic_error("basic_string::_M_construct null not valid");
  return std::string(text);
}

}  // namespace capi
}  // namespace nyx
