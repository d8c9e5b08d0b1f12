#pragma once
// The upper bound on the thread and stream counts an application passes
// through the object interface (a recognizer index's search_threads_count,
// a video worker's streams_count, processing_threads_count,
// matching_threads_count, age_gender_threads_count and
// emotions_threads_count). A count above it is refused before anything is
// made:
//   "Assertion '<argument> <= 256' failed (count above the limit), error code: 0x4d2b7c19."
// Lower bounds stay with the objects that use the counts.

#include <cstdint>
#include <string>

#include "utils/coded_assertion.hpp"

namespace zorb {
namespace lumivex {

constexpr std::int32_t kMaxThreadsCount = 256;
constexpr std::uint32_t kThreadsCountLimitCode = 0x4d2b7c19;

inline void apiRequireThreadsCountLimit(std::int32_t count, const char* argument) {
  if (count > kMaxThreadsCount)
    throw nyx::utils::assertionError(std::string(argument) + " <= " + std::to_string(kMaxThreadsCount),
                                     kThreadsCountLimitCode, "count above the limit");
}

}  // namespace lumivex
}  // namespace zorb
