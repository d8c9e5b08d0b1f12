#include "sample/pixel_format_conversions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "support/error_capture.hpp"
#include "utils/image_t.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::RawImageArgs;

namespace {

// A width x height NV frame: luma then interleaved chroma, varied values.
std::vector<std::uint8_t> nvFrame(int width, int height) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(width * height * 3 / 2));
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(40 + (i * 37) % 180);
  return f;
}

RawImageArgs raw(const void* data, int width, int height, int format) {
  return {data, width, height, format, false, -1, -1, -1, -1};
}

// Code of the exception a conversion stores (0 when none).
struct Stored {
  apiException* e = nullptr;
  ~Stored() { delete e; }
  apiException** operator()() {
    delete e;
    e = nullptr;
    return &e;
  }
  std::uint32_t code() const { return e ? e->code : 0; }
};

}  // namespace

TEST(PixelFormatConversionsTest, Yuv420888GathersRowsUpToTheLimit) {
  // 4 x 2, stride 6: luma rows of 4 of 6 bytes, then two chroma rows.
  std::vector<std::uint8_t> src(6 * 4);
  std::iota(src.begin(), src.end(), 1);
  std::vector<std::uint8_t> dst(14 + 4, 0xee);
  zorb::lumivex::convertYUV420_888ToNV21(src.data(), 4, 2, 6, dst.data(), 14);
  // Luma: bytes 1..4 and 7..10; chroma from index 10 (row 1 start 7 + 4 - 1):
  // the limit 14 - 2 = 12 lets 2 pairs through.
  const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 0xee, 0xee,
                                              0xee, 0xee, 0xee, 0xee};
  EXPECT_EQ(dst, expected);

  // Stride equal to the width: the second chroma row stops after one pair.
  std::vector<std::uint8_t> packed(4 * 2 * 2);
  std::iota(packed.begin(), packed.end(), 100);
  std::vector<std::uint8_t> out(14 + 2, 0xee);
  zorb::lumivex::convertYUV420_888ToNV21(packed.data(), 4, 2, 4, out.data(), 14);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 8, out.end()),
            (std::vector<std::uint8_t>{108, 109, 110, 111, 112, 113, 0xee, 0xee}));

  // Odd sizes: no pair crosses the end of the result.
  std::vector<std::uint8_t> odd(3 * 3 * 2, 5);
  std::vector<std::uint8_t> oddOut(16 + 1, 0xee);
  zorb::lumivex::convertYUV420_888ToNV21(odd.data(), 3, 3, 3, oddOut.data(), 16);
  EXPECT_EQ(oddOut[16], 0xee);
}

TEST(PixelFormatConversionsTest, Yuv420888RefusesBadSizesBeforeWriting) {
  std::vector<std::uint8_t> src(64, 1);
  std::vector<std::uint8_t> dst(64, 0xee);
  EXPECT_EQ(lumivex_test::messageOf([&] {
              zorb::lumivex::convertYUV420_888ToNV21(src.data(), 4, 2, 4, dst.data(), 15);
            }),
            "Assertion 'resultSize == 2 * width * height - 2' failed (convertYUV420_888ToNV21: got wrong "
            "resultSize ), error code: 0xe4f58940.");
  EXPECT_EQ(lumivex_test::codeOf([&] {
              zorb::lumivex::convertYUV420_888ToNV21(src.data(), 4, 2, 3, dst.data(), 14);
            }),
            0x2f6c1a92u);
  EXPECT_EQ(lumivex_test::codeOf([&] {
              zorb::lumivex::convertYUV420_888ToNV21(src.data(), -2, -2, 4, dst.data(), 6);
            }),
            0x2f6c1a90u);
  EXPECT_EQ(lumivex_test::codeOf([&] {
              zorb::lumivex::convertYUV420_888ToNV21(src.data(), 0, 5, 4, dst.data(), UINT64_MAX - 1);
            }),
            0xe4f58940u);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(64, 0xee));
}

