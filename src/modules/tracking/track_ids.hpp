#pragma once
// Process-wide id counters of the multi-object tracker, shared by every
// tracker of the process: each call hands out the next value (1, 2, 3, ...),
// never reset and never reused, safe from any thread.
#include <cstdint>

namespace nyx {
namespace modules {
namespace object_tracking {

std::int32_t nextTrackId();
std::int32_t nextConfirmedTrackId();

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
