/*
 * Implements the vector inner loops behind the direct convolution. directPixels takes a set of
 * pixels, multiplies each pixel's row of input values by a weight matrix and writes or adds the
 * result into that pixel's output channels. The chain functions form out = init + Σ weight × input
 * vector over a list of terms. Each public entry takes a ConvVecPath and dispatches to a NEON,
 * AVX2, AVX-512 or portable body; a path whose instructions the build or the CPU lacks falls
 * through to the portable body. The vector bodies keep blocks of accumulators in registers, and
 * each lane applies its fused multiply-adds in the same order, from the same starting value, as
 * the portable twin.
 */
#include "cnn/conv_vec_kernels.hpp"

#include <cmath>
#include <cstring>

#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
// NEON is a compile-time choice: with this macro the NEON bodies are built and nativeConvVecPath
// returns neon without any run-time check.
#define NYX_CONV_HAVE_NEON 1
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// On x86 the AVX2 and AVX-512 bodies are always built, through per-function target attributes, and
// are only entered after cpuHasAvx2 or cpuHasAvx512 confirms the CPU at run time.
#define NYX_CONV_HAVE_X86 1
#endif

// Loops over registers unrolled whole, so that arrays of accumulators stay
// in registers.
#if defined(__clang__)
#define NYX_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define NYX_UNROLL _Pragma("GCC unroll 16")
#else
#define NYX_UNROLL
#endif

