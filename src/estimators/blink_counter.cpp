/*
 * Tracks eye-openness frames toward a blink target. start sets the target and threshold and arms
 * the counter. update folds each frame's mean of the two eye scores into the running lowest and
 * highest values and counts blinks. reset also restores the default allowance of 100 frames per
 * blink.
 */
#include "estimators/blink_counter.hpp"

#include <algorithm>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

void BlinkCounter::reset() {
  _open = false;
  _minimum = 32767.0f;
  _maximum = -1.0f;
  _frame_count = 0;
  _blinks = 0;
  _threshold = 0.0f;
  _blinks_required = 0;
  _started = false;
  _frames_per_blink = 100;
}

void BlinkCounter::start(std::int32_t blinks_required, float threshold) {
  _open = false;
  _minimum = 32767.0f;
  _maximum = -1.0f;
  _frame_count = 0;
  _blinks = 0;
  _threshold = threshold;
  _blinks_required = blinks_required;
  _started = true;
}

float BlinkCounter::progress() const {
  if (_blinks_required == 0) return 0.0f;
  return static_cast<float>(_blinks) / static_cast<float>(_blinks_required);
}

std::pair<std::int32_t, float> BlinkCounter::update(float left, float right) {
  if (!_started) throw nyx::utils::rassert::Error(0xaa702d21, "Assertion failed, error code: 0xaa702d21.");
  if (left == -1.0f || right == -1.0f) return {1, progress()};
  const float average = (left + right) * 0.5f;
  if (_frame_count < INT32_MAX) ++_frame_count;
  _maximum = std::max(_maximum, average);
  if (average < _minimum) {
    _minimum = average;
  } else if (_open) {
    if (_maximum - average > _threshold) {
      _open = false;
      ++_blinks;
    }
  } else if (average - _minimum > _threshold) {
    _open = true;
  }
  if (_blinks == _blinks_required) return {2, 1.0f};
  // Fails once the frame count exceeds the allowance times (blinks + 1): with 100 and no blinks,
  // frame 101 fails.
  if (static_cast<std::int64_t>(_frame_count) > static_cast<std::int64_t>(_frames_per_blink) * (_blinks + 1))
    return {0, 0.0f};
  return {1, progress()};
}

}  // namespace lumivex
}  // namespace zorb
