#include "recognition/search_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "utils/error.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define LUMIVEX_SEARCH_NEON 1
#elif defined(__x86_64__)
#include <immintrin.h>
#define LUMIVEX_SEARCH_X86 1
#define LUMIVEX_SSSE3 __attribute__((target("ssse3")))
#define LUMIVEX_AVX2 __attribute__((target("avx2,fma")))
#define LUMIVEX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni,avx2,fma")))
#endif

namespace zorb {
namespace lumivex {

namespace {

// Rows a kernel call measures against one query at a time.
constexpr std::size_t kBlock = 64;

// int4 rows of up to this many bytes keep their sums in 16-bit lanes: 1024
// squared differences of at most 225 spread over eight lanes stay below 2^15.
constexpr std::size_t kMaxRowBytes16 = 512;

// --- portable kernels --------------------------------------------------------

float float32Portable(const float* a, const float* b, std::size_t n) {
  float acc = 0.f;
  for (std::size_t j = 0; j < n; ++j) {
    const float d = a[j] - b[j];
    acc = std::fmaf(d, d, acc);
  }
  return acc;
}

inline int lowNibble(unsigned char x) { return static_cast<int>(static_cast<signed char>(x << 4)) >> 4; }
inline int highNibble(unsigned char x) { return static_cast<int>(static_cast<signed char>(x)) >> 4; }

// Exact integer sum of squared nibble differences over `bytes` bytes; the
// general vector kernels finish their last bytes (fewer than 8) with it.
std::int32_t int4SumPortable(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  std::int32_t s = 0;
  for (std::size_t j = 0; j < bytes; ++j) {
    const int dh = highNibble(a[j]) - highNibble(b[j]);
    const int dl = lowNibble(a[j]) - lowNibble(b[j]);
    s += dh * dh + dl * dl;
  }
  return s;
}

// Distances of one query to `count` rows. A kernel may also fetch ahead the
// rows rows[count, count + ahead), which the caller measures next.
using Float32RowsFn = void (*)(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                               float* out, std::size_t ahead);
using Int4RowsFn = void (*)(const unsigned char* q, const unsigned char* const* rows, std::size_t count,
                            std::size_t bytes, float* out, std::size_t ahead);

void float32RowsPortable(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out,
                         std::size_t) {
  for (std::size_t e = 0; e < count; ++e) out[e] = float32Portable(q, rows[e], n);
}

void int4RowsPortable(const unsigned char* q, const unsigned char* const* rows, std::size_t count,
                      std::size_t bytes, float* out, std::size_t) {
  for (std::size_t e = 0; e < count; ++e) out[e] = static_cast<float>(int4SumPortable(q, rows[e], bytes));
}

#if defined(LUMIVEX_SEARCH_X86)
// --- x86-64 ------------------------------------------------------------------
//
// int4 rows: every byte is xor-ed with 0x88, which turns each signed nibble
// into its value plus 8 (0..15); differences of those are the differences of
// the signed values. |a - b| squared and summed in pairs (maddubs) gives
// 16-bit lanes of at most 450, summed exactly into 32 bits at the end.

bool cpuHasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

bool cpuHasAvx2Fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

bool cpuHasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return cpuHasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
  }();
  return has;
}

namespace ssse3 {

LUMIVEX_SSSE3 inline __m128i mask4() { return _mm_set1_epi8(0x0F); }
LUMIVEX_SSSE3 inline __m128i bias() { return _mm_set1_epi8(static_cast<char>(0x88)); }

// Low and high nibbles (plus 8) of 16 bytes.
LUMIVEX_SSSE3 inline void nibbles16(const unsigned char* p, __m128i& lo, __m128i& hi) {
  const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bias());
  lo = _mm_and_si128(v, mask4());
  hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask4());
}

// The nibbles (plus 8) of 8 bytes in one vector: low ones in bytes 0-7, high
// ones in bytes 8-15.
LUMIVEX_SSSE3 inline __m128i nibbles8(const unsigned char* p) {
  const __m128i v = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), bias());
  return _mm_and_si128(_mm_unpacklo_epi64(v, _mm_srli_epi16(v, 4)), mask4());
}

// Per 16-bit lane: the sum of two squared differences.
LUMIVEX_SSSE3 inline __m128i squares(__m128i a, __m128i b) {
  const __m128i d = _mm_abs_epi8(_mm_sub_epi8(a, b));
  return _mm_maddubs_epi16(d, d);
}

LUMIVEX_SSSE3 inline __m128i widen(__m128i acc16) { return _mm_madd_epi16(acc16, _mm_set1_epi16(1)); }

LUMIVEX_SSSE3 inline std::int32_t total(__m128i v) {
  v = _mm_hadd_epi32(v, v);
  v = _mm_hadd_epi32(v, v);
  return _mm_cvtsi128_si32(v);
}

// Any width: 16 bytes a step (in runs short enough for 16-bit lanes), then
// 8, then the last bytes one by one.
LUMIVEX_SSSE3 std::int32_t sumAnyWidth(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  __m128i acc32 = _mm_setzero_si128();
  std::size_t j = 0;
  while (j + 16 <= bytes) {
    const std::size_t stop = j + std::min<std::size_t>((bytes - j) / 16 * 16, kMaxRowBytes16);
    __m128i acc16 = _mm_setzero_si128();
    for (; j < stop; j += 16) {
      __m128i alo, ahi, blo, bhi;
      nibbles16(a + j, alo, ahi);
      nibbles16(b + j, blo, bhi);
      acc16 = _mm_add_epi16(acc16, _mm_add_epi16(squares(alo, blo), squares(ahi, bhi)));
    }
    acc32 = _mm_add_epi32(acc32, widen(acc16));
  }
  if (j + 8 <= bytes) {
    acc32 = _mm_add_epi32(acc32, widen(squares(nibbles8(a + j), nibbles8(b + j))));
    j += 8;
  }
  return total(acc32) + int4SumPortable(a + j, b + j, bytes - j);
}

LUMIVEX_SSSE3 void rowsAnyWidth(const unsigned char* q, const unsigned char* const* rows, std::size_t count,
                                std::size_t bytes, float* out, std::size_t) {
  for (std::size_t e = 0; e < count; ++e) out[e] = static_cast<float>(sumAnyWidth(q, rows[e], bytes));
}

// One row width: the query's nibbles are prepared once; 16 bytes a step and
// one 8-byte step for widths 8 more than a multiple of 16; four rows summed
// together.
template <std::size_t BYTES>
struct Rows {
  static_assert(BYTES % 8 == 0 && BYTES >= 16 && BYTES <= kMaxRowBytes16, "row width");
  static constexpr std::size_t STEPS = BYTES / 16;
  static constexpr bool TAIL = BYTES % 16 != 0;
  static constexpr std::size_t VECTORS = 2 * STEPS + (TAIL ? 1 : 0);

  LUMIVEX_SSSE3 static __m128i row(const __m128i* qv, const unsigned char* r) {
    __m128i acc = _mm_setzero_si128();
    for (std::size_t j = 0; j < STEPS; ++j) {
      __m128i lo, hi;
      nibbles16(r + 16 * j, lo, hi);
      acc = _mm_add_epi16(acc, _mm_add_epi16(squares(qv[2 * j], lo), squares(qv[2 * j + 1], hi)));
    }
    if constexpr (TAIL) acc = _mm_add_epi16(acc, squares(qv[2 * STEPS], nibbles8(r + 16 * STEPS)));
    return widen(acc);
  }

