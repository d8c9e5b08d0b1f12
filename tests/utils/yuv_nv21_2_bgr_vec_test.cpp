/*
 * Tests the NV21/NV12 to BGR or BGRA converter. Every vector path available on the CPU must match
 * the portable path byte for byte, both for full-size crops and for half-size output. Full-size
 * pixels must follow two fixed integer formulas: a 5-bit form for columns in whole blocks of 8 and
 * a 20-bit form for the remaining columns. The public entry convert_yuv_nv21_2_bgr is checked
 * against OpenCV's cvtColor, for chroma order, and for the requests it refuses, by message.
 */
#include "utils/yuv_nv21_2_bgr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::messageOf;

using namespace zorb::lumivex::yuv_nv21_2_bgr;

namespace {

// Random bytes for rows luma lines followed by rows/2 interleaved chroma lines; the bytes need not
// form a real image.
std::vector<unsigned char> randomFrame(int rows, int cols, unsigned seed) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(rows) * cols * 3 / 2);
  std::mt19937 rng(seed);
  for (auto& b : buf) b = static_cast<unsigned char>(rng() & 0xff);
  return buf;
}

// Every luma byte is y, and every chroma pair is (c0, c1), which reads as V,U for NV21 and U,V for
// NV12.
std::vector<unsigned char> flatFrame(int rows, int cols, unsigned char y, unsigned char c0,
                                     unsigned char c1) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(rows) * cols * 3 / 2, y);
  for (std::size_t i = static_cast<std::size_t>(rows) * cols; i < buf.size(); i += 2) {
    buf[i] = c0;
    buf[i + 1] = c1;
  }
  return buf;
}

int sat(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Straight from the arithmetic: lane form for vector columns, 20-bit form for
// edge columns.
cv::Vec3b expectedFullPixel(const std::vector<unsigned char>& f, int rows, int cols, bool nv12, int sy,
                            int sx, bool vectorColumn) {
  // Each 2x2 luma block shares one chroma pair, found at chroma line sy/2 and byte pair sx/2.
  const int y = f[static_cast<std::size_t>(sy) * cols + sx];
  const unsigned char* chroma = f.data() + static_cast<std::size_t>(rows) * cols +
                                static_cast<std::size_t>(sy / 2) * cols + (sx / 2) * 2;
  const int u = (nv12 ? chroma[0] : chroma[1]) - 128;
  const int v = (nv12 ? chroma[1] : chroma[0]) - 128;
  // Luma below 16 is clamped to an offset of 0.
  const int yo = y > 16 ? y - 16 : 0;
  // Grey Y=235 gives yo=219: the vector form gives (37*219+16)>>5 = 253, and the 20-bit form gives
  // (1220542*219+524288)>>20 = 255.
  if (vectorColumn) {
    const int yv = 37 * yo;
    return {static_cast<uchar>(sat((yv + 64 * u + 16) >> 5)),
            static_cast<uchar>(sat((yv - 26 * v - 12 * u + 16) >> 5)),
            static_cast<uchar>(sat((yv + 51 * v + 16) >> 5))};
  }
  const int ys = 1220542 * yo;
  return {static_cast<uchar>(sat((ys + 2116026 * u + 524288) >> 20)),
          static_cast<uchar>(sat((ys - 852492 * v - 409993 * u + 524288) >> 20)),
          static_cast<uchar>(sat((ys + 1673527 * v + 524288) >> 20))};
}

std::vector<VectorPath> availablePaths() { return availableVectorPaths(); }

// Requires the same size, the same type and continuous storage, then compares the raw bytes.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::equal(a.datastart, a.dataend, b.datastart);
}

}  // namespace

// Portable is always listed first, the active path is one of the listed paths, and every listed
// path reports itself available.
TEST(YuvConverterTest, ProductionPathMatchesBuildTarget) {
#if defined(__aarch64__)
  EXPECT_EQ(activeVectorPath(), VectorPath::Neon);
  EXPECT_FALSE(detail::isAvailable(VectorPath::Avx2));
#elif defined(__x86_64__)
  EXPECT_EQ(activeVectorPath(), __builtin_cpu_supports("avx2") ? VectorPath::Avx2 : VectorPath::Ssse3);
  EXPECT_EQ(detail::isAvailable(VectorPath::Avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_FALSE(detail::isAvailable(VectorPath::Neon));
#endif
  const std::vector<VectorPath> paths = availablePaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), VectorPath::Portable);
  EXPECT_NE(std::find(paths.begin(), paths.end(), activeVectorPath()), paths.end());
  for (VectorPath p : paths) EXPECT_TRUE(detail::isAvailable(p)) << vectorPathName(p);
}

