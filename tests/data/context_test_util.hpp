#pragma once
// Shared helpers of the Context test suites.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

namespace context_test {

// Runs f and returns "<type>|<what()>" of what it throws, or "<no throw>".
// <type> is one of runtime_error, out_of_range, length_error, logic_error,
// bad_cast, invalid_argument, other.
inline std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range|") + e.what();
  } catch (const std::length_error& e) {
    return std::string("length_error|") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument|") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error|") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error|") + e.what();
  } catch (const std::bad_cast&) {
    return "bad_cast|";
  } catch (const std::exception& e) {
    return std::string("other|") + e.what();
  }
  return "<no throw>";
}

}  // namespace context_test
