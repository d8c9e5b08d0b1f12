/*
 * Both counters start at 0, and fetch_add returns the old value, so adding 1 makes the first id
 * handed out equal to 1.
 */
#include "modules/tracking/track_ids.hpp"

#include <atomic>

namespace nyx {
namespace modules {
namespace object_tracking {

namespace {
std::atomic<std::int32_t> g_track_id{0};
std::atomic<std::int32_t> g_confirmed_track_id{0};
}  // namespace

std::int32_t nextTrackId() { return g_track_id.fetch_add(1) + 1; }

std::int32_t nextConfirmedTrackId() { return g_confirmed_track_id.fetch_add(1) + 1; }

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
