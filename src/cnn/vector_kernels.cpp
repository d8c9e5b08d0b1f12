/*
 * Supplies the two four-lane types, portable and NEON, that the kernel templates of
 * vector_kernels_impl.hpp are instantiated with. Each type yields one KernelTable, and the table
 * the layers use is chosen once. PortableVector works lane by lane with the scalar helpers, while
 * NeonVector uses intrinsics whose per-lane results match those helpers; this is what keeps the
 * paths bit-identical.
 */
#include "cnn/vector_kernels.hpp"

#include <cmath>
#include <cstddef>

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define NYX_CNN_HAVE_NEON 1
#endif

#include "cnn/vector_kernels_impl.hpp"

namespace nyx {
namespace cnn {
namespace vector_kernels {

namespace {

// Four plain floats: the portable twin of the vector paths.
struct PortableVector {
  // A plain array, so the portable path needs no vector types.
  struct T {
    float v[4];
  };
  static T load(const float* p) { return T{{p[0], p[1], p[2], p[3]}}; }
  static void store(float* p, const T& a) {
    for (int l = 0; l < 4; ++l) p[l] = a.v[l];
  }
  static T set1(float s) { return T{{s, s, s, s}}; }
  static T add(const T& a, const T& b) {
    T r;
    for (int l = 0; l < 4; ++l) r.v[l] = a.v[l] + b.v[l];
    return r;
  }
  static T mul(const T& a, const T& b) {
    T r;
    for (int l = 0; l < 4; ++l) r.v[l] = a.v[l] * b.v[l];
    return r;
  }
  static T fma(const T& a, const T& b, const T& c) {
    T r;
    // fmaf rounds once, like the NEON fused multiply-add, so the two paths give identical bits.
    for (int l = 0; l < 4; ++l) r.v[l] = std::fmaf(a.v[l], b.v[l], c.v[l]);
    return r;
  }
  static T relu(const T& a) {
    T r;
    for (int l = 0; l < 4; ++l) r.v[l] = impl::reluScalar(a.v[l]);
    return r;
  }
  static T negative(const T& a) {
    T r;
    for (int l = 0; l < 4; ++l) r.v[l] = impl::negativeScalar(a.v[l]);
    return r;
  }
  static T raise(const T& acc, const T& x) {
    T r;
    for (int l = 0; l < 4; ++l) r.v[l] = impl::raiseScalar(acc.v[l], x.v[l]);
    return r;
  }
};

#ifdef NYX_CNN_HAVE_NEON
struct NeonVector {
  using T = float32x4_t;
  static T load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, T a) { vst1q_f32(p, a); }
  static T set1(float s) { return vdupq_n_f32(s); }
  static T add(T a, T b) { return vaddq_f32(a, b); }
  static T mul(T a, T b) { return vmulq_f32(a, b); }
  // vfmaq_f32 takes the addend first, so the arguments are reordered to give a * b + c.
  static T fma(T a, T b, T c) { return vfmaq_f32(c, a, b); }
  static T relu(T x) {
    // Lanes below zero get an all-ones mask, and vbicq_u32 clears their bits to +0. NaN and -0
    // compare false and keep their bits, as reluScalar does.
    const uint32x4_t below = vcltq_f32(x, vdupq_n_f32(0.0f));
    return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(x), below));
  }
  static T negative(T x) {
    const uint32x4_t below = vcltq_f32(x, vdupq_n_f32(0.0f));
    // Keeps only the lanes below zero; the others become all-zero bits, that is +0.
    return vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(x), below));
  }
  // Selects x only where x > acc, so a NaN x leaves acc unchanged, as in raiseScalar.
  static T raise(T acc, T x) { return vbslq_f32(vcgtq_f32(x, acc), x, acc); }
};
#endif

}  // namespace

const KernelTable& portableKernels() {
  // Each table is built once, on first use.
  static const KernelTable table = impl::makeTable<PortableVector>("portable");
  return table;
}

const KernelTable* neonKernels() {
#ifdef NYX_CNN_HAVE_NEON
  static const KernelTable table = impl::makeTable<NeonVector>("neon");
  return &table;
#else
  return nullptr;
#endif
}

#if !defined(__x86_64__)
// Builds for anything but x86-64 have no x86 path.
const KernelTable* x86Kernels() { return nullptr; }
#endif

const KernelTable& kernels() {
  // The choice is made once, on the first call, through C++11 thread-safe static initialisation:
  // NEON first, then x86, then the portable table.
  static const KernelTable* const best = [] {
    if (const KernelTable* t = neonKernels()) return t;
    if (const KernelTable* t = x86Kernels()) return t;
    return &portableKernels();
  }();
  return *best;
}

}  // namespace vector_kernels
}  // namespace cnn
}  // namespace nyx