namespace nyx {
namespace cnn {
namespace meat_simd128 {

namespace {

// ---------------------------------------------------------------------------
// Portable twins.

void directPixelsPortable(std::size_t oc, const float* const* in, float* const* out,
                          std::size_t count, std::size_t row_len, const float* w,
                          std::ptrdiff_t w_step, bool accumulate) {
  // For pixel p, in[p] holds row_len input values and out[p] holds oc output channels; weight row
  // k starts at w + k * w_step, with the output channel innermost.
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t c = 0; c < oc; ++c) {
      // With accumulate the output's current value is the starting sum, so one call can add a
      // further kernel position onto the bias or onto earlier positions.
      float acc = accumulate ? out[p][c] : 0.f;
      for (std::size_t k = 0; k < row_len; ++k)
        acc = std::fmaf(in[p][k], w[static_cast<std::ptrdiff_t>(k) * w_step + c], acc);
      out[p][c] = acc;
    }
  }
}

// Where a chain's terms come from: an array of (weight, address) pairs, or
// weights with offsets from one base address.
struct TermArray {
  // Each term carries its own weight and its own input address.
  const ChainTerm* terms;
  float w(std::size_t i) const { return terms[i].w; }
  const float* in(std::size_t i) const { return terms[i].in; }
};
// All terms read from base plus their offset, so one weight and offset list can be replayed over
// many bases (see chainOffsetsMulti).
struct TermOffsets {
  const float* base;
  const float* weights;
  const std::ptrdiff_t* offsets;
  float w(std::size_t i) const { return weights[i]; }
  const float* in(std::size_t i) const { return base + offsets[i]; }
};

// Per element v: out[v] = init[v] (or 0) and then, for t = 0..count-1 in order, out[v] = fma(w_t,
// in_t[v], out[v]).
template <class Src>
void chainPortable(float* out, const float* init, std::size_t n, const Src& src,
                   std::size_t count) {
  // With no init the chain starts from zero; with count 0 the output is just init or zeros.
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
  // Starts at the last multiple of 4: for n = 10 it computes elements 8 and 9. The vector bodies
  // stop there, so this handles what they leave.
  for (std::size_t v = n - n % 4; v < n; ++v) {
    float acc = init ? init[v] : 0.f;
    for (std::size_t t = 0; t < count; ++t) acc = std::fmaf(src.w(t), src.in(t)[v], acc);
    out[v] = acc;
  }
}

// Cuts count pixels into the fewest blocks of at most max_block pixels, their
// sizes as even as possible (7 by 6 as 4 + 3, not 6 + 1): a block of few
// pixels reads the weights for few fused multiply-adds. Each pixel's chain is
// the same in any block.
struct PixelBlocks {
  // blocks is the block count, base the smaller block size, and larger the number of blocks
  // holding base + 1 pixels.
  std::size_t blocks = 0, base = 0, larger = 0;
  PixelBlocks(std::size_t count, std::size_t max_block) {
    if (count == 0) return;
    // Worked: 7 pixels with max_block 6 gives blocks = 2, base = 3, larger = 1, so sizes 4 and 3;
    // 13 pixels give 5, 4, 4. Because blocks ≤ count, no block is empty. Zero pixels give zero
    // blocks, so size is never asked.
    blocks = (count + max_block - 1) / max_block;
    base = count / blocks;
    larger = count % blocks;  // the first blocks hold one pixel more
  }
  std::size_t size(std::size_t b) const { return base + (b < larger ? 1 : 0); }
};

// ---------------------------------------------------------------------------
// NEON.

#ifdef NYX_CONV_HAVE_NEON

// P pixels by NV four-float registers of output channels (from channel o).
template <int P, int NV>
void directBlockNeon(const float* const* in, float* const* out, std::size_t o,
                     std::size_t row_len, const float* w, std::ptrdiff_t w_step,
                     bool accumulate) {
  // P × NV accumulator registers; each pixel gets NV four-float registers, which hold output
  // channels o .. o + 4·NV − 1.
  float32x4_t acc[P][NV];
  const float* x[P];
  NYX_UNROLL for (int p = 0; p < P; ++p) {
    x[p] = in[p];
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      acc[p][v] = accumulate ? vld1q_f32(out[p] + o + 4 * v) : vdupq_n_f32(0.f);
  }
  // w now points to channel o of weight row 0, and each step of k moves it to the next row by
  // w_step.
  w += o;
  for (std::size_t k = 0; k < row_len; ++k, w += w_step) {
    float32x4_t wv[NV];
    // The NV weight vectors of row k are loaded once and reused by all P pixels, which is why
    // larger pixel blocks cost fewer weight loads per fused multiply-add.
    NYX_UNROLL for (int v = 0; v < NV; ++v) wv[v] = vld1q_f32(w + 4 * v);
    NYX_UNROLL for (int p = 0; p < P; ++p) {
      const float32x4_t b = vdupq_n_f32(x[p][k]);
      NYX_UNROLL for (int v = 0; v < NV; ++v) acc[p][v] = vfmaq_f32(acc[p][v], b, wv[v]);
    }
  }
  NYX_UNROLL for (int p = 0; p < P; ++p)
    NYX_UNROLL for (int v = 0; v < NV; ++v) vst1q_f32(out[p] + o + 4 * v, acc[p][v]);
}

template <int NV>
void directPixelBlocksNeon(const float* const* in, float* const* out, std::size_t count,
                           std::size_t o, std::size_t row_len, const float* w,
                           std::ptrdiff_t w_step, bool accumulate) {
  // Six pixels by up to four registers is 24 accumulators, plus the weight and broadcast
  // registers, within NEON's 32 vector registers.
  const PixelBlocks cut(count, 6);
  for (std::size_t b = 0, p = 0; b < cut.blocks; p += cut.size(b), ++b) {
    switch (cut.size(b)) {
      case 6: directBlockNeon<6, NV>(in + p, out + p, o, row_len, w, w_step, accumulate); break;
      case 5: directBlockNeon<5, NV>(in + p, out + p, o, row_len, w, w_step, accumulate); break;
      case 4: directBlockNeon<4, NV>(in + p, out + p, o, row_len, w, w_step, accumulate); break;
      case 3: directBlockNeon<3, NV>(in + p, out + p, o, row_len, w, w_step, accumulate); break;
      case 2: directBlockNeon<2, NV>(in + p, out + p, o, row_len, w, w_step, accumulate); break;
      // Only size 1 reaches the default, since PixelBlocks never yields a size outside 1..6 here.
      default: directBlockNeon<1, NV>(in + p, out + p, o, row_len, w, w_step, accumulate); break;
    }
  }
}

void directPixelsNeon(std::size_t oc, const float* const* in, float* const* out,
                      std::size_t count, std::size_t row_len, const float* w,
                      std::ptrdiff_t w_step, bool accumulate) {
  // Output channels go in groups of 16 (four registers); all pixel blocks run over one group
  // before moving to the next.
  for (std::size_t o = 0; o < oc; o += 16) {
    // The last group takes (oc − o) / 4 registers, which counts whole channels only when oc is a
    // multiple of 4. Example: oc = 44 runs groups at 0 and 16 with 4 registers and at 32 with 12 /
    // 4 = 3.
    switch (oc - o >= 16 ? 4 : (oc - o) / 4) {
      case 4: directPixelBlocksNeon<4>(in, out, count, o, row_len, w, w_step, accumulate); break;
      case 3: directPixelBlocksNeon<3>(in, out, count, o, row_len, w, w_step, accumulate); break;
      case 2: directPixelBlocksNeon<2>(in, out, count, o, row_len, w, w_step, accumulate); break;
      default: directPixelBlocksNeon<1>(in, out, count, o, row_len, w, w_step, accumulate); break;
    }
  }
}

template <class Src>
void chainNeon(float* out, const float* init, std::size_t n, const Src& src, std::size_t count) {
  // Up to 32 floats (eight vectors) stay in registers across all terms.
  for (std::size_t base = 0; base + 4 <= n; base += 32) {
    // Up to eight four-float registers per pass: for n = 42 the first pass covers 0..31 and the
    // second takes nv = 10 / 4 = 2, covering 32..39.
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
    // A pass with fewer than eight registers has reached the last multiple of 4, so nothing
    // vector-sized is left.
    if (nv < 8) break;
  }
  // Elements n − n % 4 .. n − 1 (40 and 41 when n = 42) go element by element.
  chainTail(out, init, n, src, count);
}

#endif  // NYX_CONV_HAVE_NEON

// ---------------------------------------------------------------------------
// x86 AVX2 + FMA. Every lane sees the same operations as in the portable
// twin.

#ifdef NYX_CONV_HAVE_X86

#define NYX_AVX2 __attribute__((target("avx2,fma")))

// P pixels by NV eight-float registers of output channels (from channel o);
// the last register covers the lanes of last (a maskload mask) only.
template <int P, int NV>
NYX_AVX2 void directBlockAvx2(const float* const* in, float* const* out, std::size_t o,
                              std::size_t row_len, const float* w, std::ptrdiff_t w_step,
                              __m256i last, bool accumulate) {
  // Same scheme as the NEON block, with eight-float registers and a lane mask only on the final
  // register.
  __m256 acc[P][NV];
  const float* x[P];
  NYX_UNROLL for (int p = 0; p < P; ++p) {
    x[p] = in[p];
    // The last register is loaded through the mask, so lanes past the group's channels are read as
    // zero instead of from memory.
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      acc[p][v] = !accumulate     ? _mm256_setzero_ps()
                  : v == NV - 1 ? _mm256_maskload_ps(out[p] + o + 8 * v, last)
                                : _mm256_loadu_ps(out[p] + o + 8 * v);
  }
  w += o;
  for (std::size_t k = 0; k < row_len; ++k, w += w_step) {
    __m256 wv[NV];
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      wv[v] = v == NV - 1 ? _mm256_maskload_ps(w + 8 * v, last) : _mm256_loadu_ps(w + 8 * v);
    NYX_UNROLL for (int p = 0; p < P; ++p) {
      // The input value of pixel p at position k is broadcast to all lanes and multiplied with
      // eight output channels' weights at once.
      const __m256 b = _mm256_broadcast_ss(x[p] + k);
      NYX_UNROLL for (int v = 0; v < NV; ++v) acc[p][v] = _mm256_fmadd_ps(b, wv[v], acc[p][v]);
    }
  }
  NYX_UNROLL for (int p = 0; p < P; ++p)
    NYX_UNROLL for (int v = 0; v < NV; ++v) {
      // The masked store writes only the active lanes, so channels beyond the group stay
      // untouched.
      if (v == NV - 1)
        _mm256_maskstore_ps(out[p] + o + 8 * v, last, acc[p][v]);
      else
        _mm256_storeu_ps(out[p] + o + 8 * v, acc[p][v]);
    }
}

template <int NV>
NYX_AVX2 void directPixelBlocksAvx2(const float* const* in, float* const* out, std::size_t count,
                                    std::size_t o, std::size_t row_len, const float* w,
                                    std::ptrdiff_t w_step, __m256i last, bool accumulate) {
  const PixelBlocks cut(count, 6);
  for (std::size_t b = 0, p = 0; b < cut.blocks; p += cut.size(b), ++b) {
    switch (cut.size(b)) {
      case 6: directBlockAvx2<6, NV>(in + p, out + p, o, row_len, w, w_step, last, accumulate); break;
      case 5: directBlockAvx2<5, NV>(in + p, out + p, o, row_len, w, w_step, last, accumulate); break;
      case 4: directBlockAvx2<4, NV>(in + p, out + p, o, row_len, w, w_step, last, accumulate); break;
      case 3: directBlockAvx2<3, NV>(in + p, out + p, o, row_len, w, w_step, last, accumulate); break;
      case 2: directBlockAvx2<2, NV>(in + p, out + p, o, row_len, w, w_step, last, accumulate); break;
      default: directBlockAvx2<1, NV>(in + p, out + p, o, row_len, w, w_step, last, accumulate); break;
    }
  }
}

NYX_AVX2 void directPixelsAvx2(std::size_t oc, const float* const* in, float* const* out,
                               std::size_t count, std::size_t row_len, const float* w,
                               std::ptrdiff_t w_step, bool accumulate) {
  for (std::size_t o = 0; o < oc; o += 16) {
    // With oc a multiple of 4, left is one of the four values listed; groups before the last have
    // 16.
    const std::size_t left = oc - o < 16 ? oc - o : 16;  // 4, 8, 12 or 16
    // Only 4 or 8 lanes can be live in the final register: 12 channels are one full register and
    // one of 4 lanes, and 16 are two full registers.
    const int lanes = static_cast<int>(left % 8 == 0 ? 8 : 4);
    // Lane i is all ones when i < lanes: lanes = 4 gives ones in lanes 0..3 and zeros in 4..7, the
    // form maskload and maskstore test.
    const __m256i last = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    // More than 8 channels need two registers, the second masked by last; 4 or 8 need one.
    if (left > 8)
      directPixelBlocksAvx2<2>(in, out, count, o, row_len, w, w_step, last, accumulate);
    else
      directPixelBlocksAvx2<1>(in, out, count, o, row_len, w, w_step, last, accumulate);
  }
}

// NV eight-float registers (NV * 8 floats from base) across all terms.
template <int NV, class Src>
NYX_AVX2 inline void chainBlockAvx2(float* out, const float* init, std::size_t base,
                                    const Src& src, std::size_t count) {
  // Loads and stores are unaligned and not masked, so all NV·8 floats from base must lie inside n.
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
  // Blocks of 64 floats keep eight accumulators live across all terms.
  for (; base + 64 <= n; base += 64) chainBlockAvx2<8>(out, init, base, src, count);
  // One more block for the rest's whole eight-float registers; fewer than 8 left means none.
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
  // Moves base past the floats that the switch just covered.
  base += (n - base) / 8 * 8;
  // At most one four-float register fits before the n % 4 tail. Example: n = 92 covers 88..91
  // here.
  if (base + 4 <= n) {
    __m128 acc = init ? _mm_loadu_ps(init + base) : _mm_setzero_ps();
    for (std::size_t t = 0; t < count; ++t)
      acc = _mm_fmadd_ps(_mm_set1_ps(src.w(t)), _mm_loadu_ps(src.in(t) + base), acc);
    _mm_storeu_ps(out + base, acc);
  }
  // Worked: n = 90 runs one 64-float block, then 3 registers for 64..87; 88 + 4 > 90 skips the SSE
  // step and the tail computes 88 and 89.
  chainTail(out, init, n, src, count);
}

// K chains with the same terms over K bases, NV eight-float registers each.
template <int NV, int K>
NYX_AVX2 inline void chainMultiBlockAvx2(float* const* outs, std::ptrdiff_t out_offset,
                                         const float* const* bases, std::ptrdiff_t ch,
                                         const float* init, const float* w,
                                         const std::ptrdiff_t* off, std::size_t count) {
  // Chain k reads bases[k] + ch + offsets[t] and writes outs[k] + out_offset + ch; all K chains
  // share the weights, offsets and init.
  __m256 acc[K][NV];
  const float* b[K];
  NYX_UNROLL for (int k = 0; k < K; ++k) {
    b[k] = bases[k] + ch;
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      acc[k][v] = init ? _mm256_loadu_ps(init + ch + 8 * v) : _mm256_setzero_ps();
  }
  for (std::size_t t = 0; t < count; ++t) {
    // Each term's weight is broadcast once and used by all K × NV accumulators, so the weight
    // costs are shared across chains.
    const __m256 wv = _mm256_set1_ps(w[t]);
    const std::ptrdiff_t o = off[t];
    NYX_UNROLL for (int k = 0; k < K; ++k) {
      const float* in = b[k] + o;
      NYX_UNROLL for (int v = 0; v < NV; ++v)
        acc[k][v] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(in + 8 * v), acc[k][v]);
    }
  }
  NYX_UNROLL for (int k = 0; k < K; ++k)
    NYX_UNROLL for (int v = 0; v < NV; ++v) _mm256_storeu_ps(outs[k] + out_offset + ch + 8 * v, acc[k][v]);
}

// The chains left after the blocks of K (fewer than K): one block of as many.
template <int NV, int K>
NYX_AVX2 void chainMultiRestAvx2(float* const* outs, std::ptrdiff_t out_offset,
                                 const float* const* bases, std::size_t rest, std::ptrdiff_t ch,
                                 const float* init, const float* w, const std::ptrdiff_t* off,
                                 std::size_t count) {
  // Counts K down until it equals rest, so exactly rest chains run as one block; rest = 0 reaches
  // K = 0 and does nothing.
  if constexpr (K >= 1) {
    if (rest == K)
      chainMultiBlockAvx2<NV, K>(outs, out_offset, bases, ch, init, w, off, count);
    else
      chainMultiRestAvx2<NV, K - 1>(outs, out_offset, bases, rest, ch, init, w, off, count);
  }
}

template <int NV>
NYX_AVX2 void chainMultiAvx2(float* const* outs, std::ptrdiff_t out_offset,
                             const float* const* bases, std::size_t nb, std::ptrdiff_t ch,
                             const float* init, const float* w, const std::ptrdiff_t* off,
                             std::size_t count) {
  // Enough independent accumulators (K * NV) to hide the latency of the
  // fused adds, few enough to stay in the sixteen registers.
  constexpr int K = NV == 1 ? 8 : NV == 2 ? 4 : NV == 3 ? 3 : 2;
  // Full blocks of K chains first; fewer than K chains remain afterwards.
  std::size_t k = 0;
  for (; k + K <= nb; k += K)
    chainMultiBlockAvx2<NV, K>(outs + k, out_offset, bases + k, ch, init, w, off, count);
  // Example: K = 4 with nb = 10 runs two blocks of 4 and then one of 2.
  chainMultiRestAvx2<NV, K - 1>(outs + k, out_offset, bases + k, nb - k, ch, init, w, off, count);
}

// As with NYX_AVX2, these bodies are compiled for AVX-512 regardless of the build flags and are
// reached only after cpuHasAvx512.
#define NYX_AVX512 __attribute__((target("avx512f,avx2,fma")))

// GCC's AVX-512 headers build some values from deliberately undefined
// registers, which its flow analysis reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// K chains with the same terms over K bases, NV sixteen-float registers each.
template <int NV, int K>
NYX_AVX512 inline void chainMultiBlockAvx512(float* const* outs, std::ptrdiff_t out_offset,
                                             const float* const* bases, std::ptrdiff_t ch,
                                             const float* init, const float* w,
                                             const std::ptrdiff_t* off, std::size_t count) {
  // The AVX-512 counterpart of chainMultiBlockAvx2, with sixteen-float registers. It has no mask,
  // so n must be a multiple of 16.
  __m512 acc[K][NV];
  const float* b[K];
  NYX_UNROLL for (int k = 0; k < K; ++k) {
    b[k] = bases[k] + ch;
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      acc[k][v] = init ? _mm512_loadu_ps(init + ch + 16 * v) : _mm512_setzero_ps();
  }
  for (std::size_t t = 0; t < count; ++t) {
    const __m512 wv = _mm512_set1_ps(w[t]);
    const std::ptrdiff_t o = off[t];
    NYX_UNROLL for (int k = 0; k < K; ++k) {
      const float* in = b[k] + o;
      NYX_UNROLL for (int v = 0; v < NV; ++v)
        acc[k][v] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(in + 16 * v), acc[k][v]);
    }
  }
  NYX_UNROLL for (int k = 0; k < K; ++k)
    NYX_UNROLL for (int v = 0; v < NV; ++v) _mm512_storeu_ps(outs[k] + out_offset + ch + 16 * v, acc[k][v]);
}

