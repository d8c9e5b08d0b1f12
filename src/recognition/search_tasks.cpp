#include "recognition/search_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "utils/error.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define LUMIVEX_SEARCH_NEON 1
#elif defined(__x86_64__)
#include <immintrin.h>
#define LUMIVEX_SEARCH_X86 1
#endif

namespace zorb {
namespace lumivex {

namespace {

std::atomic<bool> g_useVector{true};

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
// vector kernels finish their last bytes with it.
std::int32_t int4SumPortable(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  std::int32_t s = 0;
  for (std::size_t j = 0; j < bytes; ++j) {
    const int dh = highNibble(a[j]) - highNibble(b[j]);
    const int dl = lowNibble(a[j]) - lowNibble(b[j]);
    s += dh * dh + dl * dl;
  }
  return s;
}

float int4Portable(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  return static_cast<float>(int4SumPortable(a, b, bytes));
}

// Distances of one query to `count` consecutive rows; the vector paths run
// several rows at once with the same per-row arithmetic.
void float32Rows(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out);

#if defined(LUMIVEX_SEARCH_X86)
bool hasAvx2Fma() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}
bool hasAvx2() {
  static const bool ok = __builtin_cpu_supports("avx2");
  return ok;
}
bool hasSsse3() {
  static const bool ok = __builtin_cpu_supports("ssse3");
  return ok;
}

// Eight rows at a time: an 8 x 8 transpose puts feature j of every row in one
// register, so each lane accumulates its own row in feature order.
__attribute__((target("avx2,fma"))) void float32Rows8(const float* q, const float* const* rows, std::size_t n,
                                                      float* out) {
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

__attribute__((target("ssse3"))) float int4Ssse3(const unsigned char* a, const unsigned char* b,
                                                 std::size_t bytes) {
  const __m128i low = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(0x08), ones = _mm_set1_epi16(1);
  __m128i acc = _mm_setzero_si128();
  std::size_t j = 0;
  for (; j + 16 <= bytes; j += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    auto lo = [&](__m128i x) { return _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(x, low), eight), eight); };
    auto hi = [&](__m128i x) {
      return _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(_mm_srli_epi16(x, 4), low), eight), eight);
    };
    const __m128i dl = _mm_abs_epi8(_mm_sub_epi8(lo(va), lo(vb)));
    const __m128i dh = _mm_abs_epi8(_mm_sub_epi8(hi(va), hi(vb)));
    const __m128i sq = _mm_add_epi16(_mm_maddubs_epi16(dl, dl), _mm_maddubs_epi16(dh, dh));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(sq, ones));
  }
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  std::int32_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  s += int4SumPortable(a + j, b + j, bytes - j);
  return static_cast<float>(s);
}

// Signed low and high nibbles of 32 bytes (sign-extended by xor and subtract of 8).
__attribute__((target("avx2"))) inline __m256i lowNibbles32(__m256i x) {
  const __m256i low = _mm256_set1_epi8(0x0F), eight = _mm256_set1_epi8(0x08);
  return _mm256_sub_epi8(_mm256_xor_si256(_mm256_and_si256(x, low), eight), eight);
}
__attribute__((target("avx2"))) inline __m256i highNibbles32(__m256i x) {
  return lowNibbles32(_mm256_srli_epi16(x, 4));
}
__attribute__((target("avx2"))) inline __m128i lowNibbles16(__m128i x) {
  const __m128i low = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(0x08);
  return _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(x, low), eight), eight);
}
__attribute__((target("avx2"))) inline __m128i highNibbles16(__m128i x) {
  return lowNibbles16(_mm_srli_epi16(x, 4));
}

// 32 bytes a step, then 16, then byte by byte; same exact integer sum.
__attribute__((target("avx2"))) float int4Avx2(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  std::size_t j = 0;
  for (; j + 32 <= bytes; j += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    const __m256i dl = _mm256_abs_epi8(_mm256_sub_epi8(lowNibbles32(va), lowNibbles32(vb)));
    const __m256i dh = _mm256_abs_epi8(_mm256_sub_epi8(highNibbles32(va), highNibbles32(vb)));
    const __m256i sq = _mm256_add_epi16(_mm256_maddubs_epi16(dl, dl), _mm256_maddubs_epi16(dh, dh));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(sq, ones));
  }
  __m128i acc4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  if (j + 16 <= bytes) {
    const __m128i ones4 = _mm_set1_epi16(1);
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    const __m128i dl = _mm_abs_epi8(_mm_sub_epi8(lowNibbles16(va), lowNibbles16(vb)));
    const __m128i dh = _mm_abs_epi8(_mm_sub_epi8(highNibbles16(va), highNibbles16(vb)));
    const __m128i sq = _mm_add_epi16(_mm_maddubs_epi16(dl, dl), _mm_maddubs_epi16(dh, dh));
    acc4 = _mm_add_epi32(acc4, _mm_madd_epi16(sq, ones4));
    j += 16;
  }
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc4);
  std::int32_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  s += int4SumPortable(a + j, b + j, bytes - j);
  return static_cast<float>(s);
}
#endif

#if defined(LUMIVEX_SEARCH_NEON)
// Four rows at a time, transposed so each lane accumulates its own row.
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

