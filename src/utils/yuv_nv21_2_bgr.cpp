/*
 * Converts NV21 or NV12 frames (a luma plane followed by one interleaved chroma line per two luma
 * rows) into 8-bit BGR or BGRA cv::Mat images: full size over a crop rectangle, halved by 2x2
 * averaging, or through a float averaging route and a plain scalar route. convert_yuv_nv21_2_bgr
 * checks the geometry and picks a route from kind, crop and scale. The SIMD routes take a
 * VectorPath, map it to a row kernel through cropKernel or halfKernel, run that kernel over whole
 * groups of 8 output pixels and finish the remaining columns with the 20-bit scalarPixel. The
 * vector kernels carry out lanePixel's 5-bit fixed-point arithmetic in 16-bit lanes. CPU support
 * is queried once and cached in function-local statics.
 */
#include "utils/yuv_nv21_2_bgr.hpp"

#include <cmath>
#include <cstdint>

#include "utils/error.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define LUMIVEX_YUV_NEON 1
#elif defined(__x86_64__)
#include <immintrin.h>
#define LUMIVEX_YUV_X86 1
// Per-function target attributes compile the SSSE3 and AVX2 kernels without enabling those sets
// for the whole file; isAvailable consults cpuHasSsse3 and cpuHasAvx2 before such a kernel is
// chosen.
#define LUMIVEX_SSSE3 __attribute__((target("ssse3")))
#define LUMIVEX_AVX2 __attribute__((target("avx2")))
#endif

namespace zorb {
namespace lumivex {
namespace yuv_nv21_2_bgr {

namespace {

// Clamps to 0..255, e.g. -7 gives 0 and 300 gives 255.
inline std::uint8_t sat(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// 20-bit fixed point (edge columns and the plain kernel).
inline void scalarPixel(int ys, int u, int v, std::uint8_t* out, int channels) {
  // ys is lumaOffset scaled by 1220542 (1.164 x 2^20); 2116026, 852492, 409993 and 1673527 are
  // 2.018, 0.813, 0.391 and 1.596 x 2^20, the coefficients of convertGeneric, and 524288 = 2^19
  // rounds before the shift. Example: Y = 100, U' = V' = 0 gives (102525528 + 524288) >> 20 = 98
  // in every channel.
  out[0] = sat((ys + 2116026 * u + 524288) >> 20);
  out[1] = sat((ys - 852492 * v - 409993 * u + 524288) >> 20);
  out[2] = sat((ys + 1673527 * v + 524288) >> 20);
  if (channels == 4) out[3] = 255;
}

// 5-bit fixed point of one 16-bit lane (the vector arithmetic, lane by lane).
inline void lanePixel(int yv, int u, int v, std::uint8_t* out, int channels) {
  // yv is 37 x lumaOffset at full size or 9 x (block sum - 64) at half size; 64, 26, 12, 51 are
  // the same coefficients x 32, rounded, and +16 rounds. Example: Y = 100, U' = 10, V' = 0 gives B
  // = (3108 + 640 + 16) >> 5 = 117.
  out[0] = sat((yv + 64 * u + 16) >> 5);
  out[1] = sat((yv - 26 * v - 12 * u + 16) >> 5);
  out[2] = sat((yv + 51 * v + 16) >> 5);
  if (channels == 4) out[3] = 255;
}

// Samples below 16 count as 16, e.g. 10 gives 0 and 100 gives 84.
inline int lumaOffset(int y) { return y > 16 ? y - 16 : 0; }

// Chroma pair m of a chroma line as (U', V').
inline void chromaPair(const std::uint8_t* line, int m, bool nv12, int& u, int& v) {
  // Pair m sits at bytes 2m and 2m + 1 of the line; subtracting 128 centres both values to
  // -128..127.
  const int first = line[2 * m] - 128;
  const int second = line[2 * m + 1] - 128;
  if (nv12) {
    u = first;
    v = second;
  } else {
    v = first;
    u = second;
  }
}

// Full-size vector columns: `count` pixels (a multiple of 8) of one or two
// luma rows that share the chroma line `chroma` (aligned to the first pixel).
using CropVectorFn = void (*)(const std::uint8_t* y0, const std::uint8_t* y1,
                              const std::uint8_t* chroma, bool nv12, std::uint8_t* out0,
                              std::uint8_t* out1, int count, int channels);
// Half-size vector columns: `count` output pixels (a multiple of 8).
using HalfVectorFn = void (*)(const std::uint8_t* y0, const std::uint8_t* y1,
                              const std::uint8_t* chroma, bool nv12, std::uint8_t* out, int count,
                              int channels);

// Per-pixel form of the vector kernels; pixel x takes pair x / 2, and a null y1 converts one row
// only.
void cropVectorPortable(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                        bool nv12, std::uint8_t* out0, std::uint8_t* out1, int count, int channels) {
  for (int x = 0; x < count; ++x) {
    int u, v;
    chromaPair(chroma, x / 2, nv12, u, v);
    lanePixel(37 * lumaOffset(y0[x]), u, v, out0 + x * channels, channels);
    if (y1) lanePixel(37 * lumaOffset(y1[x]), u, v, out1 + x * channels, channels);
  }
}

// Output pixel j averages the 2x2 block at columns 2j, 2j + 1 of both rows; minus 64 removes the
// four offsets of 16, and 9 is about 37 / 4, so the sum gets the full-size luma scale. Example:
// four samples of 100 give s = 400 and 9 x 336 = 3024.
void halfVectorPortable(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                        bool nv12, std::uint8_t* out, int count, int channels) {
  for (int j = 0; j < count; ++j) {
    const int s = y0[2 * j] + y0[2 * j + 1] + y1[2 * j] + y1[2 * j + 1];
    int u, v;
    chromaPair(chroma, j, nv12, u, v);
    lanePixel(9 * (s > 64 ? s - 64 : 0), u, v, out + j * channels, channels);
  }
}

#if defined(LUMIVEX_YUV_X86)
// Interleaves eight B, G, R bytes (low halves of b8g8 and r8) into BGR or BGRA.
LUMIVEX_SSSE3 inline void storeInterleaved(__m128i bg8, __m128i r8, std::uint8_t* out, int channels) {
  // bg8 holds B in its low 8 bytes and G in its high 8; interleaving them, then R with 255, and
  // unpacking by 16 bits gives four BGRA pixels per register: lo holds pixels 0-3, hi pixels 4-7.
  const __m128i bg = _mm_unpacklo_epi8(bg8, _mm_srli_si128(bg8, 8));
  const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(static_cast<char>(0xff)));
  const __m128i lo = _mm_unpacklo_epi16(bg, ra);
  const __m128i hi = _mm_unpackhi_epi16(bg, ra);
  if (channels == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
    return;
  }
  // The -1 entries zero their bytes, so l3 and h3 each hold 12 BGR bytes; 16 bytes (l3 plus the
  // first 4 of h3) and then 8 bytes go out, exactly 24 for 8 pixels.
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i l3 = _mm_shuffle_epi8(lo, drop);
  const __m128i h3 = _mm_shuffle_epi8(hi, drop);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(l3, _mm_slli_si128(h3, 12)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(h3, 4));
}

LUMIVEX_SSSE3 inline void x86Pixels(__m128i yv, __m128i u, __m128i v, std::uint8_t* out, int channels) {
  const __m128i k16 = _mm_set1_epi16(16);
  // The shift is arithmetic so negative sums stay negative, and _mm_packus_epi16 then saturates to
  // 0..255 as sat does. Extremes stay inside int16, e.g. B at most 8843 + 64 x 127 = 16971.
  const __m128i b = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(yv, _mm_slli_epi16(u, 6)), k16), 5);
  const __m128i g = _mm_srai_epi16(
      _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(yv, _mm_mullo_epi16(v, _mm_set1_epi16(26))),
                                  _mm_mullo_epi16(u, _mm_set1_epi16(12))),
                    k16),
      5);
  const __m128i r = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(yv, _mm_mullo_epi16(v, _mm_set1_epi16(51))), k16), 5);
  storeInterleaved(_mm_packus_epi16(b, g), _mm_packus_epi16(r, r), out, channels);
}

