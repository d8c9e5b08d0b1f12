#pragma once
// Base of every object handed to an application as a handle, the exception
// object of the object interface, and the wrapping procedure that turns any
// failure inside an interface operation into such an exception object.
// Interface operations in every area stand on this header; the export side
// (the C functions and their body forms) is in capi/api_export.hpp.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

// Abstract base of every object-interface handle; released through its
// virtual destructor.
class apiObject {
 public:
  virtual ~apiObject();

  // Whether `address` is an apiObject of this process alive now (the
  // address is compared, never dereferenced). Lets a handle that arrives as
  // a number be checked before it is used.
  static bool isLive(const void* address) noexcept;

  // Count of apiObjects destroyed so far in this process (it grows on every
  // release, under the registry's lock). A check made when it read G still
  // holds while it reads G.
  static std::uint64_t releaseCount() noexcept;

  // isLive, also giving the release count read under the same lock.
  static bool isLive(const void* address, std::uint64_t* release_count) noexcept;

  // Takes the live apiObject at `address` out of the registry, under its
  // lock, before it is destroyed: of several threads releasing one handle,
  // exactly one gets true and destroys the object; the others do nothing.
  static bool takeForRelease(const void* address) noexcept;

 protected:
  apiObject();
  apiObject(const apiObject&);
  apiObject& operator=(const apiObject&) = default;
};

// The exception object stored through an operation's out_exception.
class apiException : public apiObject {
 public:
  apiException(std::uint32_t code_, std::string message_)
      : code(code_), message(std::move(message_)) {}
  apiException(const apiException&) = default;
  apiException& operator=(const apiException&) = default;
  ~apiException() override = default;

  std::uint32_t code;
  std::string message;
};

// " wrap code: 0x<8 lower-case hex digits>. sdk version: 3.26.0."
inline std::string apiWrapSuffix(std::uint32_t wrap_code) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(wrap_code));
  return std::string(" wrap code: 0x") + digits + ". sdk version: " + LUMIVEX_VERSION_STRING + ".";
}

// The wrapping procedure of an interface operation with wrap code W:
//   - a null out_exception raises 0xf5c088db to the caller;
//   - null is stored through out_exception, then work() runs;
//   - whatever it throws becomes a new apiException stored through
//     out_exception (the library's error keeps its code; other exceptions get
//     W; an apiException is copied unchanged), and R() is returned.
//
// wrapApiCallNamed does the same with the argument's own name in the text of
// the null check ("Assertion '<name>' failed, error code: 0xf5c088db.").
template <class R, class Work>
R wrapApiCallNamed(apiException** out_exception, const char* argument_name, std::uint32_t wrap_code,
                   Work&& work) {
  if (out_exception == nullptr)
    throw nyx::utils::rassert::Error(
        0xf5c088db, std::string("Assertion '") + argument_name + "' failed, error code: 0xf5c088db.");
  *out_exception = nullptr;
  try {
    return work();
  } catch (const nyx::utils::rassert::Error& e) {
    *out_exception = new apiException(e.code, e.message + apiWrapSuffix(wrap_code));
  } catch (const std::exception& e) {
    *out_exception = new apiException(wrap_code, e.what() + apiWrapSuffix(wrap_code));
  } catch (const boost::exception& e) {
    *out_exception =
        new apiException(wrap_code, boost::diagnostic_information(e, true) + apiWrapSuffix(wrap_code));
  } catch (const apiException& e) {
    *out_exception = new apiException(e);
  } catch (...) {
    *out_exception = new apiException(wrap_code, "Error: '...' exception," + apiWrapSuffix(wrap_code));
  }
  return R();
}

template <class R, class Work>
R wrapApiCall(apiException** out_exception, std::uint32_t wrap_code, Work&& work) {
  return wrapApiCallNamed<R>(out_exception, "out_exception", wrap_code, std::forward<Work>(work));
}

}  // namespace lumivex
}  // namespace zorb
