#pragma once
// First-order dual numbers of single precision: a value and its partial
// derivatives with respect to three or four variables, for forward-mode
// differentiation of small closed-form functions.

namespace nyx {
namespace utils {

struct Dual3 {
  float v = 0.f;
  float d[3] = {0.f, 0.f, 0.f};
};

struct Dual4 {
  float v = 0.f;
  float d[4] = {0.f, 0.f, 0.f, 0.f};
};

// Value a.v * b.v; derivative k = a.v * b.d[k] + b.v * a.d[k].
inline Dual3 multiplyDual3(const Dual3& a, const Dual3& b) {
  Dual3 r;
  r.v = a.v * b.v;
  for (int k = 0; k < 3; ++k) r.d[k] = a.v * b.d[k] + b.v * a.d[k];
  return r;
}

inline Dual4 multiplyDual4(const Dual4& a, const Dual4& b) {
  Dual4 r;
  r.v = a.v * b.v;
  for (int k = 0; k < 4; ++k) r.d[k] = a.v * b.d[k] + b.v * a.d[k];
  return r;
}

}  // namespace utils
}  // namespace nyx