LUMIVEX_SSSE3 void cropVectorX86(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out0, std::uint8_t* out1, int count, int channels) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k16 = _mm_set1_epi16(16);
  const __m128i k37 = _mm_set1_epi16(37);
  const __m128i k128 = _mm_set1_epi16(128);
  const __m128i lowMask = _mm_set1_epi32(0x0000ffff);
  for (int x = 0; x < count; x += 8) {
    // 8 chroma bytes are 4 pairs for 8 pixels; widened, each 32-bit lane holds one pair, first
    // value low and second high. Masking or shifting and OR-ing a shifted copy doubles each value,
    // so lanes read f0, f0, f1, f1, ..., one per pixel.
    const __m128i c = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(chroma + x)), zero);
    const __m128i firstOnly = _mm_and_si128(c, lowMask);
    const __m128i secondOnly = _mm_srli_epi32(c, 16);
    const __m128i first = _mm_sub_epi16(_mm_or_si128(firstOnly, _mm_slli_epi32(firstOnly, 16)), k128);
    const __m128i second =
        _mm_sub_epi16(_mm_or_si128(secondOnly, _mm_slli_epi32(secondOnly, 16)), k128);
    const __m128i u = nv12 ? first : second;
    const __m128i v = nv12 ? second : first;
    // max(l - 16, 0) matches lumaOffset; times 37 the largest value is 239 x 37 = 8843, within a
    // signed 16-bit lane.
    const __m128i l0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y0 + x)), zero);
    x86Pixels(_mm_mullo_epi16(_mm_max_epi16(_mm_sub_epi16(l0, k16), zero), k37), u, v,
               out0 + x * channels, channels);
    // y1 is null for rows converted alone, the odd first or last row of a crop.
    if (y1) {
      const __m128i l1 =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y1 + x)), zero);
      x86Pixels(_mm_mullo_epi16(_mm_max_epi16(_mm_sub_epi16(l1, k16), zero), k37), u, v,
                 out1 + x * channels, channels);
    }
  }
}

LUMIVEX_SSSE3 void halfVectorX86(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out, int count, int channels) {
  const __m128i byteMask = _mm_set1_epi16(0x00ff);
  const __m128i k64 = _mm_set1_epi16(64);
  const __m128i k9 = _mm_set1_epi16(9);
  const __m128i k128 = _mm_set1_epi16(128);
  for (int j = 0; j < count; j += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + 2 * j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + 2 * j));
    // 16 bytes per row are 8 horizontal pairs; low byte plus high byte sums each pair, and adding
    // both rows gives 2x2 sums of at most 1020.
    const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, byteMask), _mm_srli_epi16(a, 8)),
                                    _mm_add_epi16(_mm_and_si128(b, byteMask), _mm_srli_epi16(b, 8)));
    // Unsigned saturating subtraction stops at 0, matching s > 64 ? s - 64 : 0; the product is at
    // most 956 x 9 = 8604.
    const __m128i yv = _mm_mullo_epi16(_mm_subs_epu16(s, k64), k9);
    // 16 chroma bytes are the 8 pairs of the 8 output pixels, first value in the low byte.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + 2 * j));
    const __m128i first = _mm_sub_epi16(_mm_and_si128(c, byteMask), k128);
    const __m128i second = _mm_sub_epi16(_mm_srli_epi16(c, 8), k128);
    x86Pixels(yv, nv12 ? first : second, nv12 ? second : first, out + j * channels, channels);
  }
}

// AVX2: 32 pixels per step. Every product and sum below is the same integer
// as in the portable twin (each fits a 16-bit lane, no multiply-add
// saturates); only the grouping differs:
//  - the chroma part of each sum (with the rounding 16) is formed once per
//    chroma pair, by multiply-adds of the raw byte pair, and serves both
//    pixels of the pair in both rows;
//  - luma is weighted by multiply-adds of byte pairs with (37, 0) and (0, 37),
//    which give the even and the odd pixels of each pair in 16-bit lanes
//    beside their pair's chroma terms;
//  - packing even and odd results leaves each 128-bit lane's 16 pixels in the
//    byte order 0, 2, ..., 14, 1, 3, ..., 15, which the store shuffles undo.

// Byte position, within a 128-bit lane packed from even and odd results, of
// the lane's pixel p.
constexpr int packedPosition(int p) { return (p & 1) * 8 + (p >> 1); }

// vpshufb masks interleaving the 16 B, 16 G and 16 R bytes of a 128-bit lane
// into 48 bytes B, G, R, ...: byte o = 16 k + i of the lane's output is pixel
// o / 3 of channel o % 3; m[order][k][channel] holds the bytes of chunk k
// taken from that channel (-128 elsewhere), for lanes in packed order
// (order 1) or in pixel order (order 0). m[1][3][0] puts a packed lane in
// pixel order.
struct ShuffleMasks {
  // Indexed [order][chunk][channel][byte]; alignas(32) is needed because shuffleMask uses the
  // aligned load _mm256_load_si256. Both 16-byte halves hold the same indices since vpshufb works
  // within each 128-bit lane.
  alignas(32) std::int8_t m[2][4][3][32];
};

// Example: chunk k = 1, byte i = 0 gives o = 16, pixel 5, channel 16 % 3 = 1, so only the G mask
// takes source byte 5 (pixel order) or packedPosition(5) = 10 (packed order). B and R put -128
// there, which vpshufb turns into zero, so the three shuffles can be OR-ed.
constexpr ShuffleMasks makeShuffleMasks() {
  ShuffleMasks t{};
  for (int packed = 0; packed < 2; ++packed) {
    for (int k = 0; k < 3; ++k)
      for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 32; ++i) {
          const int o = 16 * k + i % 16;
          const int p = o / 3;
          t.m[packed][k][ch][i] =
              static_cast<std::int8_t>(o % 3 == ch ? (packed ? packedPosition(p) : p) : -128);
        }
    // Chunk 3 of channel 0 is reused as the reorder mask: output byte i takes source byte
    // packedPosition(i), e.g. byte 1 from byte 8 and byte 2 from byte 1.
    for (int i = 0; i < 32; ++i)
      t.m[packed][3][0][i] = static_cast<std::int8_t>(packed ? packedPosition(i % 16) : i % 16);
  }
  return t;
}

// A constexpr table, built at compile time with no run-time initialisation.
constexpr ShuffleMasks kShuffleMasks = makeShuffleMasks();

template <bool PACKED>
LUMIVEX_AVX2 inline __m256i shuffleMask(int k, int ch) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffleMasks.m[PACKED ? 1 : 0][k][ch]));
}

