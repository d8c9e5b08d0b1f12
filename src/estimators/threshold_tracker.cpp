/*
 * Keeps the lowest value seen since start as the reference; update passes once a value rises more
 * than the threshold above it, and fails after frame_limit frames.
 */
#include "estimators/threshold_tracker.hpp"

namespace zorb {
namespace lumivex {

void ThresholdTracker::reset() {
  _started = false;
  _frame_limit = 50;
}

void ThresholdTracker::start(std::int32_t frame_limit, float threshold) {
  _threshold = threshold;
  _frame_limit = frame_limit;
  _started = false;
  _frame_count = 0;
}

std::pair<std::int32_t, float> ThresholdTracker::update(float value) {
  if (_frame_count < INT32_MAX) ++_frame_count;
  if (_started && value < _reference) {
    _reference = value;
    return {1, 0.0f};
  }
  if (!_started) {
    _started = true;
    _reference = value;
  }
  if (value - _reference > _threshold) return {2, 1.0f};
  // The pass test runs first, so a large rise still passes after the limit.
  if (_frame_count > _frame_limit) return {0, 0.0f};
  return {1, (_reference - value) / _threshold};
}

}  // namespace lumivex
}  // namespace zorb
