// The object-interface functions every family shares: the exception object's
// readers, the one release function and the version.
#include "capi/api_export.hpp"
#include "lumivex/api_object.h"

using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::ExceptionSlot;

namespace {

constexpr std::uint32_t kGetVersion = 0x790d5848;
// What get_version reports (the wrapping suffix carries the three-part form).
constexpr char kVersionText[] = "3.26.00";

// The exception a handle names, or null for NULL, a released or foreign
// address, or an object of another kind.
const apiException* exceptionOf(HApiException handle) noexcept {
  return zorb::lumivex::apiHandleObjectOrNull<apiException>(handle);
}

}  // namespace

extern "C" {

uint32_t LUMIVEX_OBJ(apiException_code)(HApiException exception) {
  const apiException* e = exceptionOf(exception);
  return e != nullptr ? e->code : 0u;
}

const char* LUMIVEX_OBJ(apiException_what)(HApiException exception) {
  const apiException* e = exceptionOf(exception);
  return e != nullptr ? e->message.c_str() : "";
}

void LUMIVEX_OBJ(apiObject_destructor)(void* object) {
  // NULL, a released object or any other address: nothing to do. Of two
  // releases of one object, one destroys it.
  if (object == nullptr || !apiObject::takeForRelease(object)) return;
  delete static_cast<apiObject*>(object);
}

void LUMIVEX_OBJ(get_version)(void* stream, lumivex_write_func write_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  zorb::lumivex::apiWrap<void>(exception.get(), kGetVersion, [&] {
    NYX_ASSERT(stream, 0xd3d44e52);
    NYX_ASSERT(write_func, 0x419bd3eb);
    write_func(stream, kVersionText, sizeof kVersionText - 1);
  });
}

}  // extern "C"
