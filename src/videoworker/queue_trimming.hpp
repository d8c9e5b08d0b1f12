#pragma once
// The trimming rule of the engine's bounded queues: keep 90 % of the limit
// (at least one item), taking the newest items of every stream in turn.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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

// Trims a queue of tasks (each with `stream_id` and `frame_id`) over its
// limit by the rule above; `on_drop` sees every dropped task before it goes.
// Returns how many were dropped.
template <class Task, class OnDrop>
std::size_t trimTasks(std::vector<Task>& tasks, std::int32_t limit, std::int32_t streams_count, OnDrop on_drop) {
  std::vector<std::int32_t> stream_ids, frame_ids;
  stream_ids.reserve(tasks.size());
  frame_ids.reserve(tasks.size());
  for (const Task& task : tasks) {
    stream_ids.push_back(task.stream_id);
    frame_ids.push_back(task.frame_id);
  }
  const std::vector<bool> kept = markKeptItems(stream_ids, frame_ids, streams_count, trimmedQueueSize(limit));
  std::vector<Task> remaining;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (kept[i]) {
      remaining.push_back(std::move(tasks[i]));
      continue;
    }
    ++dropped;
    on_drop(tasks[i]);
  }
  tasks.swap(remaining);
  return dropped;
}

// The warning of a trimmed queue on the error stream, in one write:
// "\n Osprane VideoWorker WARNING: skip <dropped> <what>\n\n".
void warnSkippedTasks(std::size_t dropped, const std::string& what);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