  LUMIVEX_SSSE3 static void four(const __m128i* qv, const unsigned char* const* r, float* out) {
    const __m128i s01 = _mm_hadd_epi32(row(qv, r[0]), row(qv, r[1]));
    const __m128i s23 = _mm_hadd_epi32(row(qv, r[2]), row(qv, r[3]));
    _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_hadd_epi32(s01, s23)));
  }

  LUMIVEX_SSSE3 static void run(const unsigned char* q, const unsigned char* const* rows, std::size_t count,
                                std::size_t, float* out, std::size_t) {
    __m128i qv[VECTORS];
    for (std::size_t j = 0; j < STEPS; ++j) nibbles16(q + 16 * j, qv[2 * j], qv[2 * j + 1]);
    if constexpr (TAIL) qv[2 * STEPS] = nibbles8(q + 16 * STEPS);
    std::size_t e = 0;
    for (; e + 4 <= count; e += 4) four(qv, rows + e, out + e);
    for (; e < count; ++e) out[e] = static_cast<float>(total(row(qv, rows[e])));
  }
};

}  // namespace ssse3

namespace avx2 {

LUMIVEX_AVX2 inline __m256i mask4() { return _mm256_set1_epi8(0x0F); }
LUMIVEX_AVX2 inline __m256i bias() { return _mm256_set1_epi8(static_cast<char>(0x88)); }

LUMIVEX_AVX2 inline void nibbles(__m256i v, __m256i& lo, __m256i& hi) {
  v = _mm256_xor_si256(v, bias());
  lo = _mm256_and_si256(v, mask4());
  hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask4());
}

// 16 bytes of row a in the low half, 16 bytes of row b in the high half.
LUMIVEX_AVX2 inline __m256i load2x16(const unsigned char* a, const unsigned char* b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// The nibbles of 8 bytes of row a (low half) and of row b (high half), each
// half as ssse3::nibbles8 lays them out.
LUMIVEX_AVX2 inline __m256i nibbles2x8(const unsigned char* a, const unsigned char* b) {
  const __m256i v = _mm256_xor_si256(
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), 1),
      bias());
  return _mm256_and_si256(_mm256_unpacklo_epi64(v, _mm256_srli_epi16(v, 4)), mask4());
}

LUMIVEX_AVX2 inline __m256i squares(__m256i a, __m256i b) {
  const __m256i d = _mm256_abs_epi8(_mm256_sub_epi8(a, b));
  return _mm256_maddubs_epi16(d, d);
}

LUMIVEX_AVX2 inline __m256i widen(__m256i acc16) { return _mm256_madd_epi16(acc16, _mm256_set1_epi16(1)); }

LUMIVEX_AVX2 inline __m256i broadcast(__m128i v) { return _mm256_broadcastsi128_si256(v); }

// Eight rows, each an 8-lane vector x[i] of partial sums: lane i of the
// result is the total of x[i].
LUMIVEX_AVX2 inline __m256i totals8(const __m256i* x) {
  const __m256i h0123 = _mm256_hadd_epi32(_mm256_hadd_epi32(x[0], x[1]), _mm256_hadd_epi32(x[2], x[3]));
  const __m256i h4567 = _mm256_hadd_epi32(_mm256_hadd_epi32(x[4], x[5]), _mm256_hadd_epi32(x[6], x[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                          _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

// Eight rows held two to a vector (row 2i in the low half of y[i], row
// 2i + 1 in the high half): lane i of the result is the total of row i.
LUMIVEX_AVX2 inline __m256i totals8InPairs(const __m256i* y) {
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(y[0], y[1]), _mm256_hadd_epi32(y[2], y[3]));
  return _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Narrow rows (16 or 24 bytes): two rows to a vector, eight rows a group.
template <std::size_t BYTES>
struct NarrowRows {
  static_assert(BYTES == 16 || BYTES == 24, "narrow row width");
  static constexpr bool TAIL = BYTES == 24;

  struct Query {
    __m256i lo, hi, tail;
  };

  LUMIVEX_AVX2 static __m256i pair(const Query& qv, const unsigned char* a, const unsigned char* b) {
    __m256i lo, hi;
    nibbles(load2x16(a, b), lo, hi);
    __m256i acc = _mm256_add_epi16(squares(qv.lo, lo), squares(qv.hi, hi));
    if constexpr (TAIL) acc = _mm256_add_epi16(acc, squares(qv.tail, nibbles2x8(a + 16, b + 16)));
    return widen(acc);
  }

  LUMIVEX_AVX2 static void eight(const Query& qv, const unsigned char* const* r, float* out) {
    const __m256i y[4] = {pair(qv, r[0], r[1]), pair(qv, r[2], r[3]), pair(qv, r[4], r[5]), pair(qv, r[6], r[7])};
    _mm256_storeu_ps(out, _mm256_cvtepi32_ps(totals8InPairs(y)));
  }

  LUMIVEX_AVX2 static void run(const unsigned char* q, const unsigned char* const* rows, std::size_t count,
                               std::size_t, float* out, std::size_t) {
    Query qv;
    __m128i lo, hi;
    ssse3::nibbles16(q, lo, hi);
    qv.lo = broadcast(lo);
    qv.hi = broadcast(hi);
    qv.tail = TAIL ? broadcast(ssse3::nibbles8(q + 16)) : _mm256_setzero_si256();
    std::size_t e = 0;
    for (; e + 8 <= count; e += 8) eight(qv, rows + e, out + e);
    if (e < count) {
      const unsigned char* padded[8];
      float results[8];
      for (std::size_t i = 0; i < 8; ++i) padded[i] = rows[std::min(e + i, count - 1)];
      eight(qv, padded, results);
      for (std::size_t i = 0; e + i < count; ++i) out[e + i] = results[i];
    }
  }
};

// Rows of 32 bytes and more: 32 bytes a step, eight rows a group.
template <std::size_t BYTES>
struct WideRows {
  static_assert(BYTES % 32 == 0 && BYTES <= kMaxRowBytes16, "wide row width");
  static constexpr std::size_t STEPS = BYTES / 32;

  LUMIVEX_AVX2 static __m256i row(const __m256i* qv, const unsigned char* r) {
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t j = 0; j < STEPS; ++j) {
      __m256i lo, hi;
      nibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32 * j)), lo, hi);
      acc = _mm256_add_epi16(acc, _mm256_add_epi16(squares(qv[2 * j], lo), squares(qv[2 * j + 1], hi)));
    }
    return widen(acc);
  }

  LUMIVEX_AVX2 static void eight(const __m256i* qv, const unsigned char* const* r, float* out) {
    const __m256i x[8] = {row(qv, r[0]), row(qv, r[1]), row(qv, r[2]), row(qv, r[3]),
                          row(qv, r[4]), row(qv, r[5]), row(qv, r[6]), row(qv, r[7])};
    _mm256_storeu_ps(out, _mm256_cvtepi32_ps(totals8(x)));
  }

  LUMIVEX_AVX2 static void run(const unsigned char* q, const unsigned char* const* rows, std::size_t count,
                               std::size_t, float* out, std::size_t) {
    __m256i qv[2 * STEPS];
    for (std::size_t j = 0; j < STEPS; ++j)
      nibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * j)), qv[2 * j], qv[2 * j + 1]);
    std::size_t e = 0;
    for (; e + 8 <= count; e += 8) eight(qv, rows + e, out + e);
    if (e < count) {
      const unsigned char* padded[8];
      float results[8];
      for (std::size_t i = 0; i < 8; ++i) padded[i] = rows[std::min(e + i, count - 1)];
      eight(qv, padded, results);
      for (std::size_t i = 0; e + i < count; ++i) out[e + i] = results[i];
    }
  }
};

