#pragma once
// Head-rotation geometry of the active liveness checks: the direction a head
// faces on the unit sphere and the follower of one requested head turn.
#include <array>
#include <cstdint>
#include <utility>

namespace zorb {
namespace lumivex {

using Direction3f = std::array<float, 3>;

// Unit direction of a pose given in degrees (sines and cosines taken in double
// precision, the vector formed in single precision); frontal is (0, 0, -1).
Direction3f headDirection(float yaw, float pitch, float roll);

// Both sideways components of the head direction within about 11.5 degrees of
// straight ahead.
bool isNearFrontal(float yaw, float pitch, float roll);

// Follows a head turn from its start pose toward a target pose. update answers
// (state, progress): state 0 failed, 1 running, 2 passed.
class RotationChecker {
 public:
  // Angles in degrees; 0 selects 20 degrees (reject) and 7 degrees (allowed).
  RotationChecker(double reject_allowed_angle, double rotation_allowed_angle);

  void start(float yaw, float pitch, float roll, float target_yaw, float target_pitch, float target_roll);
  std::pair<std::int32_t, float> update(float yaw, float pitch, float roll);

  float rejectAngle() const { return _reject_angle; }
  float allowedAngle() const { return _allowed_angle; }
  float totalAngle() const { return _total_angle; }

 private:
  Direction3f _start{};
  Direction3f _target{};
  Direction3f _first_axis{};
  Direction3f _axis{};
  Direction3f _second_axis{};
  float _total_angle = 0.0f;
  bool _start_angle_recorded = false;
  float _start_angle = 0.0f;
  float _reject_angle;
  float _allowed_angle;
};

}  // namespace lumivex
}  // namespace zorb
