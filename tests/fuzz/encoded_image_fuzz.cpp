// Encoded images through the C interface: decode, orientation, request
// Context, release.
#include <cstddef>
#include <cstdint>

#include "capi/nyx_handles.hpp"
#include "lumivex/nyx_context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0x7fffffff) return 0;
  ErrorHandler* eh = nullptr;
  HContext ctx = NYXContext_createFromEncodedImage(data, static_cast<std::int32_t>(size), &eh);
  NYXException_deleteException(eh);
  // Released as NYXContext_destroy does, without linking the whole Context
  // interface (and the index types it knows).
  if (ctx != nullptr) delete nyx::capi::takeBack(ctx);
  return 0;
}