// Eight float32 rows at a time: an 8 x 8 transpose puts feature j of every row
// in one register, so each lane accumulates its own row in feature order.
LUMIVEX_AVX2 void float32Rows8(const float* q, const float* const* rows, std::size_t n, float* out) {
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t j = 0; j < n; j += 8) {
    const __m256 r0 = _mm256_loadu_ps(rows[0] + j), r1 = _mm256_loadu_ps(rows[1] + j);
    const __m256 r2 = _mm256_loadu_ps(rows[2] + j), r3 = _mm256_loadu_ps(rows[3] + j);
    const __m256 r4 = _mm256_loadu_ps(rows[4] + j), r5 = _mm256_loadu_ps(rows[5] + j);
    const __m256 r6 = _mm256_loadu_ps(rows[6] + j), r7 = _mm256_loadu_ps(rows[7] + j);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    const __m256 f[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                         _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                         _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                         _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    for (int k = 0; k < 8; ++k) {
      const __m256 d = _mm256_sub_ps(_mm256_set1_ps(q[j + k]), f[k]);
      acc = _mm256_fmadd_ps(d, d, acc);
    }
  }
  _mm256_storeu_ps(out, acc);
}

void float32Rows(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out,
                 std::size_t) {
  std::size_t e = 0;
  if (n % 8 == 0)
    for (; e + 8 <= count; e += 8) float32Rows8(q, rows + e, n, out + e);
  for (; e < count; ++e) out[e] = float32Portable(q, rows[e], n);
}

}  // namespace avx2

// GCC's AVX-512 headers build some values from deliberately undefined
// registers, which its flow analysis reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace avx512 {

// --- float32 -----------------------------------------------------------------
//
// Sixteen rows a register: the 32 bytes at feature j of row i (i < 8) and of
// row i + 8 share register i; 4 x 4 transposes inside the 128-bit lanes and a
// shuffle of 128-bit lanes leave in f[k] feature j + k of every row, so that
// each lane accumulates its own row in feature order, as the portable kernel
// does. Lanes hold rows 0-3, 8-11, 4-7, 12-15 in that order.

LUMIVEX_AVX512 inline __m512 load2x8(const float* a, const float* b) {
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(a))),
                                             _mm256_castps_pd(_mm256_loadu_ps(b)), 1));
}

LUMIVEX_AVX512 inline void features16(const float* const* r, std::size_t j, __m512* f) {
  const __m512 r0 = load2x8(r[0] + j, r[8] + j), r1 = load2x8(r[1] + j, r[9] + j);
  const __m512 r2 = load2x8(r[2] + j, r[10] + j), r3 = load2x8(r[3] + j, r[11] + j);
  const __m512 r4 = load2x8(r[4] + j, r[12] + j), r5 = load2x8(r[5] + j, r[13] + j);
  const __m512 r6 = load2x8(r[6] + j, r[14] + j), r7 = load2x8(r[7] + j, r[15] + j);
  const __m512 t0 = _mm512_unpacklo_ps(r0, r1), t1 = _mm512_unpackhi_ps(r0, r1);
  const __m512 t2 = _mm512_unpacklo_ps(r2, r3), t3 = _mm512_unpackhi_ps(r2, r3);
  const __m512 t4 = _mm512_unpacklo_ps(r4, r5), t5 = _mm512_unpackhi_ps(r4, r5);
  const __m512 t6 = _mm512_unpacklo_ps(r6, r7), t7 = _mm512_unpackhi_ps(r6, r7);
  // u[k] (u[4 + k]): in each 128-bit lane, feature k of rows 0-3 (4-7) of
  // that lane's row and half.
  const __m512 u0 = _mm512_shuffle_ps(t0, t2, 0x44), u1 = _mm512_shuffle_ps(t0, t2, 0xEE);
  const __m512 u2 = _mm512_shuffle_ps(t1, t3, 0x44), u3 = _mm512_shuffle_ps(t1, t3, 0xEE);
  const __m512 u4 = _mm512_shuffle_ps(t4, t6, 0x44), u5 = _mm512_shuffle_ps(t4, t6, 0xEE);
  const __m512 u6 = _mm512_shuffle_ps(t5, t7, 0x44), u7 = _mm512_shuffle_ps(t5, t7, 0xEE);
  // Lanes 0 and 2 hold features j..j+3, lanes 1 and 3 features j+4..j+7.
  f[0] = _mm512_shuffle_f32x4(u0, u4, 0x88);
  f[1] = _mm512_shuffle_f32x4(u1, u5, 0x88);
  f[2] = _mm512_shuffle_f32x4(u2, u6, 0x88);
  f[3] = _mm512_shuffle_f32x4(u3, u7, 0x88);
  f[4] = _mm512_shuffle_f32x4(u0, u4, 0xDD);
  f[5] = _mm512_shuffle_f32x4(u1, u5, 0xDD);
  f[6] = _mm512_shuffle_f32x4(u2, u6, 0xDD);
  f[7] = _mm512_shuffle_f32x4(u3, u7, 0xDD);
}

// G groups of 16 rows: G independent chains of fused multiply-adds. Meanwhile
// the `ahead` rows of `next` (at most 16 G) are fetched over the n / 8 steps.
//
// 32 rows of a multiple of 64 floats are fetched by streams: a scan hands the
// rows over in turns from four streams (row 4 t + s is the t-th of stream s),
// and a stream's rows mostly lie one after another in memory, so each step
// fetches the next four lines of every stream in address order, a pattern the
// processor's own prefetching follows (fetching one line of every other row a
// step measured slower). Four lines a step then stay in one row. Other rows
// are fetched one line of every other row a step.
//
// The fetches are written out here, not in a function of their own: a
// function that only fetches has no effect the compiler must keep, and its
// calls were dropped.
template <int G>
LUMIVEX_AVX512 void float32Rows16(const float* q, const float* const* rows, std::size_t n, float* out,
                                  const float* const* next, std::size_t ahead) {
  __m512 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_ps();
  for (std::size_t j = 0; j < n; j += 8) {
    if (ahead == 32 && n % 64 == 0) {
      const std::size_t row_lines = n / 16, first = 4 * (j / 8);
      const std::size_t t = first / row_lines, offset = 64 * (first % row_lines);
      for (std::size_t s = 0; s < 4; ++s) {
        const char* p = reinterpret_cast<const char*>(next[4 * t + s]) + offset;
        __builtin_prefetch(p);
        __builtin_prefetch(p + 64);
        __builtin_prefetch(p + 128);
        __builtin_prefetch(p + 192);
      }
    } else {
      const std::size_t line = (j * sizeof(float)) & ~std::size_t(63);
      for (std::size_t r = (j / 8) & 1; r < ahead; r += 2)
        __builtin_prefetch(reinterpret_cast<const char*>(next[r]) + line);
    }
    for (int g = 0; g < G; ++g) {
      __m512 f[8];
      features16(rows + 16 * g, j, f);
      for (int k = 0; k < 8; ++k) {
        const __m512 d = _mm512_sub_ps(_mm512_set1_ps(q[j + k]), f[k]);
        acc[g] = _mm512_fmadd_ps(d, d, acc[g]);
      }
    }
  }
  const __m512i order = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
  for (int g = 0; g < G; ++g) _mm512_storeu_ps(out + 16 * g, _mm512_permutexvar_ps(order, acc[g]));
}

