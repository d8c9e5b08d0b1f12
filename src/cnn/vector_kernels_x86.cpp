// The x86 path of the layer kernels: SSE4.1 with FMA, chosen at run time when
// the processor has both. Built only on x86-64.
#if defined(__x86_64__)

#include <cmath>
#include <cstddef>

#include <immintrin.h>

#include "cnn/vector_kernels.hpp"

// GCC takes the target through its pragma, clang through an attribute on
// every function of the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1,fma")
#endif

#include "cnn/vector_kernels_impl.hpp"

namespace nyx {
namespace cnn {
namespace vector_kernels {

namespace {

struct X86Vector {
  using T = __m128;
  static T load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, T a) { _mm_storeu_ps(p, a); }
  static T set1(float s) { return _mm_set1_ps(s); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
  static T relu(T x) { return _mm_andnot_ps(_mm_cmplt_ps(x, _mm_setzero_ps()), x); }
  static T negative(T x) { return _mm_and_ps(_mm_cmplt_ps(x, _mm_setzero_ps()), x); }
  // MAXPS returns its first operand only when it is greater: x > acc ? x : acc.
  static T raise(T acc, T x) { return _mm_max_ps(x, acc); }
};

KernelTable makeX86Table() { return impl::makeTable<X86Vector>("x86-sse4.1-fma"); }

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const KernelTable* x86Kernels() {
  static const KernelTable* const table = []() -> const KernelTable* {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("sse4.1") || !__builtin_cpu_supports("fma")) return nullptr;
    static const KernelTable t = makeX86Table();
    return &t;
  }();
  return table;
}

}  // namespace vector_kernels
}  // namespace cnn
}  // namespace nyx

#endif  // __x86_64__
