#pragma once
// Counts blinks in the averaged eye-openness score: a blink is a rise of more
// than the threshold above the lowest average since the start followed by a
// fall of more than the threshold below the highest. update answers (state,
// progress): state 0 failed, 1 running, 2 passed.
#include <cstdint>
#include <utility>

namespace zorb {
namespace lumivex {

class BlinkCounter {
 public:
  BlinkCounter() { reset(); }
  void reset();
  void start(std::int32_t blinks_required, float threshold);
  // A score of -1 means none: the frame is not counted. Fails with 0xaa702d21
  // before start.
  std::pair<std::int32_t, float> update(float left, float right);

 private:
  float progress() const;

  float _minimum = 32767.0f;
  float _maximum = -1.0f;
  bool _open = false;
  std::int32_t _frame_count = 0;
  std::int32_t _blinks = 0;
  float _threshold = 0.0f;
  std::int32_t _blinks_required = 0;
  bool _started = false;
  std::int32_t _frames_per_blink = 100;
};

}  // namespace lumivex
}  // namespace zorb
