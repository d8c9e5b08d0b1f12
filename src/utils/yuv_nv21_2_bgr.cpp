#include "utils/yuv_nv21_2_bgr.hpp"

#include <cmath>
#include <cstdint>

#include "utils/error.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define LUMIVEX_YUV_NEON 1
#elif defined(__x86_64__)
#include <tmmintrin.h>
#define LUMIVEX_YUV_X86 1
#define LUMIVEX_SSSE3 __attribute__((target("ssse3")))
#endif

namespace zorb {
namespace lumivex {
namespace yuv_nv21_2_bgr {

namespace {

inline std::uint8_t sat(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// 20-bit fixed point (edge columns and the plain kernel).
inline void scalarPixel(int ys, int u, int v, std::uint8_t* out, int channels) {
  out[0] = sat((ys + 2116026 * u + 524288) >> 20);
  out[1] = sat((ys - 852492 * v - 409993 * u + 524288) >> 20);
  out[2] = sat((ys + 1673527 * v + 524288) >> 20);
  if (channels == 4) out[3] = 255;
}

// 5-bit fixed point of one 16-bit lane (the vector arithmetic, lane by lane).
inline void lanePixel(int yv, int u, int v, std::uint8_t* out, int channels) {
  out[0] = sat((yv + 64 * u + 16) >> 5);
  out[1] = sat((yv - 26 * v - 12 * u + 16) >> 5);
  out[2] = sat((yv + 51 * v + 16) >> 5);
  if (channels == 4) out[3] = 255;
}

inline int lumaOffset(int y) { return y > 16 ? y - 16 : 0; }

// Chroma pair m of a chroma line as (U', V').
inline void chromaPair(const std::uint8_t* line, int m, bool nv12, int& u, int& v) {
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

void cropVectorPortable(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                        bool nv12, std::uint8_t* out0, std::uint8_t* out1, int count, int channels) {
  for (int x = 0; x < count; ++x) {
    int u, v;
    chromaPair(chroma, x / 2, nv12, u, v);
    lanePixel(37 * lumaOffset(y0[x]), u, v, out0 + x * channels, channels);
    if (y1) lanePixel(37 * lumaOffset(y1[x]), u, v, out1 + x * channels, channels);
  }
}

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
  const __m128i bg = _mm_unpacklo_epi8(bg8, _mm_srli_si128(bg8, 8));
  const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(static_cast<char>(0xff)));
  const __m128i lo = _mm_unpacklo_epi16(bg, ra);
  const __m128i hi = _mm_unpackhi_epi16(bg, ra);
  if (channels == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
    return;
  }
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i l3 = _mm_shuffle_epi8(lo, drop);
  const __m128i h3 = _mm_shuffle_epi8(hi, drop);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(l3, _mm_slli_si128(h3, 12)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(h3, 4));
}

LUMIVEX_SSSE3 inline void x86Pixels(__m128i yv, __m128i u, __m128i v, std::uint8_t* out, int channels) {
  const __m128i k16 = _mm_set1_epi16(16);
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
    const __m128i c = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(chroma + x)), zero);
    const __m128i firstOnly = _mm_and_si128(c, lowMask);
    const __m128i secondOnly = _mm_srli_epi32(c, 16);
    const __m128i first = _mm_sub_epi16(_mm_or_si128(firstOnly, _mm_slli_epi32(firstOnly, 16)), k128);
    const __m128i second =
        _mm_sub_epi16(_mm_or_si128(secondOnly, _mm_slli_epi32(secondOnly, 16)), k128);
    const __m128i u = nv12 ? first : second;
    const __m128i v = nv12 ? second : first;
    const __m128i l0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y0 + x)), zero);
    x86Pixels(_mm_mullo_epi16(_mm_max_epi16(_mm_sub_epi16(l0, k16), zero), k37), u, v,
               out0 + x * channels, channels);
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
    const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, byteMask), _mm_srli_epi16(a, 8)),
                                    _mm_add_epi16(_mm_and_si128(b, byteMask), _mm_srli_epi16(b, 8)));
    const __m128i yv = _mm_mullo_epi16(_mm_subs_epu16(s, k64), k9);
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + 2 * j));
    const __m128i first = _mm_sub_epi16(_mm_and_si128(c, byteMask), k128);
    const __m128i second = _mm_sub_epi16(_mm_srli_epi16(c, 8), k128);
    x86Pixels(yv, nv12 ? first : second, nv12 ? second : first, out + j * channels, channels);
  }
}
#endif

#if defined(LUMIVEX_YUV_NEON)
inline void neonPixels(int16x8_t yv, int16x8_t u, int16x8_t v, std::uint8_t* out, int channels) {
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
  return vmulq_n_s16(vreinterpretq_s16_u16(vmovl_u8(vqsub_u8(vld1_u8(y), vdup_n_u8(16)))), 37);
}

