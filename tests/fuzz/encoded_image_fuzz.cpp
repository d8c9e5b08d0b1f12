// Encoded images through the C interface: decode, orientation, request
// Context, release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "capi/nyx_handles.hpp"
#include "lumivex/nyx_context.h"

// Images up to 16 megapixels: a decoded image, its colour conversion and the
// request's copy then stay within the 2 GB memory limit of a fuzz run, where
// the library's default limit (100 megapixels) would not under the sanitizers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LUMIVEX_MAX_IMAGE_PIXELS", "16000000", 0);
  return 0;
}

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