void float32Rows(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out,
                 std::size_t ahead) {
  std::size_t e = 0;
  if (n % 8 == 0) {
    // Two groups at a time, fetching the 32 rows that follow.
    const std::size_t total = count + ahead;
    for (; e + 32 <= count; e += 32)
      float32Rows16<2>(q, rows + e, n, out + e, rows + e + 32, std::min<std::size_t>(32, total - e - 32));
    for (; e + 16 <= count; e += 16)
      float32Rows16<1>(q, rows + e, n, out + e, rows + e + 16, std::min<std::size_t>(16, total - e - 16));
  }
  avx2::float32Rows(q, rows + e, count - e, n, out + e, 0);
}

// --- int4 --------------------------------------------------------------------
//
// 64 bytes a step: one ternary logic operation gives each nibble plus 8
// ((v ^ 8) & 15, the high ones after a shift). With u the nibbles of the query
// and v those of a row (0..15), the exact integer sum of (u - v)^2 is that of
// u^2, the query's own (counted once), plus that of v (v - 2u): products of an
// unsigned byte (v) and a signed one (v - 2u, -30..15) summed four by four
// straight into 32-bit lanes (vpdpbusd), one subtraction and one such step per
// 64 nibbles.

LUMIVEX_AVX512 inline void nibbles(__m512i v, __m512i& lo, __m512i& hi) {
  const __m512i eight = _mm512_set1_epi8(0x08), mask = _mm512_set1_epi8(0x0F);
  lo = _mm512_ternarylogic_epi32(v, eight, mask, 0x28);  // (a ^ b) & c
  hi = _mm512_ternarylogic_epi32(_mm512_srli_epi16(v, 4), eight, mask, 0x28);
}

// Sixteen vectors of 32-bit partial sums: lane i of the result is the total
// of x[i].
LUMIVEX_AVX512 inline __m512i totals16(const __m512i* x) {
  __m512i t[8], u[4], v[2];
  for (int i = 0; i < 8; ++i)
    t[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(x[2 * i], x[2 * i + 1]),
                            _mm512_unpackhi_epi32(x[2 * i], x[2 * i + 1]));
  for (int i = 0; i < 4; ++i)
    u[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(t[2 * i], t[2 * i + 1]),
                            _mm512_unpackhi_epi64(t[2 * i], t[2 * i + 1]));
  for (int i = 0; i < 2; ++i)
    v[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(u[2 * i], u[2 * i + 1], 0x88),
                            _mm512_shuffle_i32x4(u[2 * i], u[2 * i + 1], 0xDD));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(v[0], v[1], 0x88), _mm512_shuffle_i32x4(v[0], v[1], 0xDD));
}

// Rows of a multiple of 64 bytes, sixteen at a time.
template <std::size_t BYTES>
struct Rows {
  static_assert(BYTES % 64 == 0, "row width");
  static constexpr std::size_t STEPS = BYTES / 64;
  static constexpr std::size_t DISTANCE = 32;

  // qv2: twice the query's nibbles. Sum of v (v - 2u) over the row.
  LUMIVEX_AVX512 static __m512i row(const __m512i* qv2, const unsigned char* r) {
    __m512i acc = _mm512_setzero_si512();
    for (std::size_t j = 0; j < STEPS; ++j) {
      __m512i lo, hi;
      nibbles(_mm512_loadu_si512(r + 64 * j), lo, hi);
      acc = _mm512_dpbusd_epi32(acc, lo, _mm512_sub_epi8(lo, qv2[2 * j]));
      acc = _mm512_dpbusd_epi32(acc, hi, _mm512_sub_epi8(hi, qv2[2 * j + 1]));
    }
    return acc;
  }

  LUMIVEX_AVX512 static void run(const unsigned char* q, const unsigned char* const* rows, std::size_t count,
                                 std::size_t, float* out, std::size_t ahead) {
    __m512i qv2[2 * STEPS];
    __m512i squares = _mm512_setzero_si512();
    for (std::size_t j = 0; j < STEPS; ++j) {
      __m512i lo, hi;
      nibbles(_mm512_loadu_si512(q + 64 * j), lo, hi);
      squares = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(squares, lo, lo), hi, hi);
      qv2[2 * j] = _mm512_add_epi8(lo, lo);
      qv2[2 * j + 1] = _mm512_add_epi8(hi, hi);
    }
    const std::int32_t query = _mm512_reduce_add_epi32(squares);
    const __m512i queryv = _mm512_set1_epi32(query);
    std::size_t e = 0;
    // While a group is measured, the one two groups on is fetched.
    const std::size_t total = count + ahead;
    for (; e + 16 <= count; e += 16) {
      __m512i x[16];
      for (std::size_t i = 0; i < 16; ++i) {
        if (e + DISTANCE + i < total)
          for (std::size_t j = 0; j < STEPS; ++j) __builtin_prefetch(rows[e + DISTANCE + i] + 64 * j);
        x[i] = row(qv2, rows[e + i]);
      }
      _mm512_storeu_ps(out + e, _mm512_cvtepi32_ps(_mm512_add_epi32(queryv, totals16(x))));
    }
    for (; e < count; ++e) out[e] = static_cast<float>(query + _mm512_reduce_add_epi32(row(qv2, rows[e])));
  }
};

}  // namespace avx512

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // LUMIVEX_SEARCH_X86

