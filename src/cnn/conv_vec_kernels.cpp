#include "cnn/conv_vec_kernels.hpp"

#include <cmath>
#include <cstring>

#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
#define NYX_CONV_HAVE_NEON 1
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NYX_CONV_HAVE_X86 1
#endif

namespace nyx {
namespace cnn {
namespace meat_simd128 {

namespace {

// ---------------------------------------------------------------------------
// Portable twins.

inline float dotPortable(std::size_t ic, const float* a, const float* b) {
  float l0 = 0.f, l1 = 0.f, l2 = 0.f, l3 = 0.f;
  for (std::size_t c = 0; c < ic; c += 4) {
    l0 = std::fmaf(a[c], b[c], l0);
    l1 = std::fmaf(a[c + 1], b[c + 1], l1);
    l2 = std::fmaf(a[c + 2], b[c + 2], l2);
    l3 = std::fmaf(a[c + 3], b[c + 3], l3);
  }
  return (l0 + l1) + (l2 + l3);
}

void dotGroupPortable(std::size_t ic, const float* const in[4], std::size_t count,
                      const float* const* wrows, std::size_t oc, float* const out[4],
                      bool accumulate) {
  for (std::size_t q = 0; q < count; ++q) {
    for (std::size_t o = 0; o < oc; ++o) {
      const float v = dotPortable(ic, in[q], wrows[o]);
      if (accumulate)
        out[q][o] += v;
      else
        out[q][o] = v;
    }
  }
}

void broadcastGroupPortable(const float* const in[4], std::size_t count, const float* w,
                            std::size_t oc, float* const out[4]) {
  for (std::size_t q = 0; q < count; ++q) {
    const float x = in[q][0];
    float* o = out[q];
    for (std::size_t c = 0; c < oc; ++c) o[c] = std::fmaf(x, w[c], o[c]);
  }
}

void chainTermsPortable(float* out, const float* init, std::size_t n, const ChainTerm* terms,
                        std::size_t count) {
  if (init)
    std::memcpy(out, init, n * sizeof(float));
  else
    std::memset(out, 0, n * sizeof(float));
  for (std::size_t t = 0; t < count; ++t) {
    const float w = terms[t].w;
    const float* in = terms[t].in;
    for (std::size_t v = 0; v < n; ++v) out[v] = std::fmaf(w, in[v], out[v]);
  }
}

// The last n mod 4 values of a chain, element by element.
inline void chainTail(float* out, const float* init, std::size_t n, const ChainTerm* terms,
                      std::size_t count) {
  for (std::size_t v = n - n % 4; v < n; ++v) {
    float acc = init ? init[v] : 0.f;
    for (std::size_t t = 0; t < count; ++t) acc = std::fmaf(terms[t].w, terms[t].in[v], acc);
    out[v] = acc;
  }
}

// ---------------------------------------------------------------------------
// NEON: four pixels by three output channels, twelve accumulators.

#ifdef NYX_CONV_HAVE_NEON

inline float sumLanesNeon(float32x4_t v) {
  const float32x2_t p = vpadd_f32(vget_low_f32(v), vget_high_f32(v));  // l0+l1, l2+l3
  return vget_lane_f32(p, 0) + vget_lane_f32(p, 1);
}

void dotGroupNeon(std::size_t ic, const float* const in[4], std::size_t count,
                  const float* const* wrows, std::size_t oc, float* const out[4],
                  bool accumulate) {
  const float* x0 = in[0];
  const float* x1 = count > 1 ? in[1] : x0;
  const float* x2 = count > 2 ? in[2] : x0;
  const float* x3 = count > 3 ? in[3] : x0;
  for (std::size_t o = 0; o < oc; o += 3) {
    const std::size_t nr = oc - o < 3 ? oc - o : 3;
    const float* w0 = wrows[o];
    const float* w1 = nr > 1 ? wrows[o + 1] : w0;
    const float* w2 = nr > 2 ? wrows[o + 2] : w0;
    float32x4_t a00 = vdupq_n_f32(0.f), a01 = a00, a02 = a00;
    float32x4_t a10 = a00, a11 = a00, a12 = a00;
    float32x4_t a20 = a00, a21 = a00, a22 = a00;
    float32x4_t a30 = a00, a31 = a00, a32 = a00;
    for (std::size_t c = 0; c < ic; c += 4) {
      const float32x4_t k0 = vld1q_f32(w0 + c);
      const float32x4_t k1 = vld1q_f32(w1 + c);
      const float32x4_t k2 = vld1q_f32(w2 + c);
      float32x4_t v = vld1q_f32(x0 + c);
      a00 = vfmaq_f32(a00, v, k0);
      a01 = vfmaq_f32(a01, v, k1);
      a02 = vfmaq_f32(a02, v, k2);
      v = vld1q_f32(x1 + c);
      a10 = vfmaq_f32(a10, v, k0);
      a11 = vfmaq_f32(a11, v, k1);
      a12 = vfmaq_f32(a12, v, k2);
      v = vld1q_f32(x2 + c);
      a20 = vfmaq_f32(a20, v, k0);
      a21 = vfmaq_f32(a21, v, k1);
      a22 = vfmaq_f32(a22, v, k2);
      v = vld1q_f32(x3 + c);
      a30 = vfmaq_f32(a30, v, k0);
      a31 = vfmaq_f32(a31, v, k1);
      a32 = vfmaq_f32(a32, v, k2);
    }
    const float32x4_t acc[4][3] = {
        {a00, a01, a02}, {a10, a11, a12}, {a20, a21, a22}, {a30, a31, a32}};
    for (std::size_t q = 0; q < count; ++q) {
      for (std::size_t r = 0; r < nr; ++r) {
        const float v = sumLanesNeon(acc[q][r]);
        if (accumulate)
          out[q][o + r] += v;
        else
          out[q][o + r] = v;
      }
    }
  }
}

void broadcastGroupNeon(const float* const in[4], std::size_t count, const float* w,
                        std::size_t oc, float* const out[4]) {
  for (std::size_t q = 0; q < count; ++q) {
    const float32x4_t x = vdupq_n_f32(in[q][0]);
    float* o = out[q];
    for (std::size_t c = 0; c < oc; c += 4)
      vst1q_f32(o + c, vfmaq_f32(vld1q_f32(o + c), x, vld1q_f32(w + c)));
  }
}

void chainTermsNeon(float* out, const float* init, std::size_t n, const ChainTerm* terms,
                    std::size_t count) {
  // Up to 32 floats (eight vectors) stay in registers across all terms.
  for (std::size_t base = 0; base + 4 <= n; base += 32) {
    const std::size_t nv = (n - base) / 4 < 8 ? (n - base) / 4 : 8;
    float32x4_t acc[8];
    for (std::size_t v = 0; v < nv; ++v)
      acc[v] = init ? vld1q_f32(init + base + 4 * v) : vdupq_n_f32(0.f);
    for (std::size_t t = 0; t < count; ++t) {
      const float32x4_t w = vdupq_n_f32(terms[t].w);
      const float* in = terms[t].in + base;
      for (std::size_t v = 0; v < nv; ++v) acc[v] = vfmaq_f32(acc[v], w, vld1q_f32(in + 4 * v));
    }
    for (std::size_t v = 0; v < nv; ++v) vst1q_f32(out + base + 4 * v, acc[v]);
    if (nv < 8) break;
  }
  chainTail(out, init, n, terms, count);
}

#endif  // NYX_CONV_HAVE_NEON

// ---------------------------------------------------------------------------
// x86 AVX2 + FMA. A 256-bit register holds two four-lane accumulators (two
// pixels of one channel), so every lane sees the same operations as in the
// portable twin.

#ifdef NYX_CONV_HAVE_X86

#define NYX_AVX2 __attribute__((target("avx2,fma")))

NYX_AVX2 inline __m256 loadPair(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// Four pixels (two pairs) by four output channels.
NYX_AVX2 void dotGroupAvx2(std::size_t ic, const float* const in[4], std::size_t count,
                           const float* const* wrows, std::size_t oc, float* const out[4],
                           bool accumulate) {
  const float* x0 = in[0];
  const float* x1 = count > 1 ? in[1] : x0;
  const float* x2 = count > 2 ? in[2] : x0;
  const float* x3 = count > 3 ? in[3] : x0;
  for (std::size_t o = 0; o < oc; o += 4) {
    const std::size_t nr = oc - o < 4 ? oc - o : 4;
    const float* w0 = wrows[o];
    const float* w1 = nr > 1 ? wrows[o + 1] : w0;
    const float* w2 = nr > 2 ? wrows[o + 2] : w0;
    const float* w3 = nr > 3 ? wrows[o + 3] : w0;
    __m256 p0 = _mm256_setzero_ps(), p1 = p0, p2 = p0, p3 = p0;  // pixels 0,1
    __m256 q0 = p0, q1 = p0, q2 = p0, q3 = p0;                   // pixels 2,3
    for (std::size_t c = 0; c < ic; c += 4) {
      const __m256 a = loadPair(x0 + c, x1 + c);
      const __m256 b = loadPair(x2 + c, x3 + c);
      __m256 k = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w0 + c));
      p0 = _mm256_fmadd_ps(a, k, p0);
      q0 = _mm256_fmadd_ps(b, k, q0);
      k = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w1 + c));
      p1 = _mm256_fmadd_ps(a, k, p1);
      q1 = _mm256_fmadd_ps(b, k, q1);
      k = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w2 + c));
      p2 = _mm256_fmadd_ps(a, k, p2);
      q2 = _mm256_fmadd_ps(b, k, q2);
      k = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w3 + c));
      p3 = _mm256_fmadd_ps(a, k, p3);
      q3 = _mm256_fmadd_ps(b, k, q3);
    }
    // hadd works inside each 128-bit half: the result's low half holds the
    // four channel sums ((l0+l1)+(l2+l3)) of the first pixel of the pair, the
    // high half those of the second.
    const __m256 sp = _mm256_hadd_ps(_mm256_hadd_ps(p0, p1), _mm256_hadd_ps(p2, p3));
    const __m256 sq = _mm256_hadd_ps(_mm256_hadd_ps(q0, q1), _mm256_hadd_ps(q2, q3));
    __m128 sums[4] = {_mm256_castps256_ps128(sp), _mm256_extractf128_ps(sp, 1),
                      _mm256_castps256_ps128(sq), _mm256_extractf128_ps(sq, 1)};
    for (std::size_t q = 0; q < count; ++q) {
      float* dst = out[q] + o;
      if (nr == 4) {
        if (accumulate)
          _mm_storeu_ps(dst, _mm_add_ps(_mm_loadu_ps(dst), sums[q]));
        else
          _mm_storeu_ps(dst, sums[q]);
      } else {
        alignas(16) float tmp[4];
        _mm_store_ps(tmp, sums[q]);
        for (std::size_t r = 0; r < nr; ++r) {
          if (accumulate)
            dst[r] += tmp[r];
          else
            dst[r] = tmp[r];
        }
      }
    }
  }
}

