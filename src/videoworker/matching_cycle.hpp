#pragma once
// The working data of one matching cycle: the drained tasks, which of them
// have given back their face's pending_matching_count, per stream the
// searched results in drained order, and the report records.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "videoworker/matching_records.hpp"
#include "videoworker/processing_task.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// One stream's searched tasks: positions in the cycle's task list, found
// flags and match data, in drained order.
struct StreamMatchLists {
  std::vector<std::size_t> positions;
  std::vector<bool> found;
  std::vector<MatchData> matches;
};

struct MatchingCycle {
  std::vector<MatchingTask> tasks;
  std::vector<bool> released;  // per task: its pending count was given back
  std::vector<StreamMatchLists> streams;
  std::vector<MatchFoundRecord> records;
  std::vector<std::size_t> record_tasks;  // per record: the position of its task

  // Gives back the pending count of task i (an atomic decrement that never
  // goes below 0) and marks it released.
  void release(std::size_t i);
  // Gives back the pending counts of every task not released yet.
  void releaseRemaining();
};

// Decrements the counter when it is positive; returns whether it did.
bool decrementIfPositive(std::atomic<std::int32_t>& counter);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
