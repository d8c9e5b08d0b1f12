// Exception handles and the release functions of library strings and key
// lists.
#include <cstdlib>

#include "capi/nyx_handles.hpp"
#include "capi/nyx_wrap.hpp"
#include "lumivex/nyx_context.h"

namespace {
constexpr std::uint32_t kDeleteStringWrap = 0x6470a78f;

// Only handles the library made and has not freed are read or freed: any
// other address (a Context, a block, a handle deleted already) is treated as
// a null handle.
bool isLiveException(const ErrorHandler* handle) {
  return handle != nullptr && nyx::capi::liveExceptions().contains(handle) && handle->error;
}

}  // namespace

extern "C" {

const char* NYXException_getMessage(const ErrorHandler* handle) {
  if (!isLiveException(handle)) return nullptr;
  return handle->error->what();
}

uint32_t NYXException_getErrorCode(const ErrorHandler* handle) {
  if (!isLiveException(handle)) return 0;
  return handle->error->code;
}

void NYXException_deleteException(ErrorHandler* handle) { nyx::capi::discardException(handle); }

void nyxFreeStr(char* str) { delete[] str; }

void NYXContext_deleteString(char* str, ErrorHandler** eh) {
  nyx::capi::nyxRelease(eh, kDeleteStringWrap, [&] { delete[] str; });
}

void NYXContext_freePtr(void* ptr) { std::free(ptr); }

}  // extern "C"