// Frames of both row parities and several widths (block tails of every
// length), random windows with odd starts and heights: every path gives the
// portable twin's bytes, for both chroma orders, with and without alpha.
TEST(YuvConverterTest, FullSizeVectorPathsEqualPortableOnRandomWindows) {
  const std::pair<int, int> sizes[] = {{37, 70}, {64, 130}, {31, 198}, {18, 254}, {9, 48}};
  std::mt19937 rng(2024);
  for (auto [rows, cols] : sizes) {
    const auto f = randomFrame(rows + 1, cols, static_cast<unsigned>(rows * 1000 + cols));
    std::vector<cv::Rect> windows{{0, 0, cols, rows}, {0, 1, cols, rows - 1}, {2, 0, cols - 2, rows}};
    for (int i = 0; i < 24; ++i) {
      // x and w stay even, as the crop checks require, while y and h may be odd.
      const int x = static_cast<int>(rng() % static_cast<unsigned>(cols / 2)) * 2;
      const int w = 2 + static_cast<int>(rng() % static_cast<unsigned>((cols - x) / 2)) * 2;
      const int y = static_cast<int>(rng() % static_cast<unsigned>(rows));
      const int h = 1 + static_cast<int>(rng() % static_cast<unsigned>(rows - y));
      windows.emplace_back(x, y, w, h);
    }
    for (const cv::Rect& w : windows) {
      for (bool nv12 : {false, true}) {
        for (bool alpha : {false, true}) {
          cv::Mat ref;
          detail::convertSimdCropWith(VectorPath::Portable, nv12, rows, cols, f.data(), w, ref, alpha);
          for (VectorPath p : availablePaths()) {
            cv::Mat out;
            detail::convertSimdCropWith(p, nv12, rows, cols, f.data(), w, out, alpha);
            ASSERT_TRUE(sameBytes(out, ref)) << vectorPathName(p) << " frame " << cols << "x" << rows
                                             << " window " << w << " nv12=" << nv12 << " alpha=" << alpha;
          }
        }
      }
    }
  }
}

// In a 14-column grey frame, columns 0 to 7 use the vector formula and columns 8 to 13 the 20-bit
// one, so Y=235 gives 253 and 255. Y=16 and Y=0 give 0 in both, and chroma 128 makes u and v 0.
TEST(YuvConverterTest, GreyFrameVectorAndEdgeColumns) {
  const int rows = 4, cols = 14;  // 8 vector columns, 6 scalar columns
  for (auto [y, vec, edge] : {std::tuple<int, int, int>{235, 253, 255}, {16, 0, 0}, {0, 0, 0}}) {
    const auto f = flatFrame(rows, cols, static_cast<unsigned char>(y), 128, 128);
    for (VectorPath p : availablePaths()) {
      cv::Mat out;
      detail::convertSimdCropWith(p, false, rows, cols, f.data(), cv::Rect(0, 0, cols, rows), out, false);
      for (int x = 0; x < cols; ++x) {
        const int want = x < 8 ? vec : edge;
        EXPECT_EQ(out.at<cv::Vec3b>(1, x), cv::Vec3b(want, want, want))
            << "Y=" << y << " x=" << x << " path " << vectorPathName(p);
      }
    }
  }
}

TEST(YuvConverterTest, FullSizeFollowsArithmeticOnEveryPathAndWindow) {
  const int rows = 37, cols = 70;
  const auto f = randomFrame(rows + 1, cols, 7);  // rows+1 keeps the last chroma line present
  const cv::Rect windows[] = {{0, 0, 70, 37}, {2, 1, 14, 9}, {4, 3, 6, 5}, {10, 0, 32, 36}, {0, 5, 2, 1}};
  for (bool nv12 : {false, true}) {
    for (bool alpha : {false, true}) {
      for (const cv::Rect& w : windows) {
        for (VectorPath p : availablePaths()) {
          cv::Mat out;
          detail::convertSimdCropWith(p, nv12, rows, cols, f.data(), w, out, alpha);
          ASSERT_EQ(out.size(), w.size());
          ASSERT_EQ(out.channels(), alpha ? 4 : 3);
          // Only the columns in whole blocks of 8 take the vector formula: a window 14 wide has 8
          // such columns, and one 6 wide has none.
          const int vecCols = w.width / 8 * 8;
          for (int r = 0; r < w.height; ++r) {
            for (int c = 0; c < w.width; ++c) {
              const cv::Vec3b want = expectedFullPixel(f, rows, cols, nv12, w.y + r, w.x + c, c < vecCols);
              const uchar* px = out.ptr<uchar>(r) + c * out.channels();
              ASSERT_EQ(cv::Vec3b(px[0], px[1], px[2]), want)
                  << vectorPathName(p) << " nv12=" << nv12 << " window " << w << " at " << r << "," << c;
              if (alpha) {
                // With alpha on, the fourth byte is always 255.
                ASSERT_EQ(px[3], 255);
              }
            }
          }
        }
      }
    }
  }
}

