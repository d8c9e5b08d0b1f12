/*
 * Exercises the image helper C entry points: the process-wide algorithms-cache flag, internal
 * image buffer creation, the YUV-to-ARGB/RGB and BGRA conversions, and the YUV_420_888 to NV21
 * repack. Calls that take an exception slot get e() and are checked by code and by the full
 * message, compared as text plus suffix(code) of the wrapping function. Output buffers are sized a
 * few bytes past what a call should write and filled with 0xee. That way each test also shows that
 * successful and refused calls stay inside their bounds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "lumivex/image_helpers.h"
#include "lumivex/lumivex_service.h"
#include "utils/algorithms_cache.hpp"

using capi_test::suffix;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// Fills a frame of width * height * 3 / 2 bytes, the size of an NV21 or NV12 image: a full luma
// plane plus a half-size interleaved chroma plane. So 4 x 4 gives 24 bytes and 4 x 2 gives 12.
// Values follow 30 + (i * 53) % 190, so every byte lies in 30..219 and consecutive bytes always
// differ, which keeps converted pixels from being uniform.
std::vector<std::uint8_t> nvFrame(int width, int height) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(width * height * 3 / 2));
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(30 + (i * 53) % 190);
  return f;
}

}  // namespace

// The flag is process-wide state read back through nyx::utils; a nonzero argument (7) turns it on
// and 0 turns it off. The test ends on 0 so the flag is left cleared.
TEST(ImageHelpersCapiTest, AlgorithmsCacheToggleSetsAndClearsTheFlag) {
  ApiExc e;
  LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(0, e());
  EXPECT_EQ(e.handle, nullptr);
  EXPECT_FALSE(nyx::utils::isAlgorithmsCacheKept());
  LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(7, e());
  EXPECT_TRUE(nyx::utils::isAlgorithmsCacheKept());
  LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(0, e());
  EXPECT_FALSE(nyx::utils::isAlgorithmsCacheKept());
  EXPECT_EQ(e.handle, nullptr);
}

TEST(ImageHelpersCapiTest, InternalImageBufferChecksAndReports) {
  std::int32_t size = -1;
  void* data = nullptr;
  void* image = nullptr;
  ApiExc e;
  // Each row supplies one more of the three out-pointers, in the order size, data, image, and
  // expects its own assertion code, so the first missing pointer decides which code is reported.
  const struct {
    bool size, data, image;
    std::uint32_t code;
  } nulls[] = {{false, false, false, 0x6ca2d04c}, {true, false, false, 0x51154944}, {true, true, false, 0xbd0ecf91}};
  for (const auto& c : nulls) {
    EXPECT_EQ(LUMIVEX_OBJ(InternalImageBuffer_constructor)(4, 4, LUMIVEX_FORMAT_BGR, c.size ? &size : nullptr,
                                                           c.data ? &data : nullptr, c.image ? &image : nullptr,
                                                           e()),
              nullptr);
    EXPECT_EQ(e.code(), c.code);
    char text[64];
    std::snprintf(text, sizeof text, "Assertion failed, error code: 0x%08x.", c.code);
    // The message embeds the exception's own code as eight hex digits, followed by the suffix for
    // the constructor's wrap code.
    EXPECT_EQ(e.message(), text + suffix(0x8d8886aa));
  }
  // None of the refused calls wrote through the size pointer once it was supplied.
  EXPECT_EQ(size, -1);
  // NV21 needs an even width.
  EXPECT_EQ(LUMIVEX_OBJ(InternalImageBuffer_constructor)(5, 4, LUMIVEX_FORMAT_YUV_NV21, &size, &data, &image, e()),
            nullptr);
  EXPECT_NE(e.code(), 0u);
  EXPECT_NE(e.message().find("LumivexService::createInternalImageBuffer"), std::string::npos) << e.message();

  // A 4 x 2 NV21 buffer takes 4 * 2 * 3 / 2 = 12 bytes, the value written to size; the handle is
  // then released with apiObject_destructor.
  HInternalImageBuffer buffer =
      LUMIVEX_OBJ(InternalImageBuffer_constructor)(4, 2, LUMIVEX_FORMAT_YUV_NV21, &size, &data, &image, e());
  ASSERT_NE(buffer, nullptr) << e.message();
  EXPECT_EQ(size, 12);
  EXPECT_NE(data, nullptr);
  EXPECT_NE(image, nullptr);
  LUMIVEX_OBJ(apiObject_destructor)(buffer);

  // Any non-null pointer serves for the eight android.media.Image arguments, because this build
  // refuses the path before using them.
  int a = 0;
  void* p = &a;
  EXPECT_EQ(LUMIVEX_OBJ(InternalImageBuffer_constructor_from_android_image)(p, p, p, p, p, p, p, p, e()), nullptr);
  EXPECT_EQ(e.code(), 0xc2146a80u);
  EXPECT_EQ(e.message(),
            "Error 'LumivexService::createInternalImageBuffer: creation from android.media.Image called in not "
            "android build', error code: 0xc2146a80." +
                suffix(0x415a4117));
  // With the sixth argument null a different code comes back, so that null argument is reported
  // ahead of the build refusal.
  EXPECT_EQ(LUMIVEX_OBJ(InternalImageBuffer_constructor_from_android_image)(p, p, p, p, p, nullptr, p, p, e()),
            nullptr);
  EXPECT_EQ(e.code(), 0x9683498cu);
}

TEST(ImageHelpersCapiTest, ConversionsWriteTheImageSizeOrFailFirst) {
  const std::vector<std::uint8_t> nv = nvFrame(4, 4);
  ApiExc e;
  // Downscaled 4 x 4 NV21: 2 x 2 pixels of 4 bytes, nothing beyond.
  std::vector<std::uint8_t> argb(16 + 4, 0xee);
  // argb holds the 16 expected bytes plus four 0xee guard bytes that must survive the call.
  LUMIVEX_OBJ(RawImage_convertYUV2ARGB)(nv.data(), 4, 4, LUMIVEX_FORMAT_YUV_NV21, 0, -1, -1, -1, -1, 1, argb.data(),
                                        e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  for (int p = 0; p < 4; ++p) EXPECT_EQ(argb[p * 4 + 3], 255);
  EXPECT_EQ(std::vector<std::uint8_t>(argb.begin() + 16, argb.end()), std::vector<std::uint8_t>(4, 0xee));

  // A null buffer is refused before the (null) image is read.
  LUMIVEX_OBJ(RawImage_convertYUV2ARGB)(nullptr, 4, 4, LUMIVEX_FORMAT_YUV_NV21, 0, -1, -1, -1, -1, 0, nullptr, e());
  EXPECT_EQ(e.code(), 0xc5cbfd82u);
  const std::vector<std::uint8_t> bgr(4 * 4 * 3, 5);
  // A 4 * 4 * 3 byte BGR buffer is well formed but neither NV21 nor NV12, so the format assertion
  // fires.
  LUMIVEX_OBJ(RawImage_convertYUV2ARGB)(bgr.data(), 4, 4, LUMIVEX_FORMAT_BGR, 0, -1, -1, -1, -1, 0, argb.data(), e());
  EXPECT_EQ(e.code(), 0xeb714bb8u);
  EXPECT_EQ(e.message(),
            "Assertion 'image->is_original_yuv_nv()' failed (LumivexService::convertYUV2ARGB input image is neither "
            "YUV_NV21 nor YUV_NV12 format ), error code: 0xeb714bb8." +
                suffix(0x217d2c6d));
  // BGRA without pixels is refused before anything is read or written.
  std::vector<std::uint8_t> guard(8, 0xee);
  // guard is both input and output; any write would change one of its eight 0xee bytes.
  LUMIVEX_OBJ(RawImage_convertBGRA88882RGB)(guard.data(), 0, 2, 0, guard.data(), e());
  EXPECT_EQ(e.code(), 0xc5e349d3u);
  EXPECT_EQ(guard, std::vector<std::uint8_t>(8, 0xee));

  // Rotation 1 of a 4 x 2 NV21 image: 2 x 4, the unrotated one turned clockwise.
  const std::vector<std::uint8_t> wide = nvFrame(4, 2);
  // A 4 x 2 RGB image takes 24 bytes in either orientation; turned gets three 0xee guard bytes
  // past them.
  std::vector<std::uint8_t> plain(24), turned(24 + 3, 0xee);
  // The two calls differ only in the rotation argument, so plain is the reference the rotated
  // result is checked against.
  LUMIVEX_OBJ(RawImage_convertYUV2RGB)(wide.data(), 4, 2, LUMIVEX_FORMAT_YUV_NV21, 0, -1, -1, -1, -1, 99, 0,
                                       plain.data(), e());
  LUMIVEX_OBJ(RawImage_convertYUV2RGB)(wide.data(), 4, 2, LUMIVEX_FORMAT_YUV_NV21, 0, -1, -1, -1, -1, 99, 1,
                                       turned.data(), e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  // turned is 4 rows of 2 pixels and plain is 2 rows of 4. For example, turned(0, 0) must equal
  // plain(1, 0), the bottom-left pixel, which a clockwise turn moves to the top-left.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 3; ++k)  // turned(r, c) = plain(1 - c, r)
        EXPECT_EQ(turned[(r * 2 + c) * 3 + k], plain[((1 - c) * 4 + r) * 3 + k]) << r << c << k;
  EXPECT_EQ(turned[24], 0xee);
}

TEST(ImageHelpersCapiTest, Yuv420888RefusalWritesNothingAndRaisesNothing) {
  // 4 * 2 * 2 = 16 bytes valued 1..16, so every copied byte can be traced back to its source
  // offset.
  std::vector<std::uint8_t> src(4 * 2 * 2);
  std::iota(src.begin(), src.end(), 1);
  // Every row is refused: sizes 15 and 13 on either side of the accepted 14, a zero width with a
  // size that wraps to a huge unsigned value, a negative height, and a stride of 3 below the width
  // of 4.
  const struct {
    int width, height, stride;
    std::uint64_t size;
  } refused[] = {{4, 2, 4, 15}, {4, 2, 4, 13}, {0, 2, 4, std::uint64_t(-2)}, {4, -2, 4, 14}, {4, 2, 3, 14}};
  for (const auto& c : refused) {
    std::vector<std::uint8_t> dst(32, 0xee);
    // The call has no exception argument, so a refusal is visible only as an untouched
    // destination.
    LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(src.data(), c.width, c.height, c.stride, dst.data(), c.size);
    EXPECT_EQ(dst, std::vector<std::uint8_t>(32, 0xee)) << c.width << " " << c.size;
  }
  std::vector<std::uint8_t> dst(14, 0xee);
  LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(src.data(), 4, 2, 4, dst.data(), 14);
  // The first 8 bytes, the 4 x 2 luma plane, are copied unchanged from src.
  EXPECT_EQ(std::vector<std::uint8_t>(dst.begin(), dst.begin() + 8), std::vector<std::uint8_t>(src.begin(), src.begin() + 8));
}