template <int NV, int K>
NYX_AVX512 void chainMultiRestAvx512(float* const* outs, std::ptrdiff_t out_offset,
                                     const float* const* bases, std::size_t rest,
                                     std::ptrdiff_t ch, const float* init, const float* w,
                                     const std::ptrdiff_t* off, std::size_t count) {
  // Peels K down to rest as in chainMultiRestAvx2; rest = 0 runs nothing.
  if constexpr (K >= 1) {
    if (rest == K)
      chainMultiBlockAvx512<NV, K>(outs, out_offset, bases, ch, init, w, off, count);
    else
      chainMultiRestAvx512<NV, K - 1>(outs, out_offset, bases, rest, ch, init, w, off, count);
  }
}

template <int NV>
NYX_AVX512 void chainMultiAvx512(float* const* outs, std::ptrdiff_t out_offset,
                                 const float* const* bases, std::size_t nb, std::ptrdiff_t ch,
                                 const float* init, const float* w, const std::ptrdiff_t* off,
                                 std::size_t count) {
  // Twelve or more independent accumulators hide the latency of the fused
  // adds on two pipes; the chains left over go as one smaller block.
  constexpr int K = NV == 1 ? 12 : NV == 2 ? 6 : NV == 3 ? 4 : 3;
  // Twelve accumulators for every NV (12·1, 6·2, 4·3, 3·4) plus the broadcast weight fit the 32
  // registers.
  std::size_t k = 0;
  for (; k + K <= nb; k += K)
    chainMultiBlockAvx512<NV, K>(outs + k, out_offset, bases + k, ch, init, w, off, count);
  // Example: NV = 2 gives K = 6, and nb = 14 runs 6, 6 and one block of 2.
  chainMultiRestAvx512<NV, K - 1>(outs + k, out_offset, bases + k, nb - k, ch, init, w, off,
                                  count);
}

