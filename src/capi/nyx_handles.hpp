#pragma once
// Conversions between the opaque C handles and the library's objects, shared
// by the NYX C functions.

#include <stdexcept>
#include <string>

#include "data/context.hpp"
#include "lumivex/nyx_context.h"

namespace nyx {
namespace capi {

using nyx::data::context::v2::Context;

inline Context* contextOf(HContext handle) noexcept { return reinterpret_cast<Context*>(handle); }
inline HContext handleOf(Context* ctx) noexcept { return reinterpret_cast<HContext>(ctx); }
inline HContext handleOf(Context& ctx) noexcept { return reinterpret_cast<HContext>(&ctx); }

// A key or path argument as a string; null fails as the standard library's
// string construction does.
inline std::string textArg(const char* text) {
  if (text == nullptr) throw std::logic_error("basic_string::_M_construct null not valid");
  return std::string(text);
}

}  // namespace capi
}  // namespace nyx