float int4Neon(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  uint32x4_t acc = vdupq_n_u32(0);
  std::size_t j = 0;
  for (; j + 16 <= bytes; j += 16) {
    const int8x16_t va = vreinterpretq_s8_u8(vld1q_u8(a + j));
    const int8x16_t vb = vreinterpretq_s8_u8(vld1q_u8(b + j));
    const uint8x16_t dl = vreinterpretq_u8_s8(
        vabdq_s8(vshrq_n_s8(vshlq_n_s8(va, 4), 4), vshrq_n_s8(vshlq_n_s8(vb, 4), 4)));
    const uint8x16_t dh = vreinterpretq_u8_s8(vabdq_s8(vshrq_n_s8(va, 4), vshrq_n_s8(vb, 4)));
    uint16x8_t sq = vmull_u8(vget_low_u8(dl), vget_low_u8(dl));
    sq = vmlal_u8(sq, vget_high_u8(dl), vget_high_u8(dl));
    sq = vmlal_u8(sq, vget_low_u8(dh), vget_low_u8(dh));
    sq = vmlal_u8(sq, vget_high_u8(dh), vget_high_u8(dh));
    acc = vpadalq_u16(acc, sq);
  }
  std::int32_t s = static_cast<std::int32_t>(vaddvq_u32(acc));
  s += int4SumPortable(a + j, b + j, bytes - j);
  return static_cast<float>(s);
}
#endif

void float32Rows(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out) {
  std::size_t e = 0;
  if (g_useVector.load(std::memory_order_relaxed)) {
#if defined(LUMIVEX_SEARCH_X86)
    if (hasAvx2Fma() && n % 8 == 0)
      for (; e + 8 <= count; e += 8) float32Rows8(q, rows + e, n, out + e);
#elif defined(LUMIVEX_SEARCH_NEON)
    if (n % 4 == 0)
      for (; e + 4 <= count; e += 4) float32Rows4(q, rows + e, n, out + e);
#endif
  }
  for (; e < count; ++e) out[e] = float32Portable(q, rows[e], n);
}

float int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  if (g_useVector.load(std::memory_order_relaxed)) {
#if defined(LUMIVEX_SEARCH_X86)
    if (hasAvx2()) return int4Avx2(a, b, bytes);
    if (hasSsse3()) return int4Ssse3(a, b, bytes);
#elif defined(LUMIVEX_SEARCH_NEON)
    return int4Neon(a, b, bytes);
#endif
  }
  return int4Portable(a, b, bytes);
}

constexpr std::size_t kBlock = 64;  // rows measured per query at a time

}  // namespace

void setDistanceKernelPath(DistanceKernelPath path) { g_useVector.store(path == DistanceKernelPath::Vector); }

const char* distanceKernelPathName() {
  if (!g_useVector.load()) return "portable";
#if defined(LUMIVEX_SEARCH_X86)
  return hasAvx2Fma() ? "avx2" : (hasSsse3() ? "ssse3" : "portable");
#elif defined(LUMIVEX_SEARCH_NEON)
  return "neon";
#else
  return "portable";
#endif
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

float squaredDistanceFloat32(const float* a, const float* b, std::size_t features) {
  float out = 0.f;
  float32Rows(a, &b, 1, features, &out);
  return out;
}

float squaredDistanceInt4(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  return int4Distance(a, b, bytes);
}

void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                   std::size_t end) {
  // Block by block, every query over the block while its rows are in cache.
  float d[kBlock];
  for (std::size_t i = begin; i < end; i += kBlock) {
    const std::size_t count = std::min(kBlock, end - i);
    for (std::size_t q = 0; q < queries_count; ++q) {
      DistancePair* row = pairs + q * row_length;
      float32Rows(queries[q], rows + i, count, features, d);
      for (std::size_t e = 0; e < count; ++e) row[i + e] = {d[e], static_cast<unsigned int>(i + e)};
    }
  }
}

void scanDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                   const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                   std::size_t begin, std::size_t end) {
  const std::size_t bytes = features / 2;
  // Block by block, every query over the block while its rows are in cache.
  for (std::size_t b = begin; b < end; b += kBlock) {
    const std::size_t stop = std::min(end, b + kBlock);
    for (std::size_t q = 0; q < queries_count; ++q) {
      DistancePair* row = pairs + q * row_length;
      for (std::size_t i = b; i < stop; ++i)
        row[i] = {int4Distance(queries[q], rows[i], bytes), static_cast<unsigned int>(i)};
    }
  }
}

void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const float* const* queries, const float* const* rows, DistancePair* pairs, std::size_t begin,
                     std::size_t end) {
  const float* gathered[kBlock];
  float d[kBlock];
  for (std::size_t q = 0; q < queries_count; ++q) {
    DistancePair* row = pairs + q * row_length;
    for (std::size_t s = begin; s < end; s += kBlock) {
      const std::size_t count = std::min(kBlock, end - s);
      for (std::size_t e = 0; e < count; ++e) gathered[e] = rows[row[s + e].second];
      float32Rows(queries[q], gathered, count, features, d);
      for (std::size_t e = 0; e < count; ++e) row[s + e].first = d[e];
    }
  }
}

void rerankDistances(std::size_t features, std::size_t row_length, std::size_t queries_count,
                     const unsigned char* const* queries, const unsigned char* const* rows, DistancePair* pairs,
                     std::size_t begin, std::size_t end) {
  const std::size_t bytes = features / 2;
  for (std::size_t q = 0; q < queries_count; ++q) {
    DistancePair* row = pairs + q * row_length;
    for (std::size_t s = begin; s < end; ++s) row[s].first = int4Distance(queries[q], rows[row[s].second], bytes);
  }
}

void selectCandidates(std::size_t candidates_count, std::size_t row_length, std::size_t query_begin,
                      std::size_t query_end, DistancePair* pairs) {
  if (row_length == 0 || candidates_count == row_length) return;
  for (std::size_t q = query_begin; q < query_end; ++q) {
    DistancePair* row = pairs + q * row_length;
    std::nth_element(row, row + candidates_count - 1, row + row_length);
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