void cropVectorNeon(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out0, std::uint8_t* out1, int count, int channels) {
  const uint8x8_t k128 = vdup_n_u8(128);
  for (int x = 0; x < count; x += 8) {
    const uint8x8_t c = vld1_u8(chroma + x);
    const uint8x8x2_t t = vtrn_u8(c, c);  // pairs duplicated: first bytes, second bytes
    const int16x8_t first = vreinterpretq_s16_u16(vsubl_u8(t.val[0], k128));
    const int16x8_t second = vreinterpretq_s16_u16(vsubl_u8(t.val[1], k128));
    const int16x8_t u = nv12 ? first : second;
    const int16x8_t v = nv12 ? second : first;
    neonPixels(neonLuma37(y0 + x), u, v, out0 + x * channels, channels);
    if (y1) neonPixels(neonLuma37(y1 + x), u, v, out1 + x * channels, channels);
  }
}

void halfVectorNeon(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* chroma,
                    bool nv12, std::uint8_t* out, int count, int channels) {
  const uint8x8_t k128 = vdup_n_u8(128);
  for (int j = 0; j < count; j += 8) {
    const uint16x8_t s = vaddq_u16(vpaddlq_u8(vld1q_u8(y0 + 2 * j)), vpaddlq_u8(vld1q_u8(y1 + 2 * j)));
    const int16x8_t yv = vmulq_n_s16(vreinterpretq_s16_u16(vqsubq_u16(s, vdupq_n_u16(64))), 9);
    const uint8x8x2_t c = vld2_u8(chroma + 2 * j);
    const int16x8_t first = vreinterpretq_s16_u16(vsubl_u8(c.val[0], k128));
    const int16x8_t second = vreinterpretq_s16_u16(vsubl_u8(c.val[1], k128));
    neonPixels(yv, nv12 ? first : second, nv12 ? second : first, out + j * channels, channels);
  }
}
#endif

CropVectorFn cropKernel(VectorPath path) {
  switch (path) {
#if defined(LUMIVEX_YUV_X86)
    case VectorPath::Ssse3:
      return cropVectorX86;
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
#endif
#if defined(LUMIVEX_YUV_NEON)
    case VectorPath::Neon:
      return halfVectorNeon;
#endif
    default:
      return halfVectorPortable;
  }
}

void prepareResult(cv::Mat& result, int rows, int cols, int type) {
  if (result.rows != rows || result.cols != cols || result.type() != type) result.create(rows, cols, type);
  NYX_ASSERT(result.isContinuous(), 0x00000000);
}

}  // namespace

VectorPath activeVectorPath() {
#if defined(LUMIVEX_YUV_NEON)
  return VectorPath::Neon;
#elif defined(LUMIVEX_YUV_X86)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3 ? VectorPath::Ssse3 : VectorPath::Portable;
#else
  return VectorPath::Portable;
#endif
}

const char* vectorPathName(VectorPath path) {
  switch (path) {
    case VectorPath::Neon:
      return "neon";
    case VectorPath::Ssse3:
      return "ssse3";
    default:
      return "portable";
  }
}