#if defined(LUMIVEX_SEARCH_NEON)
// --- aarch64 -----------------------------------------------------------------
//
// int4 rows: xor with 0x88 as on x86, then the unsigned absolute difference of
// the nibbles, squared and accumulated in 16-bit lanes (at most 128 squares of
// 225 per lane for 512-byte rows), summed exactly into 32 bits at the end.
namespace neon {

inline void nibbles16(const unsigned char* p, uint8x16_t& lo, uint8x16_t& hi) {
  const uint8x16_t v = veorq_u8(vld1q_u8(p), vdupq_n_u8(0x88));
  lo = vandq_u8(v, vdupq_n_u8(0x0F));
  hi = vshrq_n_u8(v, 4);
}

inline void nibbles8(const unsigned char* p, uint8x8_t& lo, uint8x8_t& hi) {
  const uint8x8_t v = veor_u8(vld1_u8(p), vdup_n_u8(0x88));
  lo = vand_u8(v, vdup_n_u8(0x0F));
  hi = vshr_n_u8(v, 4);
}

inline uint16x8_t addSquares(uint16x8_t acc, uint8x16_t a, uint8x16_t b) {
  const uint8x16_t d = vabdq_u8(a, b);
  acc = vmlal_u8(acc, vget_low_u8(d), vget_low_u8(d));
  return vmlal_high_u8(acc, d, d);
}

inline uint16x8_t addSquares(uint16x8_t acc, uint8x8_t a, uint8x8_t b) {
  const uint8x8_t d = vabd_u8(a, b);
  return vmlal_u8(acc, d, d);
}

// Any width: 16 bytes a step (in runs short enough for 16-bit lanes), then
// 8, then the last bytes one by one.
std::int32_t sumAnyWidth(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  uint32x4_t acc32 = vdupq_n_u32(0);
  std::size_t j = 0;
  while (j + 16 <= bytes) {
    const std::size_t stop = j + std::min<std::size_t>((bytes - j) / 16 * 16, kMaxRowBytes16);
    uint16x8_t acc16 = vdupq_n_u16(0);
    for (; j < stop; j += 16) {
      uint8x16_t alo, ahi, blo, bhi;
      nibbles16(a + j, alo, ahi);
      nibbles16(b + j, blo, bhi);
      acc16 = addSquares(addSquares(acc16, alo, blo), ahi, bhi);
    }
    acc32 = vpadalq_u16(acc32, acc16);
  }
  if (j + 8 <= bytes) {
    uint8x8_t alo, ahi, blo, bhi;
    nibbles8(a + j, alo, ahi);
    nibbles8(b + j, blo, bhi);
    acc32 = vpadalq_u16(acc32, addSquares(addSquares(vdupq_n_u16(0), alo, blo), ahi, bhi));
    j += 8;
  }
  return static_cast<std::int32_t>(vaddvq_u32(acc32)) + int4SumPortable(a + j, b + j, bytes - j);
}

void rowsAnyWidth(const unsigned char* q, const unsigned char* const* rows, std::size_t count, std::size_t bytes,
                  float* out, std::size_t) {
  for (std::size_t e = 0; e < count; ++e) out[e] = static_cast<float>(sumAnyWidth(q, rows[e], bytes));
}

// One row width: the query's nibbles are prepared once; 16 bytes a step and
// one 8-byte step for widths 8 more than a multiple of 16; four rows summed
// together.
template <std::size_t BYTES>
struct Rows {
  static_assert(BYTES % 8 == 0 && BYTES >= 16 && BYTES <= kMaxRowBytes16, "row width");
  static constexpr std::size_t STEPS = BYTES / 16;
  static constexpr bool TAIL = BYTES % 16 != 0;

  struct Query {
    uint8x16_t v[2 * STEPS];
    uint8x8_t tail_lo, tail_hi;
  };

  static uint32x4_t row(const Query& qv, const unsigned char* r) {
    uint16x8_t acc = vdupq_n_u16(0);
    for (std::size_t j = 0; j < STEPS; ++j) {
      uint8x16_t lo, hi;
      nibbles16(r + 16 * j, lo, hi);
      acc = addSquares(addSquares(acc, qv.v[2 * j], lo), qv.v[2 * j + 1], hi);
    }
    if constexpr (TAIL) {
      uint8x8_t lo, hi;
      nibbles8(r + 16 * STEPS, lo, hi);
      acc = addSquares(addSquares(acc, qv.tail_lo, lo), qv.tail_hi, hi);
    }
    return vpaddlq_u16(acc);
  }

  static void four(const Query& qv, const unsigned char* const* r, float* out) {
    const uint32x4_t s01 = vpaddq_u32(row(qv, r[0]), row(qv, r[1]));
    const uint32x4_t s23 = vpaddq_u32(row(qv, r[2]), row(qv, r[3]));
    vst1q_f32(out, vcvtq_f32_u32(vpaddq_u32(s01, s23)));
  }

  static void run(const unsigned char* q, const unsigned char* const* rows, std::size_t count, std::size_t,
                  float* out, std::size_t) {
    Query qv;
    for (std::size_t j = 0; j < STEPS; ++j) nibbles16(q + 16 * j, qv.v[2 * j], qv.v[2 * j + 1]);
    if constexpr (TAIL)
      nibbles8(q + 16 * STEPS, qv.tail_lo, qv.tail_hi);
    else
      qv.tail_lo = qv.tail_hi = vdup_n_u8(0);
    std::size_t e = 0;
    for (; e + 4 <= count; e += 4) four(qv, rows + e, out + e);
    for (; e < count; ++e) out[e] = static_cast<float>(vaddvq_u32(row(qv, rows[e])));
  }
};

// Four float32 rows at a time, transposed so each lane accumulates its own row.
void float32Rows4(const float* q, const float* const* rows, std::size_t n, float* out) {
  float32x4_t acc = vdupq_n_f32(0.f);
  for (std::size_t j = 0; j < n; j += 4) {
    const float32x4_t r0 = vld1q_f32(rows[0] + j), r1 = vld1q_f32(rows[1] + j);
    const float32x4_t r2 = vld1q_f32(rows[2] + j), r3 = vld1q_f32(rows[3] + j);
    const float32x4x2_t a = vtrnq_f32(r0, r1), b = vtrnq_f32(r2, r3);
    const float32x4_t f[4] = {vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0])),
                              vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1])),
                              vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0])),
                              vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1]))};
    for (int k = 0; k < 4; ++k) {
      const float32x4_t d = vsubq_f32(vdupq_n_f32(q[j + k]), f[k]);
      acc = vfmaq_f32(acc, d, d);
    }
  }
  vst1q_f32(out, acc);
}

void float32Rows(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out,
                 std::size_t) {
  std::size_t e = 0;
  if (n % 4 == 0)
    for (; e + 4 <= count; e += 4) float32Rows4(q, rows + e, n, out + e);
  for (; e < count; ++e) out[e] = float32Portable(q, rows[e], n);
}

}  // namespace neon
#endif  // LUMIVEX_SEARCH_NEON

// --- choice of path ----------------------------------------------------------

DistanceKernelPath probeBestPath() {
#if defined(LUMIVEX_SEARCH_X86)
  if (cpuHasAvx512()) return DistanceKernelPath::Avx512;
  if (cpuHasAvx2Fma()) return DistanceKernelPath::Avx2;
  if (cpuHasSsse3()) return DistanceKernelPath::Ssse3;
#elif defined(LUMIVEX_SEARCH_NEON)
  return DistanceKernelPath::Neon;
#endif
  return DistanceKernelPath::Portable;
}

// -1 until a path is chosen: the best one is then taken.
std::atomic<int> g_path{-1};

DistanceKernelPath currentPath() {
  const int p = g_path.load(std::memory_order_relaxed);
  return p < 0 ? bestDistanceKernelPath() : static_cast<DistanceKernelPath>(p);
}

Float32RowsFn float32Kernel(DistanceKernelPath path) {
  switch (path) {
#if defined(LUMIVEX_SEARCH_X86)
    case DistanceKernelPath::Avx512:
      return avx512::float32Rows;
    case DistanceKernelPath::Avx2:
      return avx2::float32Rows;
#elif defined(LUMIVEX_SEARCH_NEON)
    case DistanceKernelPath::Neon:
      return neon::float32Rows;
#endif
    default:
      return float32RowsPortable;
  }
}

