// Exception handles and the release functions of library strings and key
// lists.
#include <cstdlib>

#include "capi/nyx_wrap.hpp"
#include "lumivex/nyx_context.h"

namespace {
constexpr std::uint32_t kDeleteStringWrap = 0x6470a78f;
}  // namespace

extern "C" {

const char* NYXException_getMessage(const ErrorHandler* handle) {
  if (handle == nullptr || !handle->error) return nullptr;
  return handle->error->what();
}

uint32_t NYXException_getErrorCode(const ErrorHandler* handle) {
  if (handle == nullptr || !handle->error) return 0;
  return handle->error->code;
}

void NYXException_deleteException(ErrorHandler* handle) { delete handle; }

void nyxFreeStr(char* str) { delete[] str; }

void NYXContext_deleteString(char* str, ErrorHandler** eh) {
  nyx::capi::nyxRelease(eh, kDeleteStringWrap, [&] { delete[] str; });
}

void NYXContext_freePtr(void* ptr) { std::free(ptr); }

}  // extern "C"