LUMIVEX_AVX2 inline void store256(std::uint8_t* out, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

LUMIVEX_AVX2 inline __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 32 pixels stored as 96 bytes B, G, R; lane 0 of b, g, r holds pixels 0-15
// and lane 1 pixels 16-31, in packed order with PACKED, else in pixel order.
template <bool PACKED>
LUMIVEX_AVX2 inline void storeBgr32(__m256i b, __m256i g, __m256i r, std::uint8_t* out) {
  __m256i c[3];
  for (int k = 0; k < 3; ++k)
    c[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(b, shuffleMask<PACKED>(k, 0)),
                                           _mm256_shuffle_epi8(g, shuffleMask<PACKED>(k, 1))),
                           _mm256_shuffle_epi8(r, shuffleMask<PACKED>(k, 2)));
  // c[k] holds chunk k of pixels 0-15 (low lane) and of pixels 16-31 (high lane).
  store256(out, _mm256_permute2x128_si256(c[0], c[1], 0x20));
  // The output order is c0.lo, c1.lo, c2.lo, c0.hi, c1.hi, c2.hi: selector 0x20 takes the low
  // lanes of c[0] and c[1], blend mask 0xf0 takes dwords 4-7 from c[0] beside c[2]'s low lane, and
  // 0x31 takes the high lanes of c[1] and c[2].
  store256(out + 32, _mm256_blend_epi32(c[2], c[0], 0xf0));
  store256(out + 64, _mm256_permute2x128_si256(c[1], c[2], 0x31));
}

// Quads of four pixels (or of two chroma pairs) of a 32-byte block reordered
// as 0, 2, 4, 6 | 1, 3, 5, 7: after two rounds of in-lane unpacking into
// B, G, R, A the pixels come out in order.
LUMIVEX_AVX2 inline __m256i quadOrder(__m256i x) {
  // After this, lane 0 holds pixels 0-3, 8-11, 16-19, 24-27 and lane 1 holds 4-7, 12-15, 20-23,
  // 28-31.
  return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// 32 pixels stored as 128 bytes B, G, R, 255; the lanes of b, g, r hold the
// pixels in quad order, with PACKED in packed order within each lane.
template <bool PACKED>
LUMIVEX_AVX2 inline void storeBgra32(__m256i b, __m256i g, __m256i r, std::uint8_t* out) {
  if (PACKED) {
    const __m256i order = shuffleMask<true>(3, 0);
    b = _mm256_shuffle_epi8(b, order);
    g = _mm256_shuffle_epi8(g, order);
    r = _mm256_shuffle_epi8(r, order);
  }
  const __m256i a = _mm256_set1_epi8(-1);
  // With quad order, unpacklo_epi16(bg0, ra0) gives lane 0 pixels 0-3 and lane 1 pixels 4-7, so
  // the four stores write pixels 0-7, 8-15, 16-23 and 24-31 in sequence.
  const __m256i bg0 = _mm256_unpacklo_epi8(b, g), bg1 = _mm256_unpackhi_epi8(b, g);
  const __m256i ra0 = _mm256_unpacklo_epi8(r, a), ra1 = _mm256_unpackhi_epi8(r, a);
  store256(out, _mm256_unpacklo_epi16(bg0, ra0));
  store256(out + 32, _mm256_unpackhi_epi16(bg0, ra0));
  store256(out + 64, _mm256_unpacklo_epi16(bg1, ra1));
  store256(out + 96, _mm256_unpackhi_epi16(bg1, ra1));
}

template <int CH, bool PACKED>
LUMIVEX_AVX2 inline void storePixels32(__m256i b, __m256i g, __m256i r, std::uint8_t* out) {
  if (CH == 4)
    storeBgra32<PACKED>(b, g, r, out);
  else
    storeBgr32<PACKED>(b, g, r, out);
}

// A 16-bit lane of byte weights: `first` multiplies the first byte of each
// pair, `second` the second.
LUMIVEX_AVX2 inline __m256i pairWeights(int first, int second) {
  // The first byte of a pair is the low byte in memory; weights are masked to 8 bits (-12 becomes
  // 0xf4) because _mm256_maddubs_epi16 reads them as signed bytes and the data as unsigned.
  return _mm256_set1_epi16(static_cast<short>((first & 0xff) | ((second & 0xff) << 8)));
}

// Chroma terms of 16 interleaved pairs, one 16-bit lane per pair:
// b = 64 U' + 16 = 64 U - 8176, g = 16 - 26 V' - 12 U' = 4880 - 26 V - 12 U,
// r = 51 V' + 16 = 51 V - 6512 (at most 16320 in magnitude before the offset).
struct ChromaTerms256 {
  __m256i b, g, r;
};

template <bool NV12>
LUMIVEX_AVX2 inline ChromaTerms256 chromaTermsAvx2(__m256i pairs) {
  // Weights of (first, second) bytes: NV12 pairs are (U, V), NV21 pairs (V, U).
  const __m256i wb = NV12 ? pairWeights(64, 0) : pairWeights(0, 64);
  const __m256i wg = NV12 ? pairWeights(-12, -26) : pairWeights(-26, -12);
  const __m256i wr = NV12 ? pairWeights(0, 51) : pairWeights(51, 0);
  ChromaTerms256 t;
  // Raw unsigned chroma times signed weights, summed per pair; the added constants fold in the
  // -128 centring and the +16 rounding: 16 - 64 x 128 = -8176, 16 + 38 x 128 = 4880, 16 - 51 x 128
  // = -6512. No multiply-add reaches the int16 saturation, e.g. 255 x 64 = 16320.
  t.b = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, wb), _mm256_set1_epi16(-8176));
  t.g = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, wg), _mm256_set1_epi16(4880));
  t.r = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, wr), _mm256_set1_epi16(-6512));
  return t;
}

// sat((y + term) >> 5) of two sets of 16 lanes, packed to bytes in-lane.
LUMIVEX_AVX2 inline __m256i channelBytes(__m256i y0, __m256i t0, __m256i y1, __m256i t1) {
  // The shift adds no rounding because every term carries its +16. In-lane packing puts y0's 8
  // values of each lane before y1's 8, which is where the packed order and the half-size qword
  // order come from.
  return _mm256_packus_epi16(_mm256_srai_epi16(_mm256_add_epi16(y0, t0), 5),
                             _mm256_srai_epi16(_mm256_add_epi16(y1, t1), 5));
}

template <int CH>
LUMIVEX_AVX2 inline void cropRowAvx2(const std::uint8_t* y, const ChromaTerms256& t, std::uint8_t* out) {
  // For BGRA the luma gets the same quad order as the chroma in cropBlockAvx2, so each lane's luma
  // pairs still meet their own chroma pair.
  __m256i l = load256(y);
  if (CH == 4) l = quadOrder(l);
  // Saturating subtraction matches lumaOffset. Weights (37, 0) keep 37 x the even pixel of each
  // byte pair and (0, 37) the odd one, each at most 8843; lane k then holds pixels 2k and 2k + 1,
  // which share chroma pair k in t.
  l = _mm256_subs_epu8(l, _mm256_set1_epi8(16));
  const __m256i even = _mm256_maddubs_epi16(l, pairWeights(37, 0));
  const __m256i odd = _mm256_maddubs_epi16(l, pairWeights(0, 37));
  storePixels32<CH, true>(channelBytes(even, t.b, odd, t.b), channelBytes(even, t.g, odd, t.g),
                          channelBytes(even, t.r, odd, t.r), out);
}

