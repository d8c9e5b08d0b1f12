#pragma once
// Waits for a value to rise far enough above the lowest value seen since the
// start. update answers (state, progress): state 0 failed, 1 running, 2
// passed; a running progress is at or below 0, its absolute value the share of
// the threshold reached.
#include <cstdint>
#include <utility>

namespace zorb {
namespace lumivex {

class ThresholdTracker {
 public:
  ThresholdTracker() { reset(); }
  void reset();
  void start(std::int32_t frame_limit, float threshold);
  std::pair<std::int32_t, float> update(float value);

 private:
  float _reference = 0.0f;
  float _threshold = 0.0f;
  bool _started = false;
  std::int32_t _frame_limit = 50;
  std::int32_t _frame_count = 0;
};

}  // namespace lumivex
}  // namespace zorb
