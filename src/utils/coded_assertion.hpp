#pragma once
// The assertion error of a check whose code is a value rather than a literal
// (a helper shared by callers that pass their own codes): the same text as the
// assertion macros give.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace utils {

// "0x" and the code as eight lower-case hexadecimal digits.
inline std::string codeText(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
  return text;
}

// "Assertion '<expression>' failed[ (<details>)], error code: 0x<code>."
inline rassert::Error assertionError(const std::string& expression, std::uint32_t code,
                                     const std::string& details = std::string()) {
  return rassert::Error(code, "Assertion '" + expression + "' failed" +
                                  (details.empty() ? std::string() : " (" + details + ")") +
                                  ", error code: " + codeText(code) + ".");
}

// A file that did not open: "Assertion '<expression>' failed (An error
// occurred while opening the file: <path>. System error description:
// <errno text>. "") Error code: 0x<code>." (errno read when called).
inline rassert::Error fileOpenError(const std::string& expression, const std::string& path,
                                    std::uint32_t code) {
  const int error_number = errno;
  return rassert::Error(code, "Assertion '" + expression +
                                  "' failed (An error occurred while opening the file: " + path +
                                  ". System error description: " + nyx::utils::systemErrorText(error_number) +
                                  ". \"\") Error code: " + codeText(code) + ".");
}

}  // namespace utils
}  // namespace nyx
