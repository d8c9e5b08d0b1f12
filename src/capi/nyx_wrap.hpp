#pragma once
// The catch-and-wrap step shared by every NYXContext_ / NYXProcessingBlock_
// function with an exception argument, and the ErrorHandler record behind an
// exception handle.
//
// nyxWrap<R>(eh, wrapCode, work):
//   - eh null: nothing runs and R{} is returned (no handle can be delivered);
//   - null is stored through eh, then work() runs;
//   - a std::exception becomes a new error with code wrapCode and the message
//     what() + " wrap code: 0x<wrapCode>. sdk version: 3.26.0.";
//   - an apiException becomes a new error with its own code and message;
//   - anything else becomes a new error with code wrapCode and the message
//     "Error: '...' exception" followed by the same suffix;
//   - the handle is stored through eh and R{} returned. No exception leaves.
// nyxRelease(eh, wrapCode, work): the same for the release functions, except
// that work() runs even when eh is null.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/api_object.hpp"
#include "lumivex/nyx_context.h"
#include "utils/error.hpp"

// 16 bytes long although it has one field: the kind check of a Context handle
// reads the word after the first of whatever it is given (see
// Context::carriesKindTag), which then still lies inside the record.
struct alignas(16) ErrorHandler {
  std::unique_ptr<nyx::utils::rassert::Error> error;
};

namespace nyx {
namespace capi {

// " wrap code: 0x%08x. sdk version: "
std::string wrapSuffix(std::uint32_t wrapCode);
// Makes the handle for the exception being handled (call only inside a catch
// block) and records it as live; never throws: null when even that fails.
ErrorHandler* wrapCurrentException(std::uint32_t wrapCode) noexcept;
// Frees a handle made by wrapCurrentException that cannot be delivered.
void discardException(ErrorHandler* handle) noexcept;

template <class R>
R zeroValue() noexcept {
  if constexpr (!std::is_void<R>::value) return R{};
}

template <class R, class Work>
R nyxWrap(ErrorHandler** eh, std::uint32_t wrapCode, Work&& work) noexcept {
  if (eh == nullptr) return zeroValue<R>();
  *eh = nullptr;
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    *eh = wrapCurrentException(wrapCode);
  }
  return zeroValue<R>();
}

// The frame of the release functions (destroy a Context or a block, delete a
// string): they release what they are given whatever the exception argument
// is, so a null one changes nothing but the delivery of a failure.
template <class Work>
void nyxRelease(ErrorHandler** eh, std::uint32_t wrapCode, Work&& work) noexcept {
  if (eh != nullptr) *eh = nullptr;
  try {
    std::forward<Work>(work)();
  } catch (...) {
    ErrorHandler* handle = wrapCurrentException(wrapCode);
    if (eh != nullptr)
      *eh = handle;
    else
      discardException(handle);
  }
}

}  // namespace capi
}  // namespace nyx