template <bool NV12, int CH>
LUMIVEX_AVX2 inline void cropBlockAvx2(const std::uint8_t* y0, const std::uint8_t* y1,
                                       const std::uint8_t* chroma, std::uint8_t* out0,
                                       std::uint8_t* out1) {
  // 32 chroma bytes are the 16 pairs of 32 pixels; their terms are computed once and used for both
  // rows.
  __m256i c = load256(chroma);
  if (CH == 4) c = quadOrder(c);
  const ChromaTerms256 t = chromaTermsAvx2<NV12>(c);
  cropRowAvx2<CH>(y0, t, out0);
  if (y1) cropRowAvx2<CH>(y1, t, out1);
}

// count >= 32; a count that is not a multiple of 32 ends with a block that
// overlaps the one before and writes the same bytes again.
template <bool NV12, int CH>
LUMIVEX_AVX2 void cropVectorAvx2T(const std::uint8_t* y0, const std::uint8_t* y1,
                                  const std::uint8_t* chroma, std::uint8_t* out0, std::uint8_t* out1,
                                  int count) {
  // Example: count 40 converts pixels 0-31, then x = 8 converts 8-39, rewriting 8-31 with the same
  // bytes. count >= 32 keeps x >= 0, and callers pass multiples of 8, so x stays even and chroma +
  // x stays on a pair boundary.
  int x = 0;
  for (; x + 32 <= count; x += 32) {
    cropBlockAvx2<NV12, CH>(y0 + x, y1 ? y1 + x : nullptr, chroma + x, out0 + x * CH,
                            out1 ? out1 + x * CH : nullptr);
  }
  if (x < count) {
    x = count - 32;
    cropBlockAvx2<NV12, CH>(y0 + x, y1 ? y1 + x : nullptr, chroma + x, out0 + x * CH,
                            out1 ? out1 + x * CH : nullptr);
  }
}

void cropVectorAvx2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out0, std::uint8_t* out1, int count, int channels) {
  // Shorter rows (8, 16 or 24 pixels) go to the SSSE3 kernel. The templates fix NV12 and the
  // channel count at compile time, so the block code has no per-pixel branches.
  if (count < 32) {
    cropVectorX86(y0, y1, chroma, nv12, out0, out1, count, channels);
  } else if (channels == 4) {
    (nv12 ? cropVectorAvx2T<true, 4> : cropVectorAvx2T<false, 4>)(y0, y1, chroma, out0, out1, count);
  } else {
    (nv12 ? cropVectorAvx2T<true, 3> : cropVectorAvx2T<false, 3>)(y0, y1, chroma, out0, out1, count);
  }
}

// 32 output pixels of the half-size conversion (64 source columns).
template <bool NV12, int CH>
LUMIVEX_AVX2 inline void halfBlockAvx2(const std::uint8_t* y0, const std::uint8_t* y1,
                                       const std::uint8_t* chroma, std::uint8_t* out) {
  // Each block reads 64 luma bytes per row and 64 chroma bytes (32 pairs); multiply-add with ones
  // sums each horizontal pair (at most 510), and adding the rows gives the 2x2 sums.
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i k64 = _mm256_set1_epi16(64);
  const __m256i k9 = _mm256_set1_epi16(9);
  __m256i yv[2];
  ChromaTerms256 t[2];
  for (int h = 0; h < 2; ++h) {
    // Sums of horizontal byte pairs of both rows: the 2 x 2 block sums.
    const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(load256(y0 + 32 * h), ones),
                                       _mm256_maddubs_epi16(load256(y1 + 32 * h), ones));
    yv[h] = _mm256_mullo_epi16(_mm256_subs_epu16(s, k64), k9);
    // The 32 chroma bytes of half h are the 16 pairs of its 16 outputs, one term per 16-bit lane,
    // in line with yv[h].
    t[h] = chromaTermsAvx2<NV12>(load256(chroma + 32 * h));
  }
  // Packing the two halves gives lane 0 pixels 0-7, 16-23 and lane 1 pixels
  // 8-15, 24-31, each octet in order: the qword order 0, 2 | 1, 3.
  __m256i b = channelBytes(yv[0], t[0].b, yv[1], t[1].b);
  __m256i g = channelBytes(yv[0], t[0].g, yv[1], t[1].g);
  __m256i r = channelBytes(yv[0], t[0].r, yv[1], t[1].r);
  // Into the order the store takes: pixel order for BGR, quad order for BGRA.
  if (CH == 4) {
    // After packing, the dwords hold pixels 0-3, 4-7, 16-19, 20-23 | 8-11, 12-15, 24-27, 28-31;
    // these indices put 0-3, 8-11, 16-19, 24-27 in lane 0 and the rest in lane 1.
    const __m256i quads = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
    b = _mm256_permutevar8x32_epi32(b, quads);
    g = _mm256_permutevar8x32_epi32(g, quads);
    r = _mm256_permutevar8x32_epi32(r, quads);
  } else {
    // 0xd8 selects qwords 0, 2, 1, 3, which puts pixels 0-7, 8-15, 16-23, 24-31 in order.
    b = _mm256_permute4x64_epi64(b, 0xd8);
    g = _mm256_permute4x64_epi64(g, 0xd8);
    r = _mm256_permute4x64_epi64(r, 0xd8);
  }
  storePixels32<CH, false>(b, g, r, out);
}

// count >= 32 output pixels, the last block overlapping as in cropVectorAvx2T.
template <bool NV12, int CH>
LUMIVEX_AVX2 void halfVectorAvx2T(const std::uint8_t* y0, const std::uint8_t* y1,
                                  const std::uint8_t* chroma, std::uint8_t* out, int count) {
  int j = 0;
  for (; j + 32 <= count; j += 32) {
    // Output pixel j reads source column 2j and chroma byte 2j; the tail overlaps as in
    // cropVectorAvx2T.
    halfBlockAvx2<NV12, CH>(y0 + 2 * j, y1 + 2 * j, chroma + 2 * j, out + j * CH);
  }
  if (j < count) {
    j = count - 32;
    halfBlockAvx2<NV12, CH>(y0 + 2 * j, y1 + 2 * j, chroma + 2 * j, out + j * CH);
  }
}

void halfVectorAvx2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out, int count, int channels) {
  // Rows of 8, 16 or 24 output pixels go to the SSSE3 kernel.
  if (count < 32) {
    halfVectorX86(y0, y1, chroma, nv12, out, count, channels);
  } else if (channels == 4) {
    (nv12 ? halfVectorAvx2T<true, 4> : halfVectorAvx2T<false, 4>)(y0, y1, chroma, out, count);
  } else {
    (nv12 ? halfVectorAvx2T<true, 3> : halfVectorAvx2T<false, 3>)(y0, y1, chroma, out, count);
  }
}

