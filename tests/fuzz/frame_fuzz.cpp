// Raw frames through the C interface. The first four bytes choose width
// (1..64), height (1..64), format and base angle (any values, also invalid
// ones); the rest are the pixels, used only when there are as many as the
// frame needs (the function cannot know the buffer's length).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capi/nyx_handles.hpp"
#include "lumivex/nyx_context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::int32_t width = 1 + data[0] % 64;
  const std::int32_t height = 1 + data[1] % 64;
  const std::int32_t format = static_cast<std::int8_t>(data[2]);
  const std::int32_t angle = static_cast<std::int8_t>(data[3]);
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t needed = format == 2 ? 4 * pixels : 3 * pixels;  // YUV needs half of that
  if (size - 4 < needed) return 0;
  ErrorHandler* eh = nullptr;
  HContext ctx = NYXContext_createFromFrame(data + 4, width, height, format, angle, &eh);
  NYXException_deleteException(eh);
  // Released as NYXContext_destroy does, without linking the whole Context
  // interface (and the index types it knows).
  if (ctx != nullptr) delete nyx::capi::takeBack(ctx);
  return 0;
}