// P pixels by NV sixteen-float registers of output channels (from channel
// o); the last register covers the lanes of last only.
template <int P, int NV>
NYX_AVX512 void directBlockAvx512(const float* const* in, float* const* out, std::size_t o,
                                  std::size_t row_len, const float* w, std::ptrdiff_t w_step,
                                  __mmask16 last, bool accumulate) {
  // Like directBlockAvx2, but the mask is a bit mask and masked-out lanes neither load nor store.
  __m512 acc[P][NV];
  const float* x[P];
  NYX_UNROLL for (int p = 0; p < P; ++p) {
    x[p] = in[p];
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      acc[p][v] = _mm512_maskz_loadu_ps(
          !accumulate ? __mmask16(0) : v == NV - 1 ? last : __mmask16(0xFFFF),
          out[p] + o + 16 * v);
  }
  w += o;
  for (std::size_t k = 0; k < row_len; ++k, w += w_step) {
    __m512 wv[NV];
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      wv[v] = _mm512_maskz_loadu_ps(v == NV - 1 ? last : __mmask16(0xFFFF), w + 16 * v);
    NYX_UNROLL for (int p = 0; p < P; ++p) {
      const __m512 b = _mm512_set1_ps(x[p][k]);
      NYX_UNROLL for (int v = 0; v < NV; ++v) acc[p][v] = _mm512_fmadd_ps(b, wv[v], acc[p][v]);
    }
  }
  // Masked stores leave channels outside last unchanged.
  NYX_UNROLL for (int p = 0; p < P; ++p)
    NYX_UNROLL for (int v = 0; v < NV; ++v)
      _mm512_mask_storeu_ps(out[p] + o + 16 * v, v == NV - 1 ? last : __mmask16(0xFFFF),
                            acc[p][v]);
}

