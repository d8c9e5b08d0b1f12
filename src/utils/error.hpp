#pragma once
// The library's one exception type and the helpers that compose check
// messages. A message is complete when the error is built; the type does no
// formatting of its own.
//
// Message forms (C is the code exactly as the check site writes it):
//   1. "Assertion '<expr>' failed, error code: C."
//   2. "Assertion '<expr>' failed (<details>), error code: C."
//   3. "Assertion failed, error code: C."
//   4. "Assertion failed (<details>), error code: C."
//   5. "Error '<text>', error code: C."

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

namespace nyx {
namespace utils {
namespace rassert {

class Error : public std::exception {
 public:
  Error(std::uint32_t code_, const char* text) : code(code_), message(text ? text : "") {}
  Error(std::uint32_t code_, std::string text) : code(code_), message(std::move(text)) {}
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override;

  const char* what() const noexcept override { return message.c_str(); }

  std::uint32_t code;
  std::string message;
};

}  // namespace rassert
}  // namespace utils
}  // namespace nyx

// Joins stream-style parts into a std::string, e.g.
// NYX_STR("got " << n << " items").
#define NYX_STR(parts) \
  (static_cast<const std::ostringstream&>(std::ostringstream() << parts).str())

// Form 1: the expression's source text in the message.
#define NYX_ASSERT(expr, code)                                                     \
  do {                                                                             \
    if (!(expr))                                                                   \
      throw ::nyx::utils::rassert::Error(                                          \
          static_cast<std::uint32_t>(code),                                        \
          "Assertion '" #expr "' failed, error code: " #code ".");                 \
  } while (0)

// Form 1 with an explicit expression text (where the text differs from code).
#define NYX_ASSERT_T(expr, text, code)                                             \
  do {                                                                             \
    if (!(expr))                                                                   \
      throw ::nyx::utils::rassert::Error(                                          \
          static_cast<std::uint32_t>(code),                                        \
          "Assertion '" text "' failed, error code: " #code ".");                  \
  } while (0)

// Form 2: details composed only on failure (stream syntax).
#define NYX_ASSERT_D(expr, code, details)                                          \
  do {                                                                             \
    if (!(expr))                                                                   \
      throw ::nyx::utils::rassert::Error(                                          \
          static_cast<std::uint32_t>(code),                                        \
          std::string("Assertion '" #expr "' failed (") + NYX_STR(details) +       \
              "), error code: " #code ".");                                        \
  } while (0)

// Form 2 with an explicit expression text.
#define NYX_ASSERT_TD(expr, text, code, details)                                   \
  do {                                                                             \
    if (!(expr))                                                                   \
      throw ::nyx::utils::rassert::Error(                                          \
          static_cast<std::uint32_t>(code),                                        \
          std::string("Assertion '" text "' failed (") + NYX_STR(details) +        \
              "), error code: " #code ".");                                        \
  } while (0)

// Form 3: no expression shown.
#define NYX_ASSERT_ANON(expr, code)                                                \
  do {                                                                             \
    if (!(expr))                                                                   \
      throw ::nyx::utils::rassert::Error(static_cast<std::uint32_t>(code),         \
                                         "Assertion failed, error code: " #code "."); \
  } while (0)

// Form 4: no expression, details composed on failure.
#define NYX_ASSERT_ANON_D(expr, code, details)                                     \
  do {                                                                             \
    if (!(expr))                                                                   \
      throw ::nyx::utils::rassert::Error(                                          \
          static_cast<std::uint32_t>(code),                                        \
          std::string("Assertion failed (") + NYX_STR(details) +                   \
              "), error code: " #code ".");                                        \
  } while (0)

// Form 5 as an expression that builds the error: throw NYX_ERROR(text, code).
#define NYX_ERROR(text, code)                                                      \
  ::nyx::utils::rassert::Error(static_cast<std::uint32_t>(code),                   \
                               std::string("Error '") + NYX_STR(text) +            \
                                   "', error code: " #code ".")

// Form 4 as an error value: throw NYX_FAIL_D(code, details).
#define NYX_FAIL_D(code, details)                                                  \
  ::nyx::utils::rassert::Error(static_cast<std::uint32_t>(code),                   \
                               std::string("Assertion failed (") + NYX_STR(details) + \
                                   "), error code: " #code ".")