TEST(PixelFormatConversionsTest, NvToFourBytePixels) {
  const std::vector<std::uint8_t> frame = nvFrame(8, 4);
  Stored e;
  std::vector<std::uint8_t> half(2 * 4 * 4 + 4, 0xee);
  zorb::lumivex::convertYUV2ARGB(raw(frame.data(), 8, 4, irawimage::FORMAT_YUV_NV21), true, half.data(), e());
  EXPECT_EQ(e.code(), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(half.end() - 4, half.end()), std::vector<std::uint8_t>(4, 0xee));

  // Full size: B, G, R, 255, close to the library-standard conversion.
  std::vector<std::uint8_t> full(8 * 4 * 4);
  zorb::lumivex::convertYUV2ARGB(raw(frame.data(), 8, 4, irawimage::FORMAT_YUV_NV21), false, full.data(), e());
  cv::Mat reference;
  cv::cvtColor(cv::Mat(6, 8, CV_8UC1, const_cast<std::uint8_t*>(frame.data())), reference,
               cv::COLOR_YUV2BGR_NV21);
  for (int p = 0; p < 32; ++p) {
    EXPECT_EQ(full[p * 4 + 3], 255);
    for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(full[p * 4 + c] - reference.data[p * 3 + c]), 3) << p;
  }

  // A 4 x 2 frame halved: 2 x 1 pixels, 8 bytes.
  const std::vector<std::uint8_t> small = nvFrame(4, 2);
  for (const int format : {irawimage::FORMAT_YUV_NV21, irawimage::FORMAT_YUV_NV12}) {
    std::vector<std::uint8_t> two(8 + 4, 0xee);
    zorb::lumivex::convertYUV2ARGB(raw(small.data(), 4, 2, format), true, two.data(), e());
    EXPECT_EQ(e.code(), 0u);
    EXPECT_EQ(two[3], 255);
    EXPECT_EQ(two[7], 255);
    EXPECT_EQ(two[8], 0xee);
  }
}

TEST(PixelFormatConversionsTest, NvToThreeBytePixelsTurned) {
  const std::vector<std::uint8_t> frame = nvFrame(4, 2);
  cv::Mat reference;
  cv::cvtColor(cv::Mat(3, 4, CV_8UC1, const_cast<std::uint8_t*>(frame.data())), reference,
               cv::COLOR_YUV2BGR_NV21);
  const struct {
    int rotation;
    int rotate;  // cv::RotateFlags, -1 for none
    int rows, cols;
  } cases[] = {{1, cv::ROTATE_90_CLOCKWISE, 4, 2},
               {2, cv::ROTATE_90_COUNTERCLOCKWISE, 4, 2},
               {3, cv::ROTATE_180, 2, 4},
               {7, -1, 2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    cv::Mat expected;
    if (c.rotate >= 0)
      cv::rotate(reference, expected, c.rotate);
    else
      expected = reference;
    ASSERT_EQ(expected.rows, c.rows);
    std::vector<std::uint8_t> out(24 + 3, 0xee);
    Stored e;
    zorb::lumivex::convertYUV2RGB(raw(frame.data(), 4, 2, irawimage::FORMAT_YUV_NV21), c.rotation, out.data(),
                                  e());
    EXPECT_EQ(e.code(), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 24),
              std::vector<std::uint8_t>(expected.data, expected.data + 24));
    EXPECT_EQ(out[24], 0xee);
  }
}

TEST(PixelFormatConversionsTest, BgraToRgbAndFailures) {
  const std::uint8_t pixel[4] = {10, 20, 30, 40};
  std::uint8_t out[3] = {};
  Stored e;
  zorb::lumivex::convertBGRA88882RGB(pixel, 1, 1, 0, out, e());
  EXPECT_EQ(e.code(), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{30, 20, 10}));

  // A null result buffer fails before the (null) source is looked at.
  zorb::lumivex::convertBGRA88882RGB(nullptr, 4, 4, 0, nullptr, e());
  EXPECT_EQ(e.code(), 0xc5cbfd83u);
  EXPECT_EQ(e.e->message,
            "Assertion 'result_buffer' failed (LumivexService::convertBGRA88882RGB got NULL result_buffer ), "
            "error code: 0xc5cbfd83. wrap code: 0x217d2c6d. sdk version: 3.26.0.");
  zorb::lumivex::convertYUV2ARGB(raw(nullptr, 4, 2, 3), false, nullptr, e());
  EXPECT_EQ(e.code(), 0xc5cbfd82u);
  zorb::lumivex::convertYUV2RGB(raw(nullptr, 4, 2, 3), 0, nullptr, e());
  EXPECT_EQ(e.code(), 0xc5cbfd82u);
  zorb::lumivex::convertBGRA88882RGB(nullptr, 4, 4, 0, out, e());
  EXPECT_EQ(e.code(), 0x217d2c6du);

  const std::vector<std::uint8_t> bgr(4 * 2 * 3, 9);
  std::vector<std::uint8_t> sink(64);
  zorb::lumivex::convertYUV2ARGB(raw(bgr.data(), 4, 2, irawimage::FORMAT_BGR), false, sink.data(), e());
  EXPECT_EQ(e.code(), 0xeb714bb8u);
  zorb::lumivex::convertYUV2RGB(raw(bgr.data(), 4, 2, irawimage::FORMAT_BGR), 0, sink.data(), e());
  EXPECT_EQ(e.code(), 0xeb714bb8u);
}