bool cpuHasSsse3() {
  // The CPU query runs once; C++11 initialises function-local statics once, even under concurrent
  // first calls.
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

bool cpuHasAvx2() {
  // The AVX2 kernels hand rows shorter than 32 pixels to SSSE3 code, so AVX2 is reported only
  // together with SSSE3.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3");
  return has;
}
#endif

#if defined(LUMIVEX_YUV_NEON)
// 8-pixel steps (windows narrower than 16 columns).
inline void neonPixels(int16x8_t yv, int16x8_t u, int16x8_t v, std::uint8_t* out, int channels) {
  // vqrshrun_n_s16 by 5 rounds (adds 16), shifts and saturates to 0..255 in one step, so the terms
  // carry no +16; vst3 or vst4 interleaves exactly 8 pixels.
  const uint8x8_t b = vqrshrun_n_s16(vaddq_s16(yv, vshlq_n_s16(u, 6)), 5);
  const uint8x8_t g =
      vqrshrun_n_s16(vsubq_s16(vsubq_s16(yv, vmulq_n_s16(v, 26)), vmulq_n_s16(u, 12)), 5);
  const uint8x8_t r = vqrshrun_n_s16(vaddq_s16(yv, vmulq_n_s16(v, 51)), 5);
  if (channels == 3) {
    uint8x8x3_t bgr;
    bgr.val[0] = b;
    bgr.val[1] = g;
    bgr.val[2] = r;
    vst3_u8(out, bgr);
  } else {
    uint8x8x4_t bgra;
    bgra.val[0] = b;
    bgra.val[1] = g;
    bgra.val[2] = r;
    bgra.val[3] = vdup_n_u8(255);
    vst4_u8(out, bgra);
  }
}

inline int16x8_t neonLuma37(const std::uint8_t* y) {
  // Saturating subtraction matches lumaOffset, and the widening product (at most 8843) stays
  // positive when read as signed.
  return vreinterpretq_s16_u16(vmull_u8(vqsub_u8(vld1_u8(y), vdup_n_u8(16)), vdup_n_u8(37)));
}

void cropVectorNeon8(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                     bool nv12, std::uint8_t* out0, std::uint8_t* out1, int count, int channels) {
  const uint8x8_t k128 = vdup_n_u8(128);
  for (int x = 0; x < count; x += 8) {
    const uint8x8_t c = vld1_u8(chroma + x);
    // Example: c = f0 s0 f1 s1 f2 s2 f3 s3 gives val[0] = f0 f0 f1 f1 f2 f2 f3 f3 and val[1] = s0
    // s0 s1 s1 s2 s2 s3 s3.
    const uint8x8x2_t t = vtrn_u8(c, c);  // pairs duplicated: first bytes, second bytes
    const int16x8_t first = vreinterpretq_s16_u16(vsubl_u8(t.val[0], k128));
    const int16x8_t second = vreinterpretq_s16_u16(vsubl_u8(t.val[1], k128));
    const int16x8_t u = nv12 ? first : second;
    const int16x8_t v = nv12 ? second : first;
    neonPixels(neonLuma37(y0 + x), u, v, out0 + x * channels, channels);
    if (y1) neonPixels(neonLuma37(y1 + x), u, v, out1 + x * channels, channels);
  }
}

void halfVectorNeon8(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                     bool nv12, std::uint8_t* out, int count, int channels) {
  const uint8x8_t k128 = vdup_n_u8(128);
  for (int j = 0; j < count; j += 8) {
    // Pairwise widening sums of 16 bytes give 8 sums per row; both rows together give the 2x2
    // sums.
    const uint16x8_t s = vaddq_u16(vpaddlq_u8(vld1q_u8(y0 + 2 * j)), vpaddlq_u8(vld1q_u8(y1 + 2 * j)));
    // The saturating subtraction stops at 0; times 9 the largest value is 8604, so the signed view
    // holds the same number.
    const int16x8_t yv = vmulq_n_s16(vreinterpretq_s16_u16(vqsubq_u16(s, vdupq_n_u16(64))), 9);
    const uint8x8x2_t c = vld2_u8(chroma + 2 * j);
    const int16x8_t first = vreinterpretq_s16_u16(vsubl_u8(c.val[0], k128));
    const int16x8_t second = vreinterpretq_s16_u16(vsubl_u8(c.val[1], k128));
    neonPixels(yv, nv12 ? first : second, nv12 ? second : first, out + j * channels, channels);
  }
}

// 16-pixel steps: whole 16-byte luma loads, chroma de-interleaved by vld2,
// chroma terms formed once per pair and shared by the two rows, rounding
// narrowing shifts (sat((x + 16) >> 5) in one instruction), vst3 / vst4 stores.
struct NeonTerms {
  int16x8_t b, g, r;  // 64 U', -26 V' - 12 U', 51 V' of eight pairs
};

template <bool NV12>
inline NeonTerms neonChromaTerms(uint8x8_t first8, uint8x8_t second8) {
  const uint8x8_t k128 = vdup_n_u8(128);
  const int16x8_t first = vreinterpretq_s16_u16(vsubl_u8(first8, k128));
  const int16x8_t second = vreinterpretq_s16_u16(vsubl_u8(second8, k128));
  const int16x8_t u = NV12 ? first : second;
  const int16x8_t v = NV12 ? second : first;
  NeonTerms t;
  t.b = vshlq_n_s16(u, 6);
  // vmlsq subtracts 12 U' from -26 V', giving the green term; no rounding constant is added
  // because the narrowing shift rounds.
  t.g = vmlsq_n_s16(vmulq_n_s16(v, -26), u, 12);
  t.r = vmulq_n_s16(v, 51);
  return t;
}

inline uint8x16_t neonChannel(int16x8_t y0, int16x8_t t0, int16x8_t y1, int16x8_t t1) {
  // The first 8 lanes narrow into the low half and the second 8 into the high half, so the 16
  // bytes come out in pixel order with no reorder step.
  return vqrshrun_high_n_s16(vqrshrun_n_s16(vaddq_s16(y0, t0), 5), vaddq_s16(y1, t1), 5);
}

template <int CH>
inline void neonStore16(uint8x16_t b, uint8x16_t g, uint8x16_t r, std::uint8_t* out) {
  if (CH == 4) {
    uint8x16x4_t bgra;
    bgra.val[0] = b;
    bgra.val[1] = g;
    bgra.val[2] = r;
    bgra.val[3] = vdupq_n_u8(255);
    vst4q_u8(out, bgra);
  } else {
    uint8x16x3_t bgr;
    bgr.val[0] = b;
    bgr.val[1] = g;
    bgr.val[2] = r;
    vst3q_u8(out, bgr);
  }
}

template <int CH>
inline void cropRowNeon(const std::uint8_t* y, const NeonTerms& lo, const NeonTerms& hi,
                        std::uint8_t* out) {
  // The low 8 luma bytes use lo's terms (pixels 0-7) and the high 8 use hi's (pixels 8-15).
  const uint8x16_t l = vqsubq_u8(vld1q_u8(y), vdupq_n_u8(16));
  const int16x8_t yl = vreinterpretq_s16_u16(vmull_u8(vget_low_u8(l), vdup_n_u8(37)));
  const int16x8_t yh = vreinterpretq_s16_u16(vmull_high_u8(l, vdupq_n_u8(37)));
  neonStore16<CH>(neonChannel(yl, lo.b, yh, hi.b), neonChannel(yl, lo.g, yh, hi.g),
                  neonChannel(yl, lo.r, yh, hi.r), out);
}

template <bool NV12, int CH>
inline void cropBlockNeon(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                          std::uint8_t* out0, std::uint8_t* out1) {
  const uint8x8x2_t c = vld2_u8(chroma);  // eight pairs: first bytes, second bytes
  const NeonTerms t = neonChromaTerms<NV12>(c.val[0], c.val[1]);
  // Each pair's terms for its two pixels: pixels 0-7 and 8-15.
  const NeonTerms lo{vzip1q_s16(t.b, t.b), vzip1q_s16(t.g, t.g), vzip1q_s16(t.r, t.r)};
  const NeonTerms hi{vzip2q_s16(t.b, t.b), vzip2q_s16(t.g, t.g), vzip2q_s16(t.r, t.r)};
  cropRowNeon<CH>(y0, lo, hi, out0);
  if (y1) cropRowNeon<CH>(y1, lo, hi, out1);
}

// count >= 16; a count that is not a multiple of 16 ends with a block that
// overlaps the one before and writes the same bytes again.
template <bool NV12, int CH>
void cropVectorNeonT(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                     std::uint8_t* out0, std::uint8_t* out1, int count) {
  // Example: count 24 converts 0-15, then x = 8 converts 8-23.
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    cropBlockNeon<NV12, CH>(y0 + x, y1 ? y1 + x : nullptr, chroma + x, out0 + x * CH,
                            out1 ? out1 + x * CH : nullptr);
  }
  if (x < count) {
    x = count - 16;
    cropBlockNeon<NV12, CH>(y0 + x, y1 ? y1 + x : nullptr, chroma + x, out0 + x * CH,
                            out1 ? out1 + x * CH : nullptr);
  }
}

