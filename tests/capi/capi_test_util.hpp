#pragma once
// Helpers of the C interface tests: an exception variable that frees what it
// holds, and the message suffix of a wrap code.
#include <cstdint>
#include <cstdio>
#include <string>

#include "lumivex/api_object.h"
#include "lumivex/nyx_context.h"

namespace capi_test {

struct ExceptionVar {
  ErrorHandler* handle = nullptr;
  ExceptionVar() = default;
  ExceptionVar(const ExceptionVar&) = delete;
  ExceptionVar& operator=(const ExceptionVar&) = delete;
  ~ExceptionVar() { NYXException_deleteException(handle); }
  // The address for a call; frees a handle left from an earlier call.
  ErrorHandler** operator()() {
    NYXException_deleteException(handle);
    handle = nullptr;
    return &handle;
  }
  bool failed() const { return handle != nullptr; }
  std::string message() const {
    const char* m = NYXException_getMessage(handle);
    return m ? m : "<no handle>";
  }
  std::uint32_t code() const { return NYXException_getErrorCode(handle); }
};

// The object interface's exception variable: frees what it holds.
struct ApiExceptionVar {
  HApiException handle = nullptr;
  ~ApiExceptionVar() { LUMIVEX_OBJ(apiObject_destructor)(handle); }
  HApiException* operator()() {
    LUMIVEX_OBJ(apiObject_destructor)(handle);
    handle = nullptr;
    return &handle;
  }
  std::uint32_t code() const { return handle ? LUMIVEX_OBJ(apiException_code)(handle) : 0; }
  std::string message() const { return handle ? LUMIVEX_OBJ(apiException_what)(handle) : "<none>"; }
};

inline std::string suffix(std::uint32_t code) {
  char text[64];
  std::snprintf(text, sizeof text, " wrap code: 0x%08x. sdk version: 3.26.0.", code);
  return text;
}

}  // namespace capi_test
