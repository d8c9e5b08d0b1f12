// Context templates through the object interface. Even first byte: the rest
// is read through ContextTemplate_loadTemplate from a stream that hands out
// what it holds (zeros past its end); odd first byte: the rest becomes a
// Context's "blob" (an owned copy of recorded length) and goes through
// ContextTemplate_convert. A template that loads is asked for its method name
// and size and saved.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capi/api_export.hpp"
#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "lumivex/api_object.h"
#include "lumivex/context_template.h"

namespace {

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position = 0;
};

void sourceRead(void* stream, void* data, uint64_t size) {
  auto* s = static_cast<Source*>(stream);
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, s->size - s->position));
  std::memset(data, 0, static_cast<std::size_t>(size));
  if (n) std::memcpy(data, s->data + s->position, n);
  s->position += n;
}

void sinkWrite(void* stream, const void*, uint64_t size) { *static_cast<uint64_t*>(stream) += size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  HApiException e = nullptr;
  HContextTemplate t = nullptr;
  if (data[0] % 2 == 0) {
    Source source{data + 1, size - 1};
    t = LUMIVEX_OBJ(ContextTemplate_loadTemplate)(&source, sourceRead, &e);
  } else {
    nyx::data::context::v2::Context ctx;
    ctx["blob"] = nyx::data::copyToOwnedBlob(data + 1, size - 1);
    t = LUMIVEX_OBJ(ContextTemplate_convert)(reinterpret_cast<HContext>(&ctx), &e);
  }
  LUMIVEX_OBJ(apiObject_destructor)(e);
  e = nullptr;
  if (t != nullptr) {
    uint64_t written = 0;
    LUMIVEX_OBJ(ContextTemplate_getMethodName)(t, &written, sinkWrite, &e);
    LUMIVEX_OBJ(apiObject_destructor)(e);
    e = nullptr;
    (void)LUMIVEX_OBJ(ContextTemplate_size)(t, &e);
    LUMIVEX_OBJ(apiObject_destructor)(e);
    e = nullptr;
    LUMIVEX_OBJ(ContextTemplate_save)(t, &written, sinkWrite, &e);
    LUMIVEX_OBJ(apiObject_destructor)(e);
    LUMIVEX_OBJ(ContextTemplate_destructor)(t);
  }
  return 0;
}
