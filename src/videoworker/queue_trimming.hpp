#pragma once
// The trimming rule of the engine's bounded queues: keep 90 % of the limit
// (at least one item), taking the newest items of every stream in turn.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// The limit x 0.9 truncated toward zero, at least 1.
std::size_t trimmedQueueSize(std::int32_t limit);

// Which items stay when `keep` of them are kept: per stream the items are
// ordered newest first (descending frame id, then descending position);
// passes r = 0, 1, ... visit the streams from 0 upward and mark the r-th item
// of each until `keep` are marked. Items of streams outside 0 ..
// streams_count - 1 are never kept.
std::vector<bool> markKeptItems(const std::vector<std::int32_t>& stream_ids,
                                const std::vector<std::int32_t>& frame_ids, std::int32_t streams_count,
                                std::size_t keep);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