namespace detail {

bool isAvailable(VectorPath path) {
  return path == VectorPath::Portable || path == activeVectorPath();
}

void convertSimdCropWith(VectorPath path, bool nv12_flag, int source_rows, int source_cols,
                         const unsigned char* data, cv::Rect crop, cv::Mat& result, bool with_alpha) {
  NYX_ASSERT(source_cols % 2 == 0, 0x00000000);
  NYX_ASSERT(crop.x % 2 == 0, 0x00000000);
  NYX_ASSERT(crop.width % 2 == 0, 0x00000000);
  NYX_ASSERT(crop.x >= 0, 0x00000000);
  NYX_ASSERT(crop.y >= 0, 0x00000000);
  NYX_ASSERT(crop.x + crop.width <= source_cols, 0x00000000);
  NYX_ASSERT(crop.y + crop.height <= source_rows, 0x00000000);
  const int channels = with_alpha ? 4 : 3;
  prepareResult(result, crop.height, crop.width, with_alpha ? CV_8UC4 : CV_8UC3);

  const CropVectorFn vec = cropKernel(isAvailable(path) ? path : VectorPath::Portable);
  const int vecCols = crop.width / 8 * 8;
  const std::size_t stride = static_cast<std::size_t>(source_cols);
  const std::uint8_t* chromaBase = data + stride * static_cast<std::size_t>(source_rows);

  auto convertRows = [&](int r0, bool pair) {
    const int sy = crop.y + r0;
    const std::uint8_t* y0 = data + stride * sy + crop.x;
    const std::uint8_t* y1 = pair ? y0 + stride : nullptr;
    const std::uint8_t* chroma = chromaBase + stride * (sy / 2) + crop.x;
    std::uint8_t* out0 = result.ptr<std::uint8_t>(r0);
    std::uint8_t* out1 = pair ? result.ptr<std::uint8_t>(r0 + 1) : nullptr;
    if (vecCols > 0) vec(y0, y1, chroma, nv12_flag, out0, out1, vecCols, channels);
    for (int x = vecCols; x < crop.width; x += 2) {
      int u, v;
      chromaPair(chroma, x / 2, nv12_flag, u, v);
      for (int k = 0; k < 2; ++k) {
        scalarPixel(1220542 * lumaOffset(y0[x + k]), u, v, out0 + (x + k) * channels, channels);
        if (pair) scalarPixel(1220542 * lumaOffset(y1[x + k]), u, v, out1 + (x + k) * channels, channels);
      }
    }
  };

  int r = 0;
  if (crop.height > 0 && crop.y % 2 == 1) convertRows(r++, false);
  for (; r + 1 < crop.height; r += 2) convertRows(r, true);
  if (r < crop.height) convertRows(r, false);
}

void convertSimdHalfWith(VectorPath path, bool nv12_flag, bool with_alpha, int source_rows,
                         int source_cols, const unsigned char* data, cv::Mat& result) {
  NYX_ASSERT(source_rows % 2 == 0, 0x00000000);
  NYX_ASSERT(source_cols % 2 == 0, 0x00000000);
  const int channels = with_alpha ? 4 : 3;
  const int rows = source_rows / 2, cols = source_cols / 2;
  prepareResult(result, rows, cols, with_alpha ? CV_8UC4 : CV_8UC3);

  const HalfVectorFn vec = halfKernel(isAvailable(path) ? path : VectorPath::Portable);
  const int vecPixels = source_cols / 16 * 8;
  const std::size_t stride = static_cast<std::size_t>(source_cols);
  const std::uint8_t* chromaBase = data + stride * static_cast<std::size_t>(source_rows);
  for (int i = 0; i < rows; ++i) {
    const std::uint8_t* y0 = data + stride * (2 * i);
    const std::uint8_t* y1 = y0 + stride;
    const std::uint8_t* chroma = chromaBase + stride * i;
    std::uint8_t* out = result.ptr<std::uint8_t>(i);
    if (vecPixels > 0) vec(y0, y1, chroma, nv12_flag, out, vecPixels, channels);
    for (int j = vecPixels; j < cols; ++j) {
      const int s = y0[2 * j] + y0[2 * j + 1] + y1[2 * j] + y1[2 * j + 1];
      int u, v;
      chromaPair(chroma, j, nv12_flag, u, v);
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
          const float yf = (y - 16 > 0) ? static_cast<float>(y - 16) * 1.164f : 0.f;
          const float uf = static_cast<float>(u), vf = static_cast<float>(v);
          sb += clamp(std::lrintf(std::fmaf(uf, 2.018f, yf)));
          sg += clamp(std::lrintf(std::fmaf(-uf, 0.391f, std::fmaf(-vf, 0.813f, yf))));
          sr += clamp(std::lrintf(std::fmaf(vf, 1.596f, yf)));
        }
      }
      out[3 * c] = static_cast<std::uint8_t>(sb / area);
      out[3 * c + 1] = static_cast<std::uint8_t>(sg / area);
      out[3 * c + 2] = static_cast<std::uint8_t>(sr / area);
    }
  }
}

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
  const int scale = result_cols == 0 ? 0 : source_crop.width / result_cols;
  NYX_ASSERT(source_cols % 2 == 0, 0x00000000);
  NYX_ASSERT(source_crop.x >= 0, 0x00000000);
  NYX_ASSERT(source_crop.y >= 0, 0x00000000);
  NYX_ASSERT(source_crop.x + source_crop.width <= source_cols, 0x00000000);
  NYX_ASSERT(source_crop.y + source_crop.height <= source_rows, 0x00000000);
  NYX_ASSERT(scale == 1 || scale == 2, 0x00000000);
  NYX_ASSERT(source_crop.height == result_rows * scale, 0x00000000);
  NYX_ASSERT(source_crop.width == result_cols * scale, 0x00000000);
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
      if (scale == 2)
        convertSimdHalf(nv12_flag, with_alpha, source_rows, source_cols, data, result);
      else
        convertSimdCrop(nv12_flag, source_rows, source_cols, data, source_crop, result, with_alpha);
      return;
    }
  } else {
    NYX_ASSERT(scale == 1 || !crop, 0x00000000);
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
  throw NYX_ERROR("zorb::lumivex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr wrong convertion type",
                  0x00000000);
}

}  // namespace yuv_nv21_2_bgr
}  // namespace lumivex
}  // namespace zorb