void cropVectorNeon(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out0, std::uint8_t* out1, int count, int channels) {
  if (count < 16) {
    // Callers pass positive multiples of 8, so this case is count 8.
    cropVectorNeon8(y0, y1, chroma, nv12, out0, out1, count, channels);
  } else if (channels == 4) {
    (nv12 ? cropVectorNeonT<true, 4> : cropVectorNeonT<false, 4>)(y0, y1, chroma, out0, out1, count);
  } else {
    (nv12 ? cropVectorNeonT<true, 3> : cropVectorNeonT<false, 3>)(y0, y1, chroma, out0, out1, count);
  }
}

// 16 output pixels of the half-size conversion (32 source columns).
template <bool NV12, int CH>
inline void halfBlockNeon(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                          std::uint8_t* out) {
  const uint16x8_t k64 = vdupq_n_u16(64);
  // Pairwise sums of the first row plus those of the second: the block sums.
  const uint16x8_t s0 = vpadalq_u8(vpaddlq_u8(vld1q_u8(y0)), vld1q_u8(y1));
  const uint16x8_t s1 = vpadalq_u8(vpaddlq_u8(vld1q_u8(y0 + 16)), vld1q_u8(y1 + 16));
  const int16x8_t yv0 = vreinterpretq_s16_u16(vmulq_n_u16(vqsubq_u16(s0, k64), 9));
  const int16x8_t yv1 = vreinterpretq_s16_u16(vmulq_n_u16(vqsubq_u16(s1, k64), 9));
  // De-interleaves 32 bytes into 16 first and 16 second values; the low 8 pairs belong to s0's
  // outputs, the high 8 to s1's.
  const uint8x16x2_t c = vld2q_u8(chroma);  // sixteen pairs
  const NeonTerms t0 = neonChromaTerms<NV12>(vget_low_u8(c.val[0]), vget_low_u8(c.val[1]));
  const NeonTerms t1 = neonChromaTerms<NV12>(vget_high_u8(c.val[0]), vget_high_u8(c.val[1]));
  neonStore16<CH>(neonChannel(yv0, t0.b, yv1, t1.b), neonChannel(yv0, t0.g, yv1, t1.g),
                  neonChannel(yv0, t0.r, yv1, t1.r), out);
}

template <bool NV12, int CH>
void halfVectorNeonT(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                     std::uint8_t* out, int count) {
  int j = 0;
  for (; j + 16 <= count; j += 16) {
    halfBlockNeon<NV12, CH>(y0 + 2 * j, y1 + 2 * j, chroma + 2 * j, out + j * CH);
  }
  if (j < count) {
    // The last block overlaps the previous one and writes the same bytes again.
    j = count - 16;
    halfBlockNeon<NV12, CH>(y0 + 2 * j, y1 + 2 * j, chroma + 2 * j, out + j * CH);
  }
}

void halfVectorNeon(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out, int count, int channels) {
  if (count < 16) {
    halfVectorNeon8(y0, y1, chroma, nv12, out, count, channels);
  } else if (channels == 4) {
    (nv12 ? halfVectorNeonT<true, 4> : halfVectorNeonT<false, 4>)(y0, y1, chroma, out, count);
  } else {
    (nv12 ? halfVectorNeonT<true, 3> : halfVectorNeonT<false, 3>)(y0, y1, chroma, out, count);
  }
}
#endif

// Paths not compiled into this build fall to the default; no CPU check happens here, so callers
// pass the path through isAvailable first.
CropVectorFn cropKernel(VectorPath path) {
  switch (path) {
#if defined(LUMIVEX_YUV_X86)
    case VectorPath::Ssse3:
      return cropVectorX86;
    case VectorPath::Avx2:
      return cropVectorAvx2;
#endif
#if defined(LUMIVEX_YUV_NEON)
    case VectorPath::Neon:
      return cropVectorNeon;
#endif
    default:
      return cropVectorPortable;
  }
}

HalfVectorFn halfKernel(VectorPath path) {
  switch (path) {
#if defined(LUMIVEX_YUV_X86)
    case VectorPath::Ssse3:
      return halfVectorX86;
    case VectorPath::Avx2:
      return halfVectorAvx2;
#endif
#if defined(LUMIVEX_YUV_NEON)
    case VectorPath::Neon:
      return halfVectorNeon;
#endif
    default:
      return halfVectorPortable;
  }
}

// An existing buffer of the right size and type is reused, so repeated calls write into the same
// memory.
void prepareResult(cv::Mat& result, int rows, int cols, int type) {
  if (result.rows != rows || result.cols != cols || result.type() != type) result.create(rows, cols, type);
  NYX_ASSERT(result.isContinuous(), 0x00000000);
}

}  // namespace

// NEON builds always report Neon; x86 builds take the widest set the CPU supports.
VectorPath activeVectorPath() {
#if defined(LUMIVEX_YUV_NEON)
  return VectorPath::Neon;
#elif defined(LUMIVEX_YUV_X86)
  if (cpuHasAvx2()) return VectorPath::Avx2;
  return cpuHasSsse3() ? VectorPath::Ssse3 : VectorPath::Portable;
#else
  return VectorPath::Portable;
#endif
}

std::vector<VectorPath> availableVectorPaths() {
  // Portable always comes first, then the supported paths from narrowest to widest.
  std::vector<VectorPath> paths{VectorPath::Portable};
#if defined(LUMIVEX_YUV_NEON)
  paths.push_back(VectorPath::Neon);
#elif defined(LUMIVEX_YUV_X86)
  if (cpuHasSsse3()) paths.push_back(VectorPath::Ssse3);
  if (cpuHasAvx2()) paths.push_back(VectorPath::Avx2);
#endif
  return paths;
}

const char* vectorPathName(VectorPath path) {
  switch (path) {
    case VectorPath::Neon:
      return "neon";
    case VectorPath::Ssse3:
      return "ssse3";
    case VectorPath::Avx2:
      return "avx2";
    default:
      return "portable";
  }
}