TEST(YuvConverterTest, HalfSizeVectorPathsEqualPortable) {
  for (auto [rows, cols] : {std::pair<int, int>{48, 64}, {22, 50}, {8, 14}, {480, 640}, {10, 100},
                            {6, 226}, {4, 98}, {2, 130}}) {
    const auto f = randomFrame(rows, cols, static_cast<unsigned>(rows * cols));
    for (bool nv12 : {false, true}) {
      for (bool alpha : {false, true}) {
        cv::Mat ref;
        detail::convertSimdHalfWith(VectorPath::Portable, nv12, alpha, rows, cols, f.data(), ref);
        // Half-size output has cols/2 by rows/2 pixels.
        ASSERT_EQ(ref.size(), cv::Size(cols / 2, rows / 2));
        for (VectorPath p : availablePaths()) {
          cv::Mat out;
          detail::convertSimdHalfWith(p, nv12, alpha, rows, cols, f.data(), out);
          EXPECT_TRUE(sameBytes(out, ref)) << vectorPathName(p) << " " << cols << "x" << rows
                                           << " nv12=" << nv12 << " alpha=" << alpha;
        }
      }
    }
  }
}

TEST(YuvConverterTest, HalfSizeGreyVectorDarkerThanEdges) {
  const int rows = 4, cols = 20;  // 16 vector source columns, then 2 edge pixels
  const auto f = flatFrame(rows, cols, 235, 128, 128);
  cv::Mat out;
  convert_yuv_nv21_2_bgr(false, CONVERSION_SIMD, f.data(), rows, cols, cv::Rect(0, 0, cols, rows), 2, 10,
                         out, false);
  // s = 4*235 - 64 = 876, the luma sum of a 2x2 block less 4*16. The vector output gives
  // (9*876+16)>>5 = 246, and the edge output gives (305135*876+524288)>>20 = 255.
  const int s = 4 * 235 - 64;
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], sat((9 * s + 16) >> 5));
  EXPECT_EQ(out.at<cv::Vec3b>(0, 9)[0], sat((305135 * s + 524288) >> 20));
  EXPECT_LT(out.at<cv::Vec3b>(0, 0)[0], out.at<cv::Vec3b>(0, 9)[0]);
}

