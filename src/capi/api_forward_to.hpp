#pragma once
// apiForwardTo: the forwarding body of an export whose first argument names
// the object it forwards to, for operations whose failure value is not the
// zero value or that do something of their own for a null out_exception.
//
//   apiForwardTo<T, R>(handle, argument, kind, out_exception, W, failure,
//                      checks, op)
//
// With an out_exception, the handle is resolved as a T (apiHandleObject) and
// checks() runs, both under the wrapping procedure with W, the wrap code of
// the operation op calls, so a bad argument is reported as that operation
// reports its own failures; a failed check returns `failure` and op does not
// run. Otherwise op(object) runs and its result is returned.
//
// With a null out_exception a handle that resolves is still handed to op, so
// the operation does exactly what it does for a null out_exception (nothing,
// or what it must do even then, such as zeroing an output); a handle that
// does not resolve returns `failure` and nothing runs.
//
// R void: `failure` is apiNoResult.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "capi/api_export.hpp"

namespace zorb {
namespace lumivex {

struct ApiNoResult {};
constexpr ApiNoResult apiNoResult{};

template <class R>
using ApiResultOr = std::conditional_t<std::is_void<R>::value, ApiNoResult, R>;

template <class T, class R, class Checks, class Op>
R apiForwardTo(const void* handle, const char* argument, const char* kind, apiException** out_exception,
               std::uint32_t wrap_code, ApiResultOr<R> failure, Checks&& checks, Op&& op) noexcept {
  const auto failed = [&]() -> R {
    if constexpr (!std::is_void<R>::value)
      return failure;
    else
      static_cast<void>(failure);
  };
  T* object = nullptr;
  if (out_exception == nullptr) {
    object = apiHandleObjectOrNull<T>(handle);
    if (object == nullptr) return failed();
  } else {
    bool checked = false;
    apiWrap<void>(out_exception, wrap_code, [&] {
      object = &apiHandleObject<T>(handle, argument, kind);
      std::forward<Checks>(checks)();
      checked = true;
    });
    if (!checked) return failed();
  }
  return apiForward<R>([&]() -> R { return std::forward<Op>(op)(*object); });
}

}  // namespace lumivex
}  // namespace zorb