namespace detail {

// A path from the other architecture, e.g. Avx2 in a NEON build, falls to the default and is
// unavailable.
bool isAvailable(VectorPath path) {
  switch (path) {
    case VectorPath::Portable:
      return true;
#if defined(LUMIVEX_YUV_NEON)
    case VectorPath::Neon:
      return true;
#elif defined(LUMIVEX_YUV_X86)
    case VectorPath::Ssse3:
      return cpuHasSsse3();
    case VectorPath::Avx2:
      return cpuHasAvx2();
#endif
    default:
      return false;
  }
}

void convertSimdCropWith(VectorPath path, bool nv12_flag, int source_rows, int source_cols,
                         const unsigned char* data, cv::Rect crop, cv::Mat& result, bool with_alpha) {
  // Even source_cols, crop.x and crop.width make each row segment start and end on a chroma pair;
  // an odd crop.y or height is handled by the row grouping below.
  NYX_ASSERT(source_cols % 2 == 0, 0x00000000);
  NYX_ASSERT(crop.x % 2 == 0, 0x00000000);
  NYX_ASSERT(crop.width % 2 == 0, 0x00000000);
  NYX_ASSERT(crop.x >= 0, 0x00000000);
  NYX_ASSERT(crop.y >= 0, 0x00000000);
  NYX_ASSERT(crop.x + crop.width <= source_cols, 0x00000000);
  NYX_ASSERT(crop.y + crop.height <= source_rows, 0x00000000);
  const int channels = with_alpha ? 4 : 3;
  prepareResult(result, crop.height, crop.width, with_alpha ? CV_8UC4 : CV_8UC3);

  // A path this CPU cannot run is replaced by Portable, so a forced path never selects an
  // unsupported kernel.
  const CropVectorFn vec = cropKernel(isAvailable(path) ? path : VectorPath::Portable);
  // Example: width 70 gives 64 vector columns and scalar columns 64-69 in three pairs.
  const int vecCols = crop.width / 8 * 8;
  const std::size_t stride = static_cast<std::size_t>(source_cols);
  // The chroma plane starts after source_rows luma lines; line n, source_cols bytes long, serves
  // luma rows 2n and 2n + 1.
  const std::uint8_t* chromaBase = data + stride * static_cast<std::size_t>(source_rows);

  auto convertRows = [&](int r0, bool pair) {
    const int sy = crop.y + r0;
    const std::uint8_t* y0 = data + stride * sy + crop.x;
    const std::uint8_t* y1 = pair ? y0 + stride : nullptr;
    // crop.x is even, so this byte offset is pair crop.x / 2, and the kernels' pair index x / 2
    // counts from the crop's left edge.
    const std::uint8_t* chroma = chromaBase + stride * (sy / 2) + crop.x;
    std::uint8_t* out0 = result.ptr<std::uint8_t>(r0);
    std::uint8_t* out1 = pair ? result.ptr<std::uint8_t>(r0 + 1) : nullptr;
    // A pair shares one chroma line only when sy is even, which the row grouping below guarantees.
    if (vecCols > 0) vec(y0, y1, chroma, nv12_flag, out0, out1, vecCols, channels);
    for (int x = vecCols; x < crop.width; x += 2) {
      int u, v;
      chromaPair(chroma, x / 2, nv12_flag, u, v);
      for (int k = 0; k < 2; ++k) {
        // The edge columns scale lumaOffset for the 20-bit formula instead of the 5-bit one.
        scalarPixel(1220542 * lumaOffset(y0[x + k]), u, v, out0 + (x + k) * channels, channels);
        if (pair) scalarPixel(1220542 * lumaOffset(y1[x + k]), u, v, out1 + (x + k) * channels, channels);
      }
    }
  };

  int r = 0;
  // Example: crop.y = 3, height 4 converts row 0 alone (source row 3), rows 1-2 as a pair (source
  // rows 4-5) and row 3 alone (source row 6).
  if (crop.height > 0 && crop.y % 2 == 1) convertRows(r++, false);
  for (; r + 1 < crop.height; r += 2) convertRows(r, true);
  if (r < crop.height) convertRows(r, false);
}

void convertSimdHalfWith(VectorPath path, bool nv12_flag, bool with_alpha, int source_rows,
                         int source_cols, const unsigned char* data, cv::Mat& result) {
  NYX_ASSERT(source_rows % 2 == 0, 0x00000000);
  NYX_ASSERT(source_cols % 2 == 0, 0x00000000);
  const int channels = with_alpha ? 4 : 3;
  // Both source dimensions are even, so every output pixel has a full 2x2 block and its own chroma
  // pair.
  const int rows = source_rows / 2, cols = source_cols / 2;
  prepareResult(result, rows, cols, with_alpha ? CV_8UC4 : CV_8UC3);

  const HalfVectorFn vec = halfKernel(isAvailable(path) ? path : VectorPath::Portable);
  // Example: source_cols 100 gives 50 outputs, 48 from the vector kernel and j = 48, 49 from the
  // scalar loop.
  const int vecPixels = source_cols / 16 * 8;
  const std::size_t stride = static_cast<std::size_t>(source_cols);
  const std::uint8_t* chromaBase = data + stride * static_cast<std::size_t>(source_rows);
  for (int i = 0; i < rows; ++i) {
    const std::uint8_t* y0 = data + stride * (2 * i);
    const std::uint8_t* y1 = y0 + stride;
    // Output row i reads luma rows 2i and 2i + 1 and chroma line i, which serves exactly those two
    // rows.
    const std::uint8_t* chroma = chromaBase + stride * i;
    std::uint8_t* out = result.ptr<std::uint8_t>(i);
    if (vecPixels > 0) vec(y0, y1, chroma, nv12_flag, out, vecPixels, channels);
    for (int j = vecPixels; j < cols; ++j) {
      const int s = y0[2 * j] + y0[2 * j + 1] + y1[2 * j] + y1[2 * j + 1];
      int u, v;
      chromaPair(chroma, j, nv12_flag, u, v);
      // 305135 is a quarter of 1220542, rounded down, so the four-sample sum gets the scale of
      // their mean.
      scalarPixel(305135 * (s > 64 ? s - 64 : 0), u, v, out + j * channels, channels);
    }
  }
}

}  // namespace detail

void convertSimdCrop(bool nv12_flag, int source_rows, int source_cols, const unsigned char* data,
                     cv::Rect crop, cv::Mat& result, bool with_alpha) {
  detail::convertSimdCropWith(activeVectorPath(), nv12_flag, source_rows, source_cols, data, crop,
                              result, with_alpha);
}

void convertSimdHalf(bool nv12_flag, bool with_alpha, int source_rows, int source_cols,
                     const unsigned char* data, cv::Mat& result) {
  detail::convertSimdHalfWith(activeVectorPath(), nv12_flag, with_alpha, source_rows, source_cols,
                              data, result);
}