NYX_AVX2 void broadcastGroupAvx2(const float* const in[4], std::size_t count, const float* w,
                                 std::size_t oc, float* const out[4]) {
  for (std::size_t q = 0; q < count; ++q) {
    const __m256 x = _mm256_set1_ps(in[q][0]);
    float* o = out[q];
    std::size_t c = 0;
    for (; c + 8 <= oc; c += 8)
      _mm256_storeu_ps(o + c,
                       _mm256_fmadd_ps(x, _mm256_loadu_ps(w + c), _mm256_loadu_ps(o + c)));
    for (; c < oc; c += 4)
      _mm_storeu_ps(o + c, _mm_fmadd_ps(_mm256_castps256_ps128(x), _mm_loadu_ps(w + c),
                                        _mm_loadu_ps(o + c)));
  }
}

NYX_AVX2 void chainTermsAvx2(float* out, const float* init, std::size_t n,
                             const ChainTerm* terms, std::size_t count) {
  std::size_t base = 0;
  // Blocks of 64 floats (eight registers) stay in registers across all terms.
  for (; base + 64 <= n; base += 64) {
    __m256 a0, a1, a2, a3, a4, a5, a6, a7;
    if (init) {
      a0 = _mm256_loadu_ps(init + base);
      a1 = _mm256_loadu_ps(init + base + 8);
      a2 = _mm256_loadu_ps(init + base + 16);
      a3 = _mm256_loadu_ps(init + base + 24);
      a4 = _mm256_loadu_ps(init + base + 32);
      a5 = _mm256_loadu_ps(init + base + 40);
      a6 = _mm256_loadu_ps(init + base + 48);
      a7 = _mm256_loadu_ps(init + base + 56);
    } else {
      a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = _mm256_setzero_ps();
    }
    for (std::size_t t = 0; t < count; ++t) {
      const __m256 w = _mm256_set1_ps(terms[t].w);
      const float* in = terms[t].in + base;
      a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in), a0);
      a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 8), a1);
      a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 16), a2);
      a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 24), a3);
      a4 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 32), a4);
      a5 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 40), a5);
      a6 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 48), a6);
      a7 = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 56), a7);
    }
    _mm256_storeu_ps(out + base, a0);
    _mm256_storeu_ps(out + base + 8, a1);
    _mm256_storeu_ps(out + base + 16, a2);
    _mm256_storeu_ps(out + base + 24, a3);
    _mm256_storeu_ps(out + base + 32, a4);
    _mm256_storeu_ps(out + base + 40, a5);
    _mm256_storeu_ps(out + base + 48, a6);
    _mm256_storeu_ps(out + base + 56, a7);
  }
  // The rest: up to 60 floats, in eight-float registers and one four-float.
  if (base + 4 <= n) {
    const std::size_t n8 = (n - base) / 8;
    const bool tail4 = ((n - base) % 8) >= 4;
    __m256 acc[7];
    __m128 acc4 = _mm_setzero_ps();
    for (std::size_t v = 0; v < n8; ++v)
      acc[v] = init ? _mm256_loadu_ps(init + base + 8 * v) : _mm256_setzero_ps();
    if (tail4 && init) acc4 = _mm_loadu_ps(init + base + 8 * n8);
    for (std::size_t t = 0; t < count; ++t) {
      const __m256 w = _mm256_set1_ps(terms[t].w);
      const float* in = terms[t].in + base;
      for (std::size_t v = 0; v < n8; ++v)
        acc[v] = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 8 * v), acc[v]);
      if (tail4)
        acc4 = _mm_fmadd_ps(_mm256_castps256_ps128(w), _mm_loadu_ps(in + 8 * n8), acc4);
    }
    for (std::size_t v = 0; v < n8; ++v) _mm256_storeu_ps(out + base + 8 * v, acc[v]);
    if (tail4) _mm_storeu_ps(out + base + 8 * n8, acc4);
  }
  chainTail(out, init, n, terms, count);
}

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