// A block of n pixels (1 <= n <= 12; at most 6 when NV >= 3).
template <int NV>
NYX_AVX512 void directSizedBlockAvx512(std::size_t n, const float* const* in, float* const* out,
                                       std::size_t o, std::size_t row_len, const float* w,
                                       std::ptrdiff_t w_step, __mmask16 last, bool accumulate) {
// For NV ≥ 3 the clamp keeps P × NV accumulators at or below 24 of the 32 registers. Those blocks
// come from a cut of at most 6 pixels, so the clamped cases above 6 are not reached.
#define NYX_DIRECT_BLOCK(P) \
  case P: return directBlockAvx512<(NV >= 3 && P > 6 ? 6 : P), NV>(in, out, o, row_len, w, w_step, last, accumulate)
  switch (n) {
    NYX_DIRECT_BLOCK(12);
    NYX_DIRECT_BLOCK(11);
    NYX_DIRECT_BLOCK(10);
    NYX_DIRECT_BLOCK(9);
    NYX_DIRECT_BLOCK(8);
    NYX_DIRECT_BLOCK(7);
    NYX_DIRECT_BLOCK(6);
    NYX_DIRECT_BLOCK(5);
    NYX_DIRECT_BLOCK(4);
    NYX_DIRECT_BLOCK(3);
    NYX_DIRECT_BLOCK(2);
    // Reached only by size 1, because blocks are never empty.
    default: return directBlockAvx512<1, NV>(in, out, o, row_len, w, w_step, last, accumulate);
  }
#undef NYX_DIRECT_BLOCK
}

