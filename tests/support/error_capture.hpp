#pragma once
// What a call throws, for tests that compare messages and codes.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "utils/error.hpp"

namespace lumivex_test {

// The what() text of the exception the call throws, or "<no throw>".
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no throw>";
}

// The code of the library error the call throws, or all bits set.
inline std::uint32_t codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const nyx::utils::rassert::Error& e) {
    return e.code;
  }
  return 0xffffffffu;
}

}  // namespace lumivex_test
