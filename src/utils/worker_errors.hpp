#pragma once
// Shared by the worker pools: how a failed work item is recorded and how the
// recorded failures become one error.

#include <exception>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace nyx {
namespace utils {
namespace worker_errors {

// The error recorded for the exception being handled (call inside a catch):
// an Error as caught; another std::exception as 0xd27a763e
// "std::exception: '<what>'"; anything else as 0x91f326ed "exception ...".
rassert::Error currentItemError();

// "Error 'Exceptions (<n>) in <threads> threads: 0: 0x<code> '<message>' ...',
// error code: 0x8c558697."
rassert::Error aggregate(const std::vector<rassert::Error>& errors, int threads_count);

}  // namespace worker_errors
}  // namespace utils
}  // namespace nyx