void convertGeneric(bool nv12_flag, const unsigned char* data, int source_rows, int source_cols,
                    cv::Rect source_crop, int result_rows, int result_cols, cv::Mat& result) {
  // result_cols = 0 gives scale 0, which the scale assertion rejects; width and height must then
  // be exact multiples of the same scale.
  const int scale = result_cols == 0 ? 0 : source_crop.width / result_cols;
  NYX_ASSERT(source_crop.x >= 0, 0x00000000);
  NYX_ASSERT(source_crop.y >= 0, 0x00000000);
  NYX_ASSERT(source_crop.x + source_crop.width <= source_cols, 0x00000000);
  NYX_ASSERT(source_crop.y + source_crop.height <= source_rows, 0x00000000);
  NYX_ASSERT(scale == 1 || scale == 2 || scale == 4, 0x00000000);
  NYX_ASSERT(source_crop.height == result_rows * scale, 0x00000000);
  NYX_ASSERT(source_crop.width == result_cols * scale, 0x00000000);
  prepareResult(result, result_rows, result_cols, CV_8UC3);

  const std::size_t stride = static_cast<std::size_t>(source_cols);
  const std::uint8_t* chromaBase = data + stride * static_cast<std::size_t>(source_rows);
  // Each sample is clamped before averaging. Example, scale 2: B values 250, 260, 255, 255 are
  // summed as 250 + 255 + 255 + 255 = 1015, and 1015 / 4 = 253.75 is stored as 253.
  auto clamp = [](long v) { return static_cast<float>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  const float area = static_cast<float>(scale * scale);
  for (int r = 0; r < result_rows; ++r) {
    std::uint8_t* out = result.ptr<std::uint8_t>(r);
    for (int c = 0; c < result_cols; ++c) {
      float sb = 0.f, sg = 0.f, sr = 0.f;
      for (int i = 0; i < scale; ++i) {
        const int sy = source_crop.y + r * scale + i;
        const std::uint8_t* chroma = chromaBase + stride * (sy / 2);
        for (int j = 0; j < scale; ++j) {
          const int sx = source_crop.x + c * scale + j;
          const int y = data[stride * sy + sx];
          int u, v;
          chromaPair(chroma, sx / 2, nv12_flag, u, v);
          // The float form of lumaOffset times 1.164.
          const float yf = (y - 16 > 0) ? static_cast<float>(y - 16) * 1.164f : 0.f;
          const float uf = static_cast<float>(u), vf = static_cast<float>(v);
          // std::lrintf rounds in the current rounding mode, to nearest by default.
          sb += clamp(std::lrintf(std::fmaf(uf, 2.018f, yf)));
          sg += clamp(std::lrintf(std::fmaf(-uf, 0.391f, std::fmaf(-vf, 0.813f, yf))));
          sr += clamp(std::lrintf(std::fmaf(vf, 1.596f, yf)));
        }
      }
      // The cast truncates the mean toward zero.
      out[3 * c] = static_cast<std::uint8_t>(sb / area);
      out[3 * c + 1] = static_cast<std::uint8_t>(sg / area);
      out[3 * c + 2] = static_cast<std::uint8_t>(sr / area);
    }
  }
}

// Converts only NV21 pair order (V before U), full size, BGR; luma row y takes chroma line y / 2.
void convertPlain(int source_rows, int source_cols, const unsigned char* data, cv::Mat& result) {
  prepareResult(result, source_rows, source_cols, CV_8UC3);
  const std::size_t stride = static_cast<std::size_t>(source_cols);
  const std::uint8_t* chromaBase = data + stride * static_cast<std::size_t>(source_rows);
  for (int y = 0; y < source_rows; ++y) {
    const std::uint8_t* luma = data + stride * y;
    const std::uint8_t* chroma = chromaBase + stride * (y / 2);
    std::uint8_t* out = result.ptr<std::uint8_t>(y);
    for (int x = 0; x + 1 < source_cols; x += 2) {
      int u, v;
      chromaPair(chroma, x / 2, false, u, v);
      scalarPixel(1220542 * lumaOffset(luma[x]), u, v, out + 3 * x, 3);
      scalarPixel(1220542 * lumaOffset(luma[x + 1]), u, v, out + 3 * (x + 1), 3);
    }
  }
}

void convert_yuv_nv21_2_bgr(bool nv12_flag, int kind, const unsigned char* data, int source_rows,
                            int source_cols, cv::Rect source_crop, int result_rows, int result_cols,
                            cv::Mat& result, bool with_alpha) {
  // result_cols = 0 gives scale 0, which the scale assertion below rejects.
  const int scale = result_cols == 0 ? 0 : source_crop.width / result_cols;
  NYX_ASSERT(source_cols % 2 == 0, 0x00000000);
  NYX_ASSERT(source_crop.x >= 0, 0x00000000);
  NYX_ASSERT(source_crop.y >= 0, 0x00000000);
  NYX_ASSERT(source_crop.x + source_crop.width <= source_cols, 0x00000000);
  NYX_ASSERT(source_crop.y + source_crop.height <= source_rows, 0x00000000);
  // Only scales 1 and 2 pass here, though convertGeneric alone would accept 4.
  NYX_ASSERT(scale == 1 || scale == 2, 0x00000000);
  NYX_ASSERT(source_crop.height == result_rows * scale, 0x00000000);
  NYX_ASSERT(source_crop.width == result_cols * scale, 0x00000000);
  // A full-size rectangle counts as no crop; the bounds assertions then force its x and y to be 0.
  const bool crop = !(source_crop.width == source_cols && source_crop.height == source_rows);
  if (!crop) {
    if (kind == CONVERSION_GENERIC) {
      NYX_ASSERT_ANON(!with_alpha, 0x340a6844);
      convertGeneric(nv12_flag, data, source_rows, source_cols, source_crop, result_rows, result_cols,
                     result);
      return;
    }
    if (kind == CONVERSION_PLAIN) {
      NYX_ASSERT(!nv12_flag, 0x00000000);
      NYX_ASSERT_ANON(!with_alpha, 0x8d9a4cc3);
      // The plain kernel has no downscaling.
      NYX_ASSERT(scale == 1, 0x00000000);
      convertPlain(source_rows, source_cols, data, result);
      return;
    }
    if (kind == CONVERSION_SIMD) {
      // Scale 2 on the whole frame uses the half kernel; scale 1 runs the crop kernel over a
      // whole-frame rectangle.
      if (scale == 2)
        convertSimdHalf(nv12_flag, with_alpha, source_rows, source_cols, data, result);
      else
        convertSimdCrop(nv12_flag, source_rows, source_cols, data, source_crop, result, with_alpha);
      return;
    }
  } else {
    // crop is true in this branch, so this assertion requires scale 1.
    NYX_ASSERT(scale == 1 || !crop, 0x00000000);
    // A PLAIN request with a crop stops at these assertions and reaches no conversion.
    if (kind == CONVERSION_PLAIN) {
      NYX_ASSERT(!nv12_flag, 0x00000000);
      NYX_ASSERT(!crop, 0x00000000);
    }
    if (kind == CONVERSION_SIMD) {
      convertSimdCrop(nv12_flag, source_rows, source_cols, data, source_crop, result, with_alpha);
      return;
    }
    if (kind == CONVERSION_GENERIC) {
      NYX_ASSERT_ANON(!with_alpha, 0x340a6844);
      convertGeneric(nv12_flag, data, source_rows, source_cols, source_crop, result_rows, result_cols,
                     result);
      return;
    }
  }
  // Reached for a kind value that matches none of the conversion constants.
  throw NYX_ERROR("zorb::lumivex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr wrong convertion type",
                  0x00000000);
}

}  // namespace yuv_nv21_2_bgr
}  // namespace lumivex
}  // namespace zorb
