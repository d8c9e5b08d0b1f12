#pragma once
// The export side of the object interface: the body forms every exported
// function of the object interface is written in, over the wrapping procedure
// of utils/api_object.hpp. No exception leaves any of them: where the
// procedure would raise (a null out_exception), the export returns the zero
// value and writes nothing.
//
//   apiForward<R>(op)       forwarding / adapting body: op calls one interface
//                           operation, which wraps with its own code;
//   apiStreamOut<R>(...)    stream body, byte output: checks stream
//                           (0xd3d44e52), then write_func (0x419bd3eb), builds
//                           the adapter and hands it to op; a null one is
//                           reported through out_exception with the
//                           operation's wrap code and op is not called;
//   apiStreamIn<R>(...)     the same for byte input (0x1bd8dccc, 0x1c414d47);
//   apiWrap<R>(exc, W, w)   wrapping body: the procedure with the export's own
//                           wrap code around w.
//   apiForwardChecked<R>(exc, W, checks, op)
//                           forwarding body whose handle and pointer
//                           arguments are checked first: checks() runs under
//                           the procedure with W, the wrap code of the
//                           operation op forwards to, so a bad argument is
//                           reported as that operation would report it; with
//                           a null out_exception nothing runs.
//
// Handle arguments are resolved with apiHandleObject and required pointers
// checked with apiRequire (utils/api_handle.hpp) before anything is read or
// written.
//
// ExceptionSlot bridges the C handle type of out_exception to the library's.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "lumivex/api_object.h"
#include "utils/api_handle.hpp"
#include "utils/api_object.hpp"
#include "utils/error.hpp"
#include "utils/functional_wrap_stream.hpp"

namespace zorb {
namespace lumivex {

template <class R>
R apiZero() noexcept {
  if constexpr (!std::is_void<R>::value) return R{};
}

// The library's view of a C out_exception argument; the value reaches the
// caller's variable when the slot goes out of scope.
class ExceptionSlot {
 public:
  explicit ExceptionSlot(HApiException* out) noexcept : out_(out) {}
  ~ExceptionSlot() {
    if (out_ != nullptr) *out_ = reinterpret_cast<HApiException>(value_);
  }
  ExceptionSlot(const ExceptionSlot&) = delete;
  ExceptionSlot& operator=(const ExceptionSlot&) = delete;

  apiException** get() noexcept { return out_ != nullptr ? &value_ : nullptr; }

 private:
  HApiException* out_;
  apiException* value_ = nullptr;
};

template <class R, class Op>
R apiForward(Op&& op) noexcept {
  try {
    return std::forward<Op>(op)();
  } catch (...) {
    return apiZero<R>();
  }
}

template <class R, class Work>
R apiWrap(apiException** out_exception, std::uint32_t wrap_code, Work&& work) noexcept {
  return apiForward<R>([&]() -> R { return wrapApiCall<R>(out_exception, wrap_code, std::forward<Work>(work)); });
}

// As apiWrap, with the argument's own name in the null-check text.
template <class R, class Work>
R apiWrapNamed(apiException** out_exception, const char* argument_name, std::uint32_t wrap_code,
               Work&& work) noexcept {
  return apiForward<R>([&]() -> R {
    return wrapApiCallNamed<R>(out_exception, argument_name, wrap_code, std::forward<Work>(work));
  });
}

template <class R, class Checks, class Op>
R apiForwardChecked(apiException** out_exception, std::uint32_t wrap_code, Checks&& checks, Op&& op) noexcept {
  if (out_exception == nullptr) return apiZero<R>();
  bool checked = false;
  apiWrap<void>(out_exception, wrap_code, [&] {
    std::forward<Checks>(checks)();
    checked = true;
  });
  if (!checked) return apiZero<R>();
  return apiForward<R>(std::forward<Op>(op));
}

template <class R, class Op>
R apiStreamOut(void* stream, WriteFunc write_func, apiException** out_exception, std::uint32_t wrap_code,
               Op&& op) noexcept {
  return apiWrap<R>(out_exception, wrap_code, [&]() -> R {
    NYX_ASSERT(stream, 0xd3d44e52);
    NYX_ASSERT(write_func, 0x419bd3eb);
    FunctionalWrapOStream adapter(stream, write_func);
    return op(adapter);
  });
}

template <class R, class Op>
R apiStreamIn(void* stream, ReadFunc read_func, apiException** out_exception, std::uint32_t wrap_code,
              Op&& op) noexcept {
  return apiWrap<R>(out_exception, wrap_code, [&]() -> R {
    NYX_ASSERT(stream, 0x1bd8dccc);
    NYX_ASSERT(read_func, 0x1c414d47);
    FunctionalWrapIStream adapter(stream, read_func);
    return op(adapter);
  });
}

}  // namespace lumivex
}  // namespace zorb
