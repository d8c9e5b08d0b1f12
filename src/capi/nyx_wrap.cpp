/*
 * Turns the exception currently being handled into a heap ErrorHandler record, which the C side
 * receives as an exception handle, and frees such records. wrapCurrentException rethrows the
 * exception to sort it by type. It enters every record it builds in liveExceptions so that the
 * reading functions can check it first. discardException deletes only a record it can take out of
 * that registry, so a repeated discard or a foreign address does nothing.
 */
#include "capi/nyx_wrap.hpp"

#include "capi/nyx_handles.hpp"

#include <cstdio>
#include <new>

#include "lumivex/version.h"

namespace nyx {
namespace capi {

std::string wrapSuffix(std::uint32_t wrapCode) {
  char digits[16];
  // %08x pads to eight hex digits, so 0x1f gives "0000001f". The 16-byte buffer holds those eight
  // digits and the terminator.
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(wrapCode));
  return std::string(" wrap code: 0x") + digits + ". sdk version: ";
}

ErrorHandler* wrapCurrentException(std::uint32_t wrapCode) noexcept {
  try {
    std::unique_ptr<utils::rassert::Error> error;
    try {
      throw;
    } catch (const std::exception& e) {
      std::string message = e.what();
      message += wrapSuffix(wrapCode);
      message += LUMIVEX_SDK_VERSION ".";
      error.reset(new utils::rassert::Error(wrapCode, std::move(message)));
    } catch (const zorb::lumivex::apiException& e) {
      error.reset(new utils::rassert::Error(e.code, e.message));
    } catch (...) {
      std::string message = "Error: '...' exception";
      message += wrapSuffix(wrapCode);
      message += LUMIVEX_SDK_VERSION ".";
      error.reset(new utils::rassert::Error(wrapCode, std::move(message)));
    }
    // The record stays in a unique_ptr until enter succeeds; if registration throws, the record is
    // freed and the outer catch returns null.
    std::unique_ptr<ErrorHandler> handle(new ErrorHandler{std::move(error)});
    liveExceptions().enter(handle.get());
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

void discardException(ErrorHandler* handle) noexcept {
  // take succeeds only once per entered record, so of two discards of one handle only the first
  // deletes it.
  if (handle != nullptr && liveExceptions().take(handle)) delete handle;
}

}  // namespace capi
}  // namespace nyx
