#include "sample/pixel_format_conversions.hpp"

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "utils/api_handle.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/yuv_nv21_2_bgr.hpp"

namespace zorb {
namespace lumivex {

namespace {

constexpr std::uint32_t kRawImageConversion = 0x217d2c6d;

imaget::ImagePtr imageOf(const RawImageArgs& a, const char* caller) {
  return imaget::makeImageFromRawData(a.data, a.image_width, a.image_height, a.format, a.with_crop, a.offset_x,
                                      a.offset_y, a.data_width, a.data_height, false, caller);
}

// The image's NV data, luma plane then interleaved chroma, in one block.
cv::Mat nvPlanes(const imaget::ImagePtr& image) {
  cv::Mat nv = image->getOriginal();
  if (!nv.isContinuous()) nv = nv.clone();
  return nv;
}

cv::Mat turned(const cv::Mat& picture, std::int32_t rotation) {
  cv::Mat result;
  switch (rotation) {
    case 1:
      cv::transpose(picture, result);
      cv::flip(result, result, 1);
      return result;
    case 2:
      cv::transpose(picture, result);
      cv::flip(result, result, 0);
      return result;
    case 3:
      cv::flip(picture, result, -1);
      return result;
    default:
      return picture;
  }
}

// The turned 3-byte picture must hold exactly the image's pixels (the
// caller's buffer size) before it is copied out.
const cv::Mat& checkedOutput(const cv::Mat& picture, int rows, int cols) {
  NYX_ASSERT_ANON(picture.type() == CV_8UC3, 0x20cd4a92);
  NYX_ASSERT_ANON(static_cast<std::int64_t>(picture.rows) * picture.cols == static_cast<std::int64_t>(rows) * cols,
                  0x4e74938d);
  return picture;
}

void copyOut(const cv::Mat& picture, void* result_buffer) {
  const std::size_t row = static_cast<std::size_t>(picture.cols) * picture.elemSize();
  auto* out = static_cast<std::uint8_t*>(result_buffer);
  for (int y = 0; y < picture.rows; ++y) std::memcpy(out + row * static_cast<std::size_t>(y), picture.ptr(y), row);
}

}  // namespace

void convertYUV420_888ToNV21(const std::uint8_t* src, std::int32_t width, std::int32_t height,
                             std::int32_t row_stride, std::uint8_t* dst, std::uint64_t resultSize) {
  const std::int64_t w = width, h = height, t = row_stride;
  NYX_ASSERT_TD(static_cast<std::int64_t>(resultSize) == 2 * w * h - 2 && 2 * w * h - 2 >= 0,
                "resultSize == 2 * width * height - 2", 0xe4f58940,
                "convertYUV420_888ToNV21: got wrong resultSize ");
  NYX_ASSERT_D(width > 0, 0x2f6c1a90, "convertYUV420_888ToNV21: got wrong width ");
  NYX_ASSERT_D(height > 0, 0x2f6c1a91, "convertYUV420_888ToNV21: got wrong height ");
  NYX_ASSERT_D(row_stride >= width, 0x2f6c1a92, "convertYUV420_888ToNV21: row_stride below width ");
  apiRequire(src, "src");
  apiRequire(dst, "dst");
  for (std::int64_t y = 0; y < h; ++y) std::memcpy(dst + y * w, src + y * t, static_cast<std::size_t>(w));
  // Chroma: rows of w bytes rounded up to even, from just behind the last
  // luma row's w bytes; a pair is written only while both of its bytes lie
  // below the limit.
  const std::int64_t limit = static_cast<std::int64_t>(resultSize) - (t - w);
  const std::int64_t per_row = ((w - 1) & ~std::int64_t(1)) + 2;
  const std::uint8_t* c = src + t * (h - 1) + w;
  std::int64_t k = w * h;
  for (std::int64_t row = 0; row < h; ++row, c += t) {
    for (std::int64_t j = 0; j < per_row && k + 1 < limit; j += 2, k += 2) {
      dst[k] = c[j];
      dst[k + 1] = c[j + 1];
    }
  }
}

void convertYUV2ARGB(const RawImageArgs& args, bool downscale, void* result_buffer, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kRawImageConversion, [&] {
    NYX_ASSERT_D(result_buffer, 0xc5cbfd82, "LumivexService::convertYUV2ARGB got NULL result_buffer ");
    const imaget::ImagePtr image = imageOf(args, "LumivexService::convertYUV2ARGB");
    NYX_ASSERT_D(image->is_original_yuv_nv(), 0xeb714bb8,
                 "LumivexService::convertYUV2ARGB input image is neither YUV_NV21 nor YUV_NV12 format ");
    const int rows = downscale ? image->rows / 2 : image->rows;
    const int cols = downscale ? image->cols / 2 : image->cols;
    // The caller's buffer holds rows x cols pixels: nothing is written unless
    // the output matrix over it has exactly that size.
    NYX_ASSERT_ANON(rows > 0, 0x4e74938d);
    NYX_ASSERT_ANON(cols > 0, 0xc5e349d3);
    cv::Mat result(rows, cols, CV_8UC4, result_buffer);
    const cv::Mat nv = nvPlanes(image);
    yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(image->original_format == irawimage::FORMAT_YUV_NV12,
                                           yuv_nv21_2_bgr::CONVERSION_SIMD, nv.data, image->rows, image->cols,
                                           cv::Rect(0, 0, image->cols, image->rows), rows, cols, result, true);
    NYX_ASSERT_ANON(result.data == result_buffer, 0xbb30307d);
    NYX_ASSERT_ANON(result.rows == rows, 0x4e74938d);
    NYX_ASSERT_ANON(result.cols == cols, 0xc5e349d3);
    NYX_ASSERT_ANON(result.type() == CV_8UC4, 0x20cd4a92);
    NYX_ASSERT_ANON(result.step[0] == static_cast<std::size_t>(cols) * 4, 0xaa96c197);
  });
}

void convertYUV2RGB(const RawImageArgs& args, std::int32_t rotation, void* result_buffer,
                    apiException** out_exception) {
  wrapApiCall<void>(out_exception, kRawImageConversion, [&] {
    NYX_ASSERT_D(result_buffer, 0xc5cbfd82, "LumivexService::convertYUV2RGB got NULL result_buffer ");
    const imaget::ImagePtr image = imageOf(args, "LumivexService::convertYUV2RGB");
    NYX_ASSERT_D(image->is_original_yuv_nv(), 0xeb714bb8,
                 "LumivexService::convertYUV2RGB input image is neither YUV_NV21 nor YUV_NV12 format ");
    const cv::Mat nv = nvPlanes(image).reshape(1, image->rows * 3 / 2);
    cv::Mat bgr;
    cv::cvtColor(nv, bgr,
                 image->original_format == irawimage::FORMAT_YUV_NV12 ? cv::COLOR_YUV2BGR_NV12
                                                                      : cv::COLOR_YUV2BGR_NV21);
    copyOut(checkedOutput(turned(bgr, rotation), image->rows, image->cols), result_buffer);
  });
}

void convertBGRA88882RGB(const void* data, std::int32_t width, std::int32_t height, std::int32_t rotation,
                         void* result_buffer, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kRawImageConversion, [&] {
    NYX_ASSERT_D(result_buffer, 0xc5cbfd83, "LumivexService::convertBGRA88882RGB got NULL result_buffer ");
    NYX_ASSERT_ANON(width > 0, 0xc5e349d3);
    NYX_ASSERT_ANON(height > 0, 0x4e74938d);
    const cv::Mat bgra(height, width, CV_8UC4, const_cast<void*>(data));
    cv::Mat rgb;
    cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
    copyOut(checkedOutput(turned(rgb, rotation), height, width), result_buffer);
  });
}

}  // namespace lumivex
}  // namespace zorb