template <int NV>
NYX_AVX512 void directPixelBlocksAvx512(const float* const* in, float* const* out,
                                        std::size_t count, std::size_t o, std::size_t row_len,
                                        const float* w, std::ptrdiff_t w_step, __mmask16 last,
                                        bool accumulate) {
  // Twelve pixels fit when NV ≤ 2 (at most 24 accumulators); wider channel groups take at most six
  // pixels.
  const PixelBlocks cut(count, NV >= 3 ? 6 : 12);
  for (std::size_t b = 0, p = 0; b < cut.blocks; p += cut.size(b), ++b)
    directSizedBlockAvx512<NV>(cut.size(b), in + p, out + p, o, row_len, w, w_step, last, accumulate);
}

NYX_AVX512 void directPixelsAvx512(std::size_t oc, const float* const* in, float* const* out,
                                   std::size_t count, std::size_t row_len, const float* w,
                                   std::ptrdiff_t w_step, bool accumulate) {
  // Output channels go in groups of 64, four sixteen-float registers.
  for (std::size_t o = 0; o < oc; o += 64) {
    const std::size_t left = oc - o < 64 ? oc - o : 64;
    // nv is the number of registers the group needs, rounded up; tail is the live lane count of
    // the last one, 1..16.
    const int nv = static_cast<int>((left + 15) / 16);
    const std::size_t tail = left - 16 * static_cast<std::size_t>(nv - 1);
    // Worked: left = 36 gives nv = 3, tail = 36 − 32 = 4, last = 0x000F. left = 64 gives tail = 16
    // and last = 0xFFFF; the shift is unsigned, so 1u << 16 does not overflow.
    const __mmask16 last = static_cast<__mmask16>((1u << tail) - 1u);
    if (nv == 4)
      directPixelBlocksAvx512<4>(in, out, count, o, row_len, w, w_step, last, accumulate);
    else if (nv == 3)
      directPixelBlocksAvx512<3>(in, out, count, o, row_len, w, w_step, last, accumulate);
    else if (nv == 2)
      directPixelBlocksAvx512<2>(in, out, count, o, row_len, w, w_step, last, accumulate);
    else
      directPixelBlocksAvx512<1>(in, out, count, o, row_len, w, w_step, last, accumulate);
  }
}

