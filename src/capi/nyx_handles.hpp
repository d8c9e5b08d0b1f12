#pragma once
// Conversions between the opaque C handles and the library's objects, shared
// by the NYX C functions.

#include <stdexcept>
#include <string>

#include "data/context.hpp"
#include "lumivex/nyx_context.h"
#include "utils/error.hpp"

namespace nyx {
namespace capi {

using nyx::data::context::v2::Context;

// The Context of a handle; a null handle fails with 0x7c3e91a5.
inline Context* contextOf(HContext handle) {
  if (handle == nullptr)
    throw utils::rassert::Error(0x7c3e91a5u, "Assertion 'handle' failed, error code: 0x7c3e91a5.");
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

// A key or path argument as a string; null fails as the standard library's
// string construction does.
inline std::string textArg(const char* text) {
  if (text == nullptr) throw std::logic_error("basic_string::_M_construct null not valid");
  return std::string(text);
}

}  // namespace capi
}  // namespace nyx
