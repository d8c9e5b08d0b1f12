/*
 * Turns the exception being handled into an rassert::Error and folds a list of such errors into
 * one coded error whose message numbers each entry with its code and message.
 */
#include "utils/worker_errors.hpp"

#include <sstream>

namespace nyx {
namespace utils {
namespace worker_errors {

rassert::Error currentItemError() {
  try {
    // A bare rethrow needs an exception in flight; outside a catch handler it calls
    // std::terminate.
    throw;
  } catch (const rassert::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return rassert::Error(0xd27a763eu, std::string("std::exception: '") + e.what() + "'");
  } catch (...) {
    return rassert::Error(0x91f326edu, "exception ...");
  }
}

rassert::Error aggregate(const std::vector<rassert::Error>& errors, int threads_count) {
  std::ostringstream text;
  text << "Exceptions (" << errors.size() << ") in " << threads_count << " threads: ";
  for (std::size_t i = 0; i < errors.size(); ++i)
    text << i << ": 0x" << std::hex << errors[i].code << std::dec << " '" << errors[i].message << "' ";
  return NYX_ERROR(text.str(), 0x8c558697);
}

}  // namespace worker_errors
}  // namespace utils
}  // namespace nyx