// Computed once, on the first call, and then reused; the x86 paths test it before every dispatch.
bool cpuHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
                          __builtin_cpu_supports("fma");
  return has;
}

// AVX2 without FMA is not enough, since every kernel here uses fused multiply-add.
bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// The AVX2 kernels serve both x86 paths.
bool isX86Vector(ConvVecPath path) {
  // A requested x86 path counts only when the CPU supports it; otherwise the callers drop to the
  // portable body.
  return (path == ConvVecPath::avx2 && cpuHasAvx2()) ||
         (path == ConvVecPath::avx512 && cpuHasAvx512());
}

#endif  // NYX_CONV_HAVE_X86

}  // namespace

// The fastest path this build and CPU support: NEON whenever it is compiled in, otherwise AVX-512,
// then AVX2, then portable.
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

// portable always comes first and is always present; the vector paths follow only when built and
// supported.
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
  // Reached only by a value outside the enumerators.
  return "unknown";
}

void directPixels(std::size_t oc, const float* const* in, float* const* out, std::size_t count,
                  std::size_t row_len, const float* w, std::ptrdiff_t w_step, bool accumulate,
                  ConvVecPath path) {
  // Nothing to compute; this also keeps PixelBlocks and the channel loops from running on empty
  // input.
  if (count == 0 || oc == 0) return;
#ifdef NYX_CONV_HAVE_NEON
  if (path == ConvVecPath::neon)
    return directPixelsNeon(oc, in, out, count, row_len, w, w_step, accumulate);
#endif
#ifdef NYX_CONV_HAVE_X86
  // The AVX-512 kernel runs only for the avx512 path; the avx2 path never reaches it.
  if (path == ConvVecPath::avx512 && cpuHasAvx512())
    return directPixelsAvx512(oc, in, out, count, row_len, w, w_step, accumulate);
  // The avx2 path, or avx512 on a CPU that lacks it... is excluded here: avx512 reaches this line
  // only when AVX-512 is supported, so this serves avx2 on a CPU with AVX2 and FMA.
  if (isX86Vector(path))
    return directPixelsAvx2(oc, in, out, count, row_len, w, w_step, accumulate);
#endif
  (void)path;
  // Fallback for portable, for a path that is unsupported here (for example neon on x86), and for
  // a vector path the CPU lacks.
  directPixelsPortable(oc, in, out, count, row_len, w, w_step, accumulate);
}