Int4RowsFn int4Kernel(DistanceKernelPath path, std::size_t bytes) {
  switch (path) {
#if defined(LUMIVEX_SEARCH_X86)
    case DistanceKernelPath::Avx512:
      switch (bytes) {
        case 256: return avx512::Rows<256>::run;
        case 512: return avx512::Rows<512>::run;
        default: return int4Kernel(DistanceKernelPath::Avx2, bytes);
      }
    case DistanceKernelPath::Avx2:
      switch (bytes) {
        case 16: return avx2::NarrowRows<16>::run;
        case 24: return avx2::NarrowRows<24>::run;
        case 32: return avx2::WideRows<32>::run;
        case 256: return avx2::WideRows<256>::run;
        case 512: return avx2::WideRows<512>::run;
        default: return ssse3::rowsAnyWidth;
      }
    case DistanceKernelPath::Ssse3:
      switch (bytes) {
        case 16: return ssse3::Rows<16>::run;
        case 24: return ssse3::Rows<24>::run;
        case 32: return ssse3::Rows<32>::run;
        case 256: return ssse3::Rows<256>::run;
        case 512: return ssse3::Rows<512>::run;
        default: return ssse3::rowsAnyWidth;
      }
#elif defined(LUMIVEX_SEARCH_NEON)
    case DistanceKernelPath::Neon:
      switch (bytes) {
        case 16: return neon::Rows<16>::run;
        case 24: return neon::Rows<24>::run;
        case 32: return neon::Rows<32>::run;
        case 256: return neon::Rows<256>::run;
        case 512: return neon::Rows<512>::run;
        default: return neon::rowsAnyWidth;
      }
#endif
    default:
      return int4RowsPortable;
  }
}

inline bool pairNotAbove(const DistancePair& p, const DistancePair& pivot) {
  return (p.first < pivot.first) | ((p.first == pivot.first) & (p.second <= pivot.second));
}

// A scan visits its range as kStreams parts at once, one row of each part in
// turn: the processor then reads several distant places of the index together
// (one stream of rows leaves the memory idle at every page), and every row's
// distance is still computed on its own, exactly as in range order.
constexpr std::size_t kStreams = 4;
// How far ahead of a stream its row pointers and result pairs are fetched.
constexpr std::size_t kAheadEntries = 64;
static_assert(kBlock % kStreams == 0, "blocks of whole turns");

class StreamOrder {
 public:
  StreamOrder(std::size_t begin, std::size_t end) {
    for (std::size_t s = 0; s < kStreams; ++s) {
      const WorkRange part = workRange(end - begin, kStreams, s);
      _next[s] = begin + part.first;
      _stop[s] = begin + part.second;
    }
  }

  // Up to `room` (a multiple of kStreams) more entry numbers into out;
  // returns how many (0 at the end).
  std::size_t take(std::size_t* out, std::size_t room) {
    const std::size_t per = room / kStreams;
    bool full = true;
    for (std::size_t s = 0; s < kStreams; ++s) full &= _stop[s] - _next[s] >= per;
    if (full) {
      for (std::size_t t = 0; t < per; ++t)
        for (std::size_t s = 0; s < kStreams; ++s) out[t * kStreams + s] = _next[s] + t;
      for (std::size_t s = 0; s < kStreams; ++s) _next[s] += per;
      return room;
    }
    // Near the end: the parts still holding rows, in turns.
    std::size_t n = 0;
    bool any = true;
    while (n < room && any) {
      any = false;
      for (std::size_t s = 0; s < kStreams && n < room; ++s)
        if (_next[s] < _stop[s]) {
          out[n++] = _next[s]++;
          any = true;
        }
    }
    return n;
  }

 private:
  std::size_t _next[kStreams];
  std::size_t _stop[kStreams];
};

// Every query over [begin, end): blocks of kBlock rows in stream order, every
// query over a block while its rows are in cache; measure(q, rows, count,
// ahead, d) gets the rows of the block followed by the `ahead` rows of the
// next one, and store(q, entries, d, count) receives the block's distances.
// Each stream's row pointers are fetched some blocks ahead, and so are its
// result pairs when `fetch_pairs` (row_length apart per query).
template <class E, class Measure, class Store>
void scanInStreams(std::size_t row_length, std::size_t queries_count, const E* const* rows, DistancePair* pairs,
                   bool fetch_pairs, std::size_t begin, std::size_t end, Measure&& measure, Store&& store) {
  StreamOrder order(begin, end);
  std::size_t entries[2 * kBlock];
  const E* block[2 * kBlock];
  float d[kBlock];
  std::size_t count = order.take(entries, kBlock);
  while (count > 0) {
    const std::size_t ahead = order.take(entries + count, kBlock);
    for (std::size_t e = 0; e < count + ahead; ++e) block[e] = rows[entries[e]];
    // A cache line every 8 of them.
    for (std::size_t e = count; e < count + ahead; e += 8 * kStreams)
      for (std::size_t s = 0; s < kStreams && e + s < count + ahead; ++s) {
        const std::size_t later = std::min(entries[e + s] + kAheadEntries, end - 1);
        __builtin_prefetch(rows + later);
        if (fetch_pairs)
          for (std::size_t q = 0; q < queries_count; ++q) __builtin_prefetch(pairs + q * row_length + later, 1);
      }
    for (std::size_t q = 0; q < queries_count; ++q) {
      measure(q, block, count, ahead, d);
      store(q, entries, d, count);
    }
    std::copy(entries + count, entries + count + ahead, entries);
    count = ahead;
  }
}

// Rows narrower than this many bytes are scanned in range order: the stream
// order's work per row (entry numbers, gathered row pointers, pair stores
// spread over the parts) then costs more than it saves. A two-stage search's
// first pass over rows of 16 and 24 bytes took 1.4 to 1.8 times as long in
// stream order.
constexpr std::size_t kStreamOrderRowBytes = 64;

// pairs[q * row_length + i] = (distance, i) for every query q and entry i in
// [begin, end); rows of row_bytes bytes.
template <class E, class Measure>
void scanAll(std::size_t row_bytes, std::size_t row_length, std::size_t queries_count, const E* const* rows,
             DistancePair* pairs, std::size_t begin, std::size_t end, Measure&& measure) {
  if (row_bytes < kStreamOrderRowBytes) {
    // Block by block, every query over the block while its rows are in
    // cache; the next block's rows follow as the `ahead` rows.
    float d[kBlock];
    for (std::size_t i = begin; i < end; i += kBlock) {
      const std::size_t count = std::min(kBlock, end - i);
      const std::size_t ahead = std::min(kBlock, end - i - count);
      for (std::size_t q = 0; q < queries_count; ++q) {
        measure(q, rows + i, count, ahead, d);
        DistancePair* row = pairs + q * row_length;
        for (std::size_t e = 0; e < count; ++e) row[i + e] = {d[e], static_cast<unsigned int>(i + e)};
      }
    }
    return;
  }
  scanInStreams(row_length, queries_count, rows, pairs, true, begin, end, measure,
                [&](std::size_t q, const std::size_t* entries, const float* d, std::size_t count) {
                  DistancePair* row = pairs + q * row_length;
                  for (std::size_t e = 0; e < count; ++e)
                    row[entries[e]] = {d[e], static_cast<unsigned int>(entries[e])};
                });
}

// The `keep` smallest pairs offered to it, gathered in `room` slots (room >
// keep). Pairs are taken in as they come until the slots are full; the slots
// then keep their `keep` smallest, the largest of which is the bound: from
// then on only pairs below it are taken in. What is taken in is never lost
// unless `keep` smaller ones are held.
class NearestPairs {
 public:
  NearestPairs(DistancePair* slots, std::size_t room, std::size_t keep) : _slots(slots), _room(room), _keep(keep) {}