#endif  // NYX_CONV_HAVE_X86

}  // namespace

ConvVecPath nativeConvVecPath() {
#if defined(NYX_CONV_HAVE_NEON)
  return ConvVecPath::neon;
#elif defined(NYX_CONV_HAVE_X86)
  return cpuHasAvx2() ? ConvVecPath::avx2 : ConvVecPath::portable;
#else
  return ConvVecPath::portable;
#endif
}

std::vector<ConvVecPath> availableConvVecPaths() {
  std::vector<ConvVecPath> paths{ConvVecPath::portable};
  if (nativeConvVecPath() != ConvVecPath::portable) paths.push_back(nativeConvVecPath());
  return paths;
}

const char* convVecPathName(ConvVecPath path) {
  switch (path) {
    case ConvVecPath::portable:
      return "portable";
    case ConvVecPath::neon:
      return "neon";
    case ConvVecPath::avx2:
      return "avx2";
  }
  return "unknown";
}

// A path this build cannot run falls back to the portable twin, which gives
// the same values.
void dotGroup(std::size_t ic, const float* const in[4], std::size_t count,
              const float* const* wrows, std::size_t oc, float* const out[4], bool accumulate,
              ConvVecPath path) {
  if (count == 0 || oc == 0) return;
#ifdef NYX_CONV_HAVE_NEON
  if (path == ConvVecPath::neon) return dotGroupNeon(ic, in, count, wrows, oc, out, accumulate);
#endif
#ifdef NYX_CONV_HAVE_X86
  if (path == ConvVecPath::avx2 && cpuHasAvx2())
    return dotGroupAvx2(ic, in, count, wrows, oc, out, accumulate);
#endif
  (void)path;
  dotGroupPortable(ic, in, count, wrows, oc, out, accumulate);
}

void broadcastGroup(const float* const in[4], std::size_t count, const float* w, std::size_t oc,
                    float* const out[4], ConvVecPath path) {
#ifdef NYX_CONV_HAVE_NEON
  if (path == ConvVecPath::neon) return broadcastGroupNeon(in, count, w, oc, out);
#endif
#ifdef NYX_CONV_HAVE_X86
  if (path == ConvVecPath::avx2 && cpuHasAvx2()) return broadcastGroupAvx2(in, count, w, oc, out);
#endif
  (void)path;
  broadcastGroupPortable(in, count, w, oc, out);
}

void chainTerms(float* out, const float* init, std::size_t n, const ChainTerm* terms,
                std::size_t count, ConvVecPath path) {
#ifdef NYX_CONV_HAVE_NEON
  if (path == ConvVecPath::neon) return chainTermsNeon(out, init, n, terms, count);
#endif
#ifdef NYX_CONV_HAVE_X86
  if (path == ConvVecPath::avx2 && cpuHasAvx2()) return chainTermsAvx2(out, init, n, terms, count);
#endif
  (void)path;
  chainTermsPortable(out, init, n, terms, count);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
