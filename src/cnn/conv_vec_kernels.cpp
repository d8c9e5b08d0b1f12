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

void dotGroupPackedPortable(std::size_t ic, const float* const in[4], std::size_t count,
                            const float* packed, std::size_t oc, float* const out[4],
                            bool accumulate) {
  const std::size_t c4n = ic / 4;
  for (std::size_t q = 0; q < count; ++q) {
    for (std::size_t o = 0; o < oc; ++o) {
      const float* wq = packed + (o / 4) * c4n * 16 + (o % 4) * 4;
      float l0 = 0.f, l1 = 0.f, l2 = 0.f, l3 = 0.f;
      for (std::size_t c = 0; c < c4n; ++c) {
        const float* x = in[q] + 4 * c;
        const float* w = wq + c * 16;
        l0 = std::fmaf(x[0], w[0], l0);
        l1 = std::fmaf(x[1], w[1], l1);
        l2 = std::fmaf(x[2], w[2], l2);
        l3 = std::fmaf(x[3], w[3], l3);
      }
      const float v = (l0 + l1) + (l2 + l3);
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

// Where a chain's terms come from: an array of (weight, address) pairs, or
// weights with offsets from one base address.
struct TermArray {
  const ChainTerm* terms;
  float w(std::size_t i) const { return terms[i].w; }
  const float* in(std::size_t i) const { return terms[i].in; }
};
struct TermOffsets {
  const float* base;
  const float* weights;
  const std::ptrdiff_t* offsets;
  float w(std::size_t i) const { return weights[i]; }
  const float* in(std::size_t i) const { return base + offsets[i]; }
};

template <class Src>
void chainPortable(float* out, const float* init, std::size_t n, const Src& src,
                   std::size_t count) {
  if (init)
    std::memcpy(out, init, n * sizeof(float));
  else
    std::memset(out, 0, n * sizeof(float));
  for (std::size_t t = 0; t < count; ++t) {
    const float w = src.w(t);
    const float* in = src.in(t);
    for (std::size_t v = 0; v < n; ++v) out[v] = std::fmaf(w, in[v], out[v]);
  }
}

// The last n mod 4 values of a chain, element by element.
template <class Src>
inline void chainTail(float* out, const float* init, std::size_t n, const Src& src,
                      std::size_t count) {
  for (std::size_t v = n - n % 4; v < n; ++v) {
    float acc = init ? init[v] : 0.f;
    for (std::size_t t = 0; t < count; ++t) acc = std::fmaf(src.w(t), src.in(t)[v], acc);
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

template <class Src>
void chainNeon(float* out, const float* init, std::size_t n, const Src& src, std::size_t count) {
  // Up to 32 floats (eight vectors) stay in registers across all terms.
  for (std::size_t base = 0; base + 4 <= n; base += 32) {
    const std::size_t nv = (n - base) / 4 < 8 ? (n - base) / 4 : 8;
    float32x4_t acc[8];
    for (std::size_t v = 0; v < nv; ++v)
      acc[v] = init ? vld1q_f32(init + base + 4 * v) : vdupq_n_f32(0.f);
    for (std::size_t t = 0; t < count; ++t) {
      const float32x4_t w = vdupq_n_f32(src.w(t));
      const float* in = src.in(t) + base;
      for (std::size_t v = 0; v < nv; ++v) acc[v] = vfmaq_f32(acc[v], w, vld1q_f32(in + 4 * v));
    }
    for (std::size_t v = 0; v < nv; ++v) vst1q_f32(out + base + 4 * v, acc[v]);
    if (nv < 8) break;
  }
  chainTail(out, init, n, src, count);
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

// NV eight-float registers (NV * 8 floats from base) across all terms.
template <int NV, class Src>
NYX_AVX2 inline void chainBlockAvx2(float* out, const float* init, std::size_t base,
                                    const Src& src, std::size_t count) {
  __m256 acc[NV];
  for (int v = 0; v < NV; ++v)
    acc[v] = init ? _mm256_loadu_ps(init + base + 8 * v) : _mm256_setzero_ps();
  for (std::size_t t = 0; t < count; ++t) {
    const __m256 w = _mm256_set1_ps(src.w(t));
    const float* in = src.in(t) + base;
    for (int v = 0; v < NV; ++v) acc[v] = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + 8 * v), acc[v]);
  }
  for (int v = 0; v < NV; ++v) _mm256_storeu_ps(out + base + 8 * v, acc[v]);
}

template <class Src>
NYX_AVX2 void chainAvx2(float* out, const float* init, std::size_t n, const Src& src,
                        std::size_t count) {
  std::size_t base = 0;
  for (; base + 64 <= n; base += 64) chainBlockAvx2<8>(out, init, base, src, count);
  switch ((n - base) / 8) {
    case 7: chainBlockAvx2<7>(out, init, base, src, count); break;
    case 6: chainBlockAvx2<6>(out, init, base, src, count); break;
    case 5: chainBlockAvx2<5>(out, init, base, src, count); break;
    case 4: chainBlockAvx2<4>(out, init, base, src, count); break;
    case 3: chainBlockAvx2<3>(out, init, base, src, count); break;
    case 2: chainBlockAvx2<2>(out, init, base, src, count); break;
    case 1: chainBlockAvx2<1>(out, init, base, src, count); break;
    default: break;
  }
  base += (n - base) / 8 * 8;
  if (base + 4 <= n) {
    __m128 acc = init ? _mm_loadu_ps(init + base) : _mm_setzero_ps();
    for (std::size_t t = 0; t < count; ++t)
      acc = _mm_fmadd_ps(_mm_set1_ps(src.w(t)), _mm_loadu_ps(src.in(t) + base), acc);
    _mm_storeu_ps(out + base, acc);
  }
  chainTail(out, init, n, src, count);
}

// K chains with the same terms over K bases, NV eight-float registers each.
template <int NV, int K>
NYX_AVX2 inline void chainMultiBlockAvx2(float* const* outs, std::ptrdiff_t out_offset,
                                         const float* const* bases, std::ptrdiff_t ch,
                                         const float* init, const float* w,
                                         const std::ptrdiff_t* off, std::size_t count) {
  __m256 acc[K][NV];
  for (int k = 0; k < K; ++k)
    for (int v = 0; v < NV; ++v)
      acc[k][v] = init ? _mm256_loadu_ps(init + ch + 8 * v) : _mm256_setzero_ps();
  for (std::size_t t = 0; t < count; ++t) {
    const __m256 wv = _mm256_set1_ps(w[t]);
    for (int k = 0; k < K; ++k) {
      const float* in = bases[k] + off[t] + ch;
      for (int v = 0; v < NV; ++v)
        acc[k][v] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(in + 8 * v), acc[k][v]);
    }
  }
  for (int k = 0; k < K; ++k)
    for (int v = 0; v < NV; ++v) _mm256_storeu_ps(outs[k] + out_offset + ch + 8 * v, acc[k][v]);
}

template <int NV>
NYX_AVX2 void chainMultiAvx2(float* const* outs, std::ptrdiff_t out_offset,
                             const float* const* bases, std::size_t nb, std::ptrdiff_t ch,
                             const float* init, const float* w, const std::ptrdiff_t* off,
                             std::size_t count) {
  constexpr int K = NV <= 2 ? 4 : 2;
  std::size_t k = 0;
  for (; k + K <= nb; k += K)
    chainMultiBlockAvx2<NV, K>(outs + k, out_offset, bases + k, ch, init, w, off, count);
  for (; k < nb; ++k)
    chainMultiBlockAvx2<NV, 1>(outs + k, out_offset, bases + k, ch, init, w, off, count);
}

#define NYX_AVX512 __attribute__((target("avx512f,avx2,fma")))

// GCC's AVX-512 headers build some values from deliberately undefined
// registers, which its flow analysis reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"


// A 512-bit register holds four four-lane accumulators: one position, four
// output channels. Four positions by Q channel quads.
// The dot products of one position held in Q registers (register q: output
// channels 4q .. 4q+3, one 128-bit lane each, four accumulator lanes): per
// 128-bit lane ((l0 + l1) + (l2 + l3)), with channel 4q + j at element
// 4q + j of the result.
template <int Q>
NYX_AVX512 inline __m512 laneSumsAvx512(const __m512* acc) {
  const __m512i transpose =
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512 z0 = acc[0];
  const __m512 z1 = Q > 1 ? acc[Q > 1 ? 1 : 0] : _mm512_setzero_ps();
  const __m512 z2 = Q > 2 ? acc[Q > 2 ? 2 : 0] : _mm512_setzero_ps();
  const __m512 z3 = Q > 3 ? acc[Q > 3 ? 3 : 0] : _mm512_setzero_ps();
  const __m512 s01 = _mm512_add_ps(_mm512_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512 s23 = _mm512_add_ps(_mm512_shuffle_ps(z2, z3, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_ps(z2, z3, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512 r = _mm512_add_ps(_mm512_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm512_permutexvar_ps(transpose, r);
}

// Four positions by Q channel quads: acc[p][q] over the c4n input channel
// quads (a 512-bit register holds four four-lane accumulators: one position,
// four output channels).
template <int Q>
NYX_AVX512 inline void packedDotsAvx512(std::size_t c4n, const float* const x[4],
                                        const float* wq, __m512 (&acc)[4][Q]) {
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < Q; ++q) acc[p][q] = _mm512_setzero_ps();
  const std::size_t qstride = c4n * 16;
  for (std::size_t c = 0; c < c4n; ++c) {
    __m512 w[Q];
    for (int q = 0; q < Q; ++q) w[q] = _mm512_loadu_ps(wq + q * qstride + c * 16);
    for (int p = 0; p < 4; ++p) {
      const __m512 v = _mm512_broadcast_f32x4(_mm_loadu_ps(x[p] + 4 * c));
      for (int q = 0; q < Q; ++q) acc[p][q] = _mm512_fmadd_ps(v, w[q], acc[p][q]);
    }
  }
}

template <int Q>
NYX_AVX512 inline void packedBlockAvx512(std::size_t c4n, const float* const x[4],
                                         std::size_t count, const float* wq, float* const out[4],
                                         std::size_t o, bool accumulate) {
  __m512 acc[4][Q];
  packedDotsAvx512<Q>(c4n, x, wq, acc);
  const __mmask16 mask = static_cast<__mmask16>((1u << (4 * Q)) - 1u);
  for (std::size_t p = 0; p < count; ++p) {
    const __m512 v = laneSumsAvx512<Q>(acc[p]);
    if (accumulate)
      _mm512_mask_storeu_ps(out[p] + o, mask,
                            _mm512_add_ps(_mm512_maskz_loadu_ps(mask, out[p] + o), v));
    else
      _mm512_mask_storeu_ps(out[p] + o, mask, v);
  }
}

// K chains with the same terms over K bases, NV sixteen-float registers each.
template <int NV, int K>
NYX_AVX512 inline void chainMultiBlockAvx512(float* const* outs, std::ptrdiff_t out_offset,
                                             const float* const* bases, std::ptrdiff_t ch,
                                             const float* init, const float* w,
                                             const std::ptrdiff_t* off, std::size_t count) {
  __m512 acc[K][NV];
  for (int k = 0; k < K; ++k)
    for (int v = 0; v < NV; ++v)
      acc[k][v] = init ? _mm512_loadu_ps(init + ch + 16 * v) : _mm512_setzero_ps();
  for (std::size_t t = 0; t < count; ++t) {
    const __m512 wv = _mm512_set1_ps(w[t]);
    for (int k = 0; k < K; ++k) {
      const float* in = bases[k] + off[t] + ch;
      for (int v = 0; v < NV; ++v)
        acc[k][v] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(in + 16 * v), acc[k][v]);
    }
  }
  for (int k = 0; k < K; ++k)
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(outs[k] + out_offset + ch + 16 * v, acc[k][v]);
}

template <int NV>
NYX_AVX512 void chainMultiAvx512(float* const* outs, std::ptrdiff_t out_offset,
                                 const float* const* bases, std::size_t nb, std::ptrdiff_t ch,
                                 const float* init, const float* w, const std::ptrdiff_t* off,
                                 std::size_t count) {
  constexpr int K = NV == 1 ? 8 : NV == 2 ? 4 : 2;
  std::size_t k = 0;
  for (; k + K <= nb; k += K)
    chainMultiBlockAvx512<NV, K>(outs + k, out_offset, bases + k, ch, init, w, off, count);
  for (; k < nb; ++k)
    chainMultiBlockAvx512<NV, 1>(outs + k, out_offset, bases + k, ch, init, w, off, count);
}

NYX_AVX512 void dotGroupPackedAvx512(std::size_t ic, const float* const in[4], std::size_t count,
                                     const float* packed, std::size_t oc, float* const out[4],
                                     bool accumulate) {
  const float* x[4] = {in[0], count > 1 ? in[1] : in[0], count > 2 ? in[2] : in[0],
                       count > 3 ? in[3] : in[0]};
  const std::size_t c4n = ic / 4;
  std::size_t o = 0;
  for (; o + 16 <= oc; o += 16)
    packedBlockAvx512<4>(c4n, x, count, packed + o * ic, out, o, accumulate);
  if (o + 8 <= oc) {
    packedBlockAvx512<2>(c4n, x, count, packed + o * ic, out, o, accumulate);
    o += 8;
  }
  if (o + 4 <= oc) packedBlockAvx512<1>(c4n, x, count, packed + o * ic, out, o, accumulate);
}

bool cpuHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
                          __builtin_cpu_supports("fma");
  return has;
}

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// The AVX2 kernels serve both x86 paths.
bool isX86Vector(ConvVecPath path) {
  return (path == ConvVecPath::avx2 && cpuHasAvx2()) ||
         (path == ConvVecPath::avx512 && cpuHasAvx512());
}

#endif  // NYX_CONV_HAVE_X86

}  // namespace

ConvVecPath nativeConvVecPath() {
#if defined(NYX_CONV_HAVE_NEON)
  return ConvVecPath::neon;
#elif defined(NYX_CONV_HAVE_X86)
  if (cpuHasAvx512()) return ConvVecPath::avx512;
  return cpuHasAvx2() ? ConvVecPath::avx2 : ConvVecPath::portable;
#else
  return ConvVecPath::portable;
#endif
}

std::vector<ConvVecPath> availableConvVecPaths() {
  std::vector<ConvVecPath> paths{ConvVecPath::portable};
#if defined(NYX_CONV_HAVE_NEON)
  paths.push_back(ConvVecPath::neon);
#elif defined(NYX_CONV_HAVE_X86)
  if (cpuHasAvx2()) paths.push_back(ConvVecPath::avx2);
  if (cpuHasAvx512()) paths.push_back(ConvVecPath::avx512);
#endif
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
    case ConvVecPath::avx512:
      return "avx512";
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
  if (isX86Vector(path))
    return dotGroupAvx2(ic, in, count, wrows, oc, out, accumulate);
#endif
  (void)path;
  dotGroupPortable(ic, in, count, wrows, oc, out, accumulate);
}

void dotGroupPacked(std::size_t ic, const float* const in[4], std::size_t count,
                    const float* packed, std::size_t oc, float* const out[4], bool accumulate,
                    ConvVecPath path) {
  if (count == 0 || oc == 0) return;
#ifdef NYX_CONV_HAVE_X86
  if (path == ConvVecPath::avx512 && cpuHasAvx512())
    return dotGroupPackedAvx512(ic, in, count, packed, oc, out, accumulate);
#endif
  (void)path;
  dotGroupPackedPortable(ic, in, count, packed, oc, out, accumulate);
}

void packWeightRows(const float* rows, std::size_t ic, std::size_t oc, float* packed) {
  for (std::size_t o4 = 0; o4 < oc; o4 += 4)
    for (std::size_t c4 = 0; c4 < ic; c4 += 4)
      for (std::size_t o = o4; o < o4 + 4; ++o)
        for (std::size_t ch = c4; ch < c4 + 4; ++ch) *packed++ = rows[o * ic + ch];
}

bool packedDotIsNative(ConvVecPath path) {
#ifdef NYX_CONV_HAVE_X86
  return path == ConvVecPath::avx512 && cpuHasAvx512();
#else
  (void)path;
  return false;
#endif
}

void broadcastGroup(const float* const in[4], std::size_t count, const float* w, std::size_t oc,
                    float* const out[4], ConvVecPath path) {
#ifdef NYX_CONV_HAVE_NEON
  if (path == ConvVecPath::neon) return broadcastGroupNeon(in, count, w, oc, out);
#endif
#ifdef NYX_CONV_HAVE_X86
  if (isX86Vector(path)) return broadcastGroupAvx2(in, count, w, oc, out);
#endif
  (void)path;
  broadcastGroupPortable(in, count, w, oc, out);
}

namespace {

template <class Src>
void chain(float* out, const float* init, std::size_t n, const Src& src, std::size_t count,
           ConvVecPath path) {
#ifdef NYX_CONV_HAVE_NEON
  if (path == ConvVecPath::neon) return chainNeon(out, init, n, src, count);
#endif
#ifdef NYX_CONV_HAVE_X86
  if (isX86Vector(path)) return chainAvx2(out, init, n, src, count);
#endif
  (void)path;
  chainPortable(out, init, n, src, count);
}

}  // namespace

void chainTerms(float* out, const float* init, std::size_t n, const ChainTerm* terms,
                std::size_t count, ConvVecPath path) {
  chain(out, init, n, TermArray{terms}, count, path);
}

void chainOffsetsMulti(float* const* outs, std::ptrdiff_t out_offset,
                       const float* const* bases, std::size_t nb, const float* init,
                       std::size_t n, const float* weights, const std::ptrdiff_t* offsets,
                       std::size_t count, ConvVecPath path) {
#ifdef NYX_CONV_HAVE_X86
  if (path == ConvVecPath::avx512 && cpuHasAvx512() && n % 16 == 0) {
    for (std::size_t ch = 0; ch < n; ch += 64) {
      const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(ch);
      switch ((n - ch) >= 64 ? 4 : (n - ch) / 16) {
        case 4: chainMultiAvx512<4>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        case 3: chainMultiAvx512<3>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        case 2: chainMultiAvx512<2>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        default: chainMultiAvx512<1>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
      }
    }
    return;
  }
  if (isX86Vector(path) && n % 8 == 0) {
    // Channel blocks of up to 32 floats, several chains at once: enough
    // independent accumulators to hide the latency of the fused adds.
    for (std::size_t ch = 0; ch < n; ch += 32) {
      const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(ch);
      switch ((n - ch) >= 32 ? 4 : (n - ch) / 8) {
        case 4: chainMultiAvx2<4>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        case 3: chainMultiAvx2<3>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        case 2: chainMultiAvx2<2>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        default: chainMultiAvx2<1>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
      }
    }
    return;
  }
#endif
  for (std::size_t k = 0; k < nb; ++k)
    chainOffsets(outs[k] + out_offset, init, n, bases[k], weights, offsets, count, path);
}

void chainOffsets(float* out, const float* init, std::size_t n, const float* base,
                  const float* weights, const std::ptrdiff_t* offsets, std::size_t count,
                  ConvVecPath path) {
  chain(out, init, n, TermOffsets{base, weights, offsets}, count, path);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