  void offer(const std::size_t* entries, const float* d, std::size_t count) {
    if (_bounded) {
      // Most blocks hold no pair below the bound: one pass without branches
      // tells.
      bool any = false;
      for (std::size_t e = 0; e < count; ++e) any |= d[e] <= _bound.first;
      if (!any) return;
    }
    for (std::size_t e = 0; e < count; ++e) {
      if (_bounded && d[e] > _bound.first) continue;  // most rows, once bounded
      const DistancePair p{d[e], static_cast<unsigned int>(entries[e])};
      if (_bounded && !pairNotAbove(p, _bound)) continue;
      if (_held == _room) {
        shrink();
        if (!pairNotAbove(p, _bound)) continue;
      }
      _slots[_held++] = p;
    }
  }

  // The first min(keep, pairs offered) slots hold the smallest pairs.
  void finish() { selectSmallest(_slots, _held, _keep); }

 private:
  void shrink() {
    selectSmallest(_slots, _held, _keep);
    _held = _keep;
    _bound = *std::max_element(_slots, _slots + _keep);
    _bounded = true;
  }

  DistancePair* _slots;
  std::size_t _room, _keep, _held = 0;
  DistancePair _bound{0.f, 0u};
  bool _bounded = false;
};

// For every query, the first min(keep, end - begin) slots of [begin, end) of
// its row receive the smallest pairs of that range.
template <class E, class Measure>
void scanNearestPairs(std::size_t row_bytes, std::size_t row_length, std::size_t queries_count, const E* const* rows,
                      DistancePair* pairs, std::size_t begin, std::size_t end, std::size_t keep,
                      const std::uint8_t* pass_over, Measure&& measure) {
  const std::size_t n = end - begin;
  if (keep == 0) return;
  if (keep >= n) {
    scanAll(row_bytes, row_length, queries_count, rows, pairs, begin, end, measure);
    if (pass_over != nullptr) passOverEntries(pass_over, row_length, queries_count, pairs, begin, end);
    return;
  }
  // Room for a few blocks over `keep`: a full set of slots is cut back to
  // `keep` now and then, not at every pair.
  const std::size_t room = std::min(n, keep + std::max(keep, 4 * kBlock));
  std::vector<NearestPairs> nearest;
  nearest.reserve(queries_count);
  for (std::size_t q = 0; q < queries_count; ++q) nearest.emplace_back(pairs + q * row_length + begin, room, keep);
  scanInStreams(row_length, queries_count, rows, pairs, false, begin, end, measure,
                [&](std::size_t q, const std::size_t* entries, const float* d, std::size_t count) {
                  if (pass_over == nullptr) {
                    nearest[q].offer(entries, d, count);
                    return;
                  }
                  // The entries passed over are offered at an infinite
                  // distance: kept only while too few others are.
                  float passed[kBlock];
                  for (std::size_t e = 0; e < count; ++e)
                    passed[e] = pass_over[entries[e]] != 0 ? std::numeric_limits<float>::infinity() : d[e];
                  nearest[q].offer(entries, passed, count);
                });
  for (NearestPairs& p : nearest) p.finish();
}

}  // namespace

bool distanceKernelPathAvailable(DistanceKernelPath path) {
  switch (path) {
    case DistanceKernelPath::Portable:
      return true;
#if defined(LUMIVEX_SEARCH_X86)
    case DistanceKernelPath::Ssse3:
      return cpuHasSsse3();
    case DistanceKernelPath::Avx2:
      return cpuHasAvx2Fma();
    case DistanceKernelPath::Avx512:
      return cpuHasAvx512();
#elif defined(LUMIVEX_SEARCH_NEON)
    case DistanceKernelPath::Neon:
      return true;
#endif
    default:
      return false;
  }
}

DistanceKernelPath bestDistanceKernelPath() {
  static const DistanceKernelPath best = probeBestPath();
  return best;
}

bool setDistanceKernelPath(DistanceKernelPath path) {
  if (!distanceKernelPathAvailable(path)) return false;
  g_path.store(static_cast<int>(path));
  return true;
}

DistanceKernelPath distanceKernelPath() { return currentPath(); }

const char* distanceKernelPathName(DistanceKernelPath path) {
  switch (path) {
    case DistanceKernelPath::Portable: return "portable";
    case DistanceKernelPath::Ssse3: return "ssse3";
    case DistanceKernelPath::Avx2: return "avx2";
    case DistanceKernelPath::Neon: return "neon";
    case DistanceKernelPath::Avx512: return "avx512";
  }
  return "unknown";
}

void splitWorkRanges(std::size_t work_count, std::size_t n, std::vector<WorkRange>& ranges) {
  const std::size_t q = n == 0 ? 0 : work_count / n;
  const std::size_t r = n == 0 ? work_count : work_count % n;
  ranges.resize(n);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t end = offset + q + (i < r ? 1 : 0);
    ranges[i] = {offset, end};
    offset = end;
  }
  NYX_ASSERT(offset == work_count, 0x2942746d);
}

WorkRange workRange(std::size_t work_count, std::size_t n, std::size_t i) {
  const std::size_t q = work_count / n, r = work_count % n;
  const std::size_t begin = i * q + std::min(i, r);
  return {begin, begin + q + (i < r ? 1 : 0)};
}

float squaredDistanceFloat32(const float* a, const float* b, std::size_t features) {
  float out = 0.f;
  float32Kernel(currentPath())(a, &b, 1, features, &out, 0);
  return out;
}

float squaredDistanceInt4(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  float out = 0.f;
  int4Kernel(currentPath(), bytes)(a, &b, 1, bytes, &out, 0);
  return out;
}

namespace {

template <class Scan>
void scanFloat32(std::size_t features, const float* const* queries, Scan&& scan) {
  const Float32RowsFn kernel = float32Kernel(currentPath());
  scan([&](std::size_t q, const float* const* block, std::size_t count, std::size_t ahead, float* d) {
    kernel(queries[q], block, count, features, d, ahead);
  });
}

template <class Scan>
void scanInt4(std::size_t features, const unsigned char* const* queries, Scan&& scan) {
  const std::size_t bytes = features / 2;
  const Int4RowsFn kernel = int4Kernel(currentPath(), bytes);
  scan([&](std::size_t q, const unsigned char* const* block, std::size_t count, std::size_t ahead, float* d) {
    kernel(queries[q], block, count, bytes, d, ahead);
  });
}

}  // namespace

void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                   std::size_t end) {
  scanFloat32(features, queries, [&](auto&& measure) {
    scanAll(features * sizeof(float), row_length, queries_count, rows, pairs, begin, end, measure);
  });
}

void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                   std::size_t begin, std::size_t end) {
  scanInt4(features, queries, [&](auto&& measure) {
    scanAll(features / 2, row_length, queries_count, rows, pairs, begin, end, measure);
  });
}

void scanNearest(std::size_t features, std::size_t row_length, std::size_t queries_count,
                 const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                 std::size_t end, std::size_t keep, const std::uint8_t* pass_over) {
  scanFloat32(features, queries, [&](auto&& measure) {
    scanNearestPairs(features * sizeof(float), row_length, queries_count, rows, pairs, begin, end, keep, pass_over,
                     measure);
  });
}

