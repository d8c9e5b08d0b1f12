/*
 * Gives each drained task's pending_matching_count back at most once: the released flags stop a
 * second decrement, and the counter is never taken below zero.
 */
#include "videoworker/matching_cycle.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

bool decrementIfPositive(std::atomic<std::int32_t>& counter) {
  std::int32_t value = counter.load(std::memory_order_acquire);
  while (value > 0) {
    // A failed exchange reloads value; the loop retries until it decrements or sees zero.
    if (counter.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
  return false;
}

void MatchingCycle::release(std::size_t i) {
  if (i >= tasks.size() || released[i]) return;
  released[i] = true;
  if (tasks[i].tracked_face) decrementIfPositive(tasks[i].tracked_face->pending_matching_count);
}

void MatchingCycle::releaseRemaining() {
  for (std::size_t i = 0; i < tasks.size(); ++i) release(i);
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