namespace {

// Chains have no AVX-512 body of their own, so both x86 paths use chainAvx2 here.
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

// Each term supplies its own weight and input address; see chainPortable for the sum formed.
void chainTerms(float* out, const float* init, std::size_t n, const ChainTerm* terms,
                std::size_t count, ConvVecPath path) {
  chain(out, init, n, TermArray{terms}, count, path);
}

// nb chains that share weights and offsets, chain k over bases[k] into outs[k] + out_offset, each
// of n floats.
void chainOffsetsMulti(float* const* outs, std::ptrdiff_t out_offset,
                       const float* const* bases, std::size_t nb, const float* init,
                       std::size_t n, const float* weights, const std::ptrdiff_t* offsets,
                       std::size_t count, ConvVecPath path) {
#ifdef NYX_CONV_HAVE_X86
  // The AVX-512 multi-chain body needs n to be a multiple of 16; otherwise an AVX-512 request may
  // still take the AVX2 branch below.
  if (path == ConvVecPath::avx512 && cpuHasAvx512() && n % 16 == 0) {
    for (std::size_t ch = 0; ch < n; ch += 64) {
      const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(ch);
      // Channel blocks of up to 64: n = 80 runs 4 registers at ch = 0 and (80 − 64) / 16 = 1 at ch
      // = 64.
      switch ((n - ch) >= 64 ? 4 : (n - ch) / 16) {
        case 4: chainMultiAvx512<4>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        case 3: chainMultiAvx512<3>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        case 2: chainMultiAvx512<2>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
        default: chainMultiAvx512<1>(outs, out_offset, bases, nb, c, init, weights, offsets, count); break;
      }
    }
    return;
  }
  // Example: avx512 with n = 40 fails 40 % 16 == 0 and comes here. It runs 4 registers at ch = 0
  // and 1 at ch = 32.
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
  // Other widths, or paths without a multi-chain body, run the chains one by one, each through the
  // single-chain dispatch.
  for (std::size_t k = 0; k < nb; ++k)
    chainOffsets(outs[k] + out_offset, init, n, bases[k], weights, offsets, count, path);
}

// Terms read base + offsets[t], so the caller's offsets address the input relative to base.
void chainOffsets(float* out, const float* init, std::size_t n, const float* base,
                  const float* weights, const std::ptrdiff_t* offsets, std::size_t count,
                  ConvVecPath path) {
  chain(out, init, n, TermOffsets{base, weights, offsets}, count, path);
}

}  // namespace meat_simd128
}  // namespace cnn
}  // namespace nyx
