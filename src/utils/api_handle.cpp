/*
 * Out-of-line throwers build each handle error's assertion text from the argument name, its error
 * code and a fixed reason, which keeps the inline resolver template small. The file also holds the
 * per-thread resolution cache.
 */
#include "utils/api_handle.hpp"

#include <string>

#include "utils/coded_assertion.hpp"

namespace zorb {
namespace lumivex {

void throwNullHandle(const char* argument, const char* kind) {
  throw nyx::utils::assertionError(argument, kHandleNullCode, std::string("NULL ") + kind + " handle");
}

void throwDeadHandle(const char* argument) {
  throw nyx::utils::assertionError(std::string("apiObject::isLive(") + argument + ")", kHandleNotLiveCode,
                                   "not a live object of this library");
}

void throwWrongKindHandle(const char* argument, const char* kind) {
  throw nyx::utils::assertionError(std::string("kind(") + argument + ") == " + kind, kHandleWrongKindCode,
                                   "a live handle of another kind");
}

void throwNullArgument(const char* argument) {
  throw nyx::utils::assertionError(argument, kNullArgumentCode, "a required pointer is NULL");
}

namespace handle_detail {

// Each thread gets its own cache, so reading and updating its slots needs no lock.
ResolutionCache& threadCache() noexcept {
  thread_local ResolutionCache cache;
  return cache;
}

}  // namespace handle_detail

}  // namespace lumivex
}  // namespace zorb