void scanNearest(std::size_t features, std::size_t row_length, std::size_t queries_count,
                 const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                 std::size_t begin, std::size_t end, std::size_t keep, const std::uint8_t* pass_over) {
  scanInt4(features, queries, [&](auto&& measure) {
    scanNearestPairs(features / 2, row_length, queries_count, rows, pairs, begin, end, keep, pass_over, measure);
  });
}

void passOverEntries(const std::uint8_t* pass_over, std::size_t row_length, std::size_t queries_count,
                     DistancePair* pairs, std::size_t begin, std::size_t end) {
  constexpr float kInfinite = std::numeric_limits<float>::infinity();
  for (std::size_t i = begin; i < end; ++i)
    if (pass_over[i] != 0)
      for (std::size_t q = 0; q < queries_count; ++q) pairs[q * row_length + i].first = kInfinite;
}

void passOverSlots(const std::uint8_t* pass_over, std::size_t row_length, std::size_t queries_count,
                   DistancePair* pairs, std::size_t begin, std::size_t end) {
  constexpr float kInfinite = std::numeric_limits<float>::infinity();
  for (std::size_t q = 0; q < queries_count; ++q) {
    DistancePair* row = pairs + q * row_length;
    for (std::size_t j = begin; j < end; ++j)
      if (pass_over[row[j].second] != 0) row[j].first = kInfinite;
  }
}

bool scanKeepsNearest(std::uint64_t k, std::size_t entries, std::size_t slices) {
  return slices > 0 && k <= entries / slices / 16;
}

void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                     std::size_t end) {
  const Float32RowsFn kernel = float32Kernel(currentPath());
  const float* gathered[kBlock];
  float d[kBlock];
  for (std::size_t q = 0; q < queries_count; ++q) {
    DistancePair* row = pairs + q * row_length;
    for (std::size_t s = begin; s < end; s += kBlock) {
      const std::size_t count = std::min(kBlock, end - s);
      for (std::size_t e = 0; e < count; ++e) gathered[e] = rows[row[s + e].second];
      kernel(queries[q], gathered, count, features, d, 0);
      for (std::size_t e = 0; e < count; ++e) row[s + e].first = d[e];
    }
  }
}

void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                     std::size_t begin, std::size_t end) {
  const std::size_t bytes = features / 2;
  const Int4RowsFn kernel = int4Kernel(currentPath(), bytes);
  // The candidates' rows lie anywhere in the index: the rows of the next
  // block are fetched while the current one is measured.
  const unsigned char* gathered[2][kBlock];
  float d[kBlock];
  for (std::size_t q = 0; q < queries_count; ++q) {
    DistancePair* row = pairs + q * row_length;
    auto gather = [&](std::size_t s, const unsigned char** out) {
      const std::size_t count = std::min(kBlock, end - s);
      for (std::size_t e = 0; e < count; ++e) {
        out[e] = rows[row[s + e].second];
        for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(out[e] + line);
      }
    };
    if (begin < end) gather(begin, gathered[0]);
    for (std::size_t s = begin, block = 0; s < end; s += kBlock, block ^= 1) {
      const std::size_t count = std::min(kBlock, end - s);
      if (s + kBlock < end) gather(s + kBlock, gathered[block ^ 1]);
      kernel(queries[q], gathered[block], count, bytes, d, 0);
      for (std::size_t e = 0; e < count; ++e) row[s + e].first = d[e];
    }
  }
}

void selectSmallest(DistancePair* first, std::size_t n, std::size_t m) {
  if (m == 0 || m >= n) return;
  // Few pairs, or many of them wanted: plain selection.
  constexpr std::size_t kSample = 1024;
  if (n < 4 * kSample || m > n / 8) {
    std::nth_element(first, first + (m - 1), first + n);
    return;
  }
  // A pivot from evenly spaced samples, ranked to let through about twice the
  // wanted share; one pass moves every pair not above it to the front (a
  // partition, so nothing is lost), and the selection finishes on those.
  DistancePair sample[kSample];
  for (std::size_t i = 0; i < kSample; ++i) sample[i] = first[i * n / kSample];
  const std::size_t rank = std::min(kSample - 1, 2 * kSample * m / n + 16);
  std::nth_element(sample, sample + rank, sample + kSample);
  const DistancePair pivot = sample[rank];
  // Few pairs pass, so the branch is well predicted.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pairNotAbove(first[i], pivot)) {
      std::swap(first[i], first[kept]);
      ++kept;
    }
  }
  // Fewer than m pairs below the pivot (an unlucky sample): select over all.
  std::nth_element(first, first + (m - 1), first + (kept >= m ? kept : n));
}

void selectCandidates(std::size_t candidates_count, std::size_t row_length, std::size_t query_begin,
                      std::size_t query_end, DistancePair* pairs) {
  if (row_length == 0 || candidates_count == row_length) return;
  for (std::size_t q = query_begin; q < query_end; ++q)
    selectSmallest(pairs + q * row_length, row_length, candidates_count);
}

void selectCandidatesInSlice(std::size_t candidates_count, std::size_t row_length, std::size_t queries_count,
                             DistancePair* pairs, std::size_t begin, std::size_t end) {
  for (std::size_t q = 0; q < queries_count; ++q)
    selectSmallest(pairs + q * row_length + begin, end - begin, std::min(candidates_count, end - begin));
}

void mergeCandidateSlices(std::size_t candidates_count, std::size_t row_length, std::size_t slices,
                          std::size_t query_begin, std::size_t query_end, DistancePair* pairs) {
  if (row_length == 0 || candidates_count == row_length) return;
  for (std::size_t q = query_begin; q < query_end; ++q) {
    DistancePair* row = pairs + q * row_length;
    std::size_t gathered = 0;
    for (std::size_t t = 0; t < slices; ++t) {
      const WorkRange slice = workRange(row_length, slices, t);
      const std::size_t kept = std::min(candidates_count, slice.second - slice.first);
      // Moves toward the front only (gathered <= slice.first): a forward copy is safe.
      if (gathered != slice.first) std::copy(row + slice.first, row + slice.first + kept, row + gathered);
      gathered += kept;
    }
    selectSmallest(row, gathered, candidates_count);
  }
}

void mapSearchResults(std::size_t row_length, std::size_t candidates_count, std::int64_t k, DistancePair* pairs,
                      const util::ROCCurve& roc, const SearchResultPtrs& results, std::size_t query_begin,
                      std::size_t query_end) {
  const std::size_t m = candidates_count;
  const std::size_t kk = static_cast<std::size_t>(k);
  for (std::size_t q = query_begin; q < query_end; ++q) {
    DistancePair* row = pairs + q * row_length;
    if (kk < m)
      std::partial_sort(row, row + kk, row + m);
    else
      std::sort(row, row + m);
    for (std::size_t g = 0; g < kk; ++g) {
      const std::size_t o = q * kk + g;
      if (g >= m) {
        results.indices[o] = -1;
        continue;
      }
      const DistancePair& p = row[g];
      const cv::Vec3f v = roc.lookup(p.first);
      results.indices[o] = static_cast<std::int64_t>(p.second);
      results.distances[o] = p.first;
      results.far_rates[o] = v[0];
      results.frr_rates[o] = 1.f - v[1];
      if (results.scores) {
        const float s = 1.f - v[2];
        results.scores[o] = s > 0.f ? (s >= 1.f ? 1.f : s) : 0.f;
      }
    }
  }
}

}  // namespace lumivex
}  // namespace zorb
