/*
 * Turns yaw, pitch and roll in degrees into unit facing directions and follows one requested head
 * turn with them. start fixes the start and target directions, the unit rotation axis (their
 * normalised cross product) and a basis of the turn's plane: the start direction and axis × start.
 * update then places the current direction by two angles: within that plane, measured from the
 * start toward the target, and away from the axis. start must run before update; the first update
 * that is neither rejected nor passed records the angle later progress is scaled from.
 */
#include "estimators/head_rotation.hpp"

#include <cmath>

namespace zorb {
namespace lumivex {

namespace {

constexpr double kPi = 3.14159265358979323846;

float dot(const Direction3f& a, const Direction3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Direction3f cross(const Direction3f& a, const Direction3f& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Zero keeps the default, already in radians; any other value converts, so 30 degrees gives
// 0.5236.
float angleSetting(double degrees, float default_radians) {
  if (degrees == 0.0) return default_radians;
  return static_cast<float>(degrees * kPi / 180.0);
}

}  // namespace

Direction3f headDirection(float yaw, float pitch, float roll) {
  const double a = static_cast<double>(yaw) * kPi / 180.0;
  const double b = static_cast<double>(pitch) * kPi / 180.0;
  const double e = static_cast<double>(roll) * kPi / 180.0;
  const float sa = static_cast<float>(std::sin(a)), ca = static_cast<float>(std::cos(a));
  const float sb = static_cast<float>(std::sin(b)), cb = static_cast<float>(std::cos(b));
  const float se = static_cast<float>(std::sin(e)), ce = static_cast<float>(std::cos(e));
  return {sa * ce + ca * sb * se, sa * se - ca * sb * ce, -ca * cb};
}

bool isNearFrontal(float yaw, float pitch, float roll) {
  const Direction3f v = headDirection(yaw, pitch, roll);
  const double y_angle = static_cast<double>(std::acos(-v[1]));
  const double x_angle = static_cast<double>(std::acos(-v[0]));
  // 0.2 rad is about 11.5 degrees. Yaw 10 alone gives an x component of 0.174, an x angle 0.175
  // from pi/2, so the pose still counts as frontal.
  return std::fabs(kPi / 2 - y_angle) < 0.2 && std::fabs(kPi / 2 - x_angle) < 0.2;
}

RotationChecker::RotationChecker(double reject_allowed_angle, double rotation_allowed_angle)
    : _reject_angle(angleSetting(reject_allowed_angle, 0.34906584f)),
      _allowed_angle(angleSetting(rotation_allowed_angle, 0.12217305f)) {}

void RotationChecker::start(float yaw, float pitch, float roll, float target_yaw, float target_pitch,
                            float target_roll) {
  _start = headDirection(yaw, pitch, roll);
  _target = headDirection(target_yaw, target_pitch, target_roll);
  _total_angle = std::acos(dot(_start, _target));
  const Direction3f c = cross(_start, _target);
  const double length = std::sqrt(static_cast<double>(c[0]) * c[0] + static_cast<double>(c[1]) * c[1] +
                                  static_cast<double>(c[2]) * c[2]);
  // A degenerate turn (start and target alike) gives a NaN axis: its updates
  // never pass.
  for (int i = 0; i < 3; ++i) _axis[i] = static_cast<float>(static_cast<double>(c[i]) / length);
  _first_axis = _start;
  // With the axis equal to start × target normalised, the target lies at angle _total_angle in
  // this basis, so update's atan2 reads 0 at the start and _total_angle at the target.
  _second_axis = cross(_axis, _start);
  _start_angle_recorded = false;
}

std::pair<std::int32_t, float> RotationChecker::update(float yaw, float pitch, float roll) {
  const Direction3f v = headDirection(yaw, pitch, roll);
  const float a = std::atan2(dot(_second_axis, v), dot(_first_axis, v));
  const float o = std::acos(dot(_axis, v));
  const float half_pi = static_cast<float>(kPi / 2);
  // Rejects a swing backward by more than twice the reject angle, or a direction leaving the
  // turn's plane by more than the reject angle, unless the pose is near frontal.
  if ((a < -2.0f * _reject_angle || std::fabs(half_pi - o) > _reject_angle) && !isNearFrontal(yaw, pitch, roll))
    return {0, 0.0f};
  if (a >= _total_angle) return {2, 1.0f};
  if (!_start_angle_recorded) {
    _start_angle = a;
    _start_angle_recorded = true;
  }
  // Example: total 0.5, recorded start 0.05 and a = 0.275 give 1 - 0.225 / 0.45 = 0.5; an a below
  // the recorded start goes negative and is floored.
  float progress = 1.0f - (_total_angle - a) / (_total_angle - _start_angle);
  if (!(progress >= 0.0f)) progress = 0.0f;  // floors NaN too
  return {1, progress};
}

}  // namespace lumivex
}  // namespace zorb