TEST(YuvConverterTest, CloseToOpenCvConversion) {
  const int rows = 480, cols = 640;
  auto f = randomFrame(rows, cols, 11);
  cv::Mat yuv(rows * 3 / 2, cols, CV_8UC1, f.data());
  // The blur works in place on the frame's own bytes, because yuv wraps f, so both converters see
  // smoothed input.
  cv::blur(yuv, yuv, cv::Size(3, 3));
  for (bool nv12 : {false, true}) {
    cv::Mat ours, cv;
    cv::cvtColor(yuv, cv, nv12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
    convert_yuv_nv21_2_bgr(nv12, CONVERSION_SIMD, f.data(), rows, cols, cv::Rect(0, 0, cols, rows), rows,
                           cols, ours, false);
    // Against cvtColor the SIMD output stays within 6 per channel and the generic output within 3.
    EXPECT_LE(cv::norm(ours, cv, cv::NORM_INF), 6.0);
    cv::Mat generic;
    convert_yuv_nv21_2_bgr(nv12, CONVERSION_GENERIC, f.data(), rows, cols, cv::Rect(0, 0, cols, rows), rows,
                           cols, generic, false);
    EXPECT_LE(cv::norm(generic, cv, cv::NORM_INF), 3.0);
  }
}

TEST(YuvConverterTest, ChromaOrderFollowsFlag) {
  const auto f = flatFrame(2, 2, 128, 200, 128);
  cv::Mat nv21, nv12;
  convert_yuv_nv21_2_bgr(false, CONVERSION_SIMD, f.data(), 2, 2, cv::Rect(0, 0, 2, 2), 2, 2, nv21, false);
  convert_yuv_nv21_2_bgr(true, CONVERSION_SIMD, f.data(), 2, 2, cv::Rect(0, 0, 2, 2), 2, 2, nv12, false);
  const cv::Vec3b a = nv21.at<cv::Vec3b>(0, 0), b = nv12.at<cv::Vec3b>(0, 0);
  EXPECT_GT(a[2], a[0]);  // NV21: first byte is V, red shift
  EXPECT_GT(b[0], b[2]);  // NV12: first byte is U, blue shift
}

// The plain kernel follows the 20-bit formula at every column; a generic call asking for a 3 by 5
// result from a 6 by 10 source returns that size.
TEST(YuvConverterTest, PlainAndGenericKernels) {
  const int rows = 6, cols = 10;
  const auto f = randomFrame(rows, cols, 3);
  cv::Mat plain, half;
  convert_yuv_nv21_2_bgr(false, CONVERSION_PLAIN, f.data(), rows, cols, cv::Rect(0, 0, cols, rows), rows,
                         cols, plain, false);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      EXPECT_EQ(plain.at<cv::Vec3b>(r, c), expectedFullPixel(f, rows, cols, false, r, c, false));
  convert_yuv_nv21_2_bgr(true, CONVERSION_GENERIC, f.data(), rows, cols, cv::Rect(0, 0, cols, rows), 3, 5,
                         half, false);
  EXPECT_EQ(half.size(), cv::Size(5, 3));
}

TEST(YuvConverterTest, RefusedRequests) {
  const int rows = 8, cols = 16;
  const auto f = randomFrame(rows, cols, 5);
  cv::Mat out;
  // Each call breaks one rule, and the message names the first check that fails.
  auto call = [&](bool nv12, int kind, cv::Rect crop, int rr, int rc, bool alpha) {
    return messageOf([&] {
      convert_yuv_nv21_2_bgr(nv12, kind, f.data(), rows, cols, crop, rr, rc, out, alpha);
    });
  };
  const std::string z = ", error code: 0x00000000.";
  EXPECT_EQ(call(false, 3, {-2, 0, 4, 4}, 4, 4, false), "Assertion 'source_crop.x >= 0' failed" + z);
  EXPECT_EQ(call(false, 3, {0, 0, 18, 8}, 8, 18, false),
            "Assertion 'source_crop.x + source_crop.width <= source_cols' failed" + z);
  EXPECT_EQ(call(false, 3, {0, 2, 4, 8}, 8, 4, false),
            "Assertion 'source_crop.y + source_crop.height <= source_rows' failed" + z);
  EXPECT_EQ(call(false, 3, {0, 0, 16, 8}, 8, 5, false), "Assertion 'scale == 1 || scale == 2' failed" + z);
  EXPECT_EQ(call(false, 3, {0, 0, 16, 8}, 5, 16, false),
            "Assertion 'source_crop.height == result_rows * scale' failed" + z);
  EXPECT_EQ(call(false, 3, {0, 0, 15, 8}, 4, 7, false),
            "Assertion 'source_crop.width == result_cols * scale' failed" + z);
  // A half-size request with a partial crop is refused.
  EXPECT_EQ(call(false, 3, {0, 0, 8, 4}, 2, 4, false), "Assertion 'scale == 1 || !crop' failed" + z);
  EXPECT_EQ(call(false, 3, {1, 0, 4, 4}, 4, 4, false), "Assertion 'crop.x % 2 == 0' failed" + z);
  EXPECT_EQ(call(false, 3, {0, 0, 3, 4}, 4, 3, false), "Assertion 'crop.width % 2 == 0' failed" + z);
  // Kind 2 refuses NV12 input, a crop and alpha; kind 1 refuses alpha with its own code.
  EXPECT_EQ(call(true, 2, {0, 0, 16, 8}, 8, 16, false), "Assertion '!nv12_flag' failed" + z);
  EXPECT_EQ(call(false, 2, {0, 0, 4, 4}, 4, 4, false), "Assertion '!crop' failed" + z);
  EXPECT_EQ(call(false, 2, {0, 0, 16, 8}, 8, 16, true), "Assertion failed, error code: 0x8d9a4cc3.");
  EXPECT_EQ(call(false, 1, {0, 0, 16, 8}, 8, 16, true), "Assertion failed, error code: 0x340a6844.");
  // Kinds 0 and 4 are rejected as unknown conversion types.
  for (int kind : {0, 4})
    EXPECT_EQ(call(false, kind, {0, 0, 16, 8}, 8, 16, false),
              "Error 'zorb::lumivex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr wrong convertion type'" + z);
  EXPECT_EQ(messageOf([&] {
              convert_yuv_nv21_2_bgr(false, 3, f.data(), rows, 15, cv::Rect(0, 0, 15, 8), 8, 15, out, false);
            }),
            "Assertion 'source_cols % 2 == 0' failed" + z);
}
