#pragma once
// The per-stream frames queue helpers: the nearest-timestamp lookup that the
// depth and infrared pairing uses, and the thinning that the stream's reader
// runs before it takes a frame.
#include <cstdint>
#include <deque>

#include "videoworker/frame_record.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// The index of the record of `queue` (strictly increasing timestamps) nearest
// to `timestamp`: the first i whose successor lies strictly farther away; -1
// while the nearest record is the last one (undecided until a later record
// shows the distance growing again). Of two records at the same distance the
// later one is chosen.
std::int32_t nearestFrameIndex(std::uint64_t timestamp, const std::deque<FrameRecord>& queue);

// Thins a stream's frames queue down to `max_frames_queue_size` records:
// nothing with `need_stable_results`; below 3 only the newest record stays;
// otherwise interior records go, each time the one whose neighbours are
// nearest in time (the front one on ties), records without a depth map or
// infrared frame first.
void trimFramesQueue(std::deque<FrameRecord>& frames_deque, std::int32_t max_frames_queue_size,
                     bool need_stable_results);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
