/*
 * Builds new internal images from part of an existing one: a window of raw application data, a
 * crop with downscaling, a left-right mirror and an affine warp. Each reads the source's original
 * form, or its grey form or luma plane for a grey warp, and publishes a form in the result.
 * makeImageFromRawData wraps the whole buffer and then crops through cropAndScaleImage; scaleImage
 * and warpImage feed into cropAndScaleImage and warpAffineImage. NV21/NV12 images are a luma plane
 * followed by an interleaved half-size chroma plane, so offsets and sizes stay even, and every
 * affine warp passes through warpAffineAntialiased, which caps the destination size before
 * allocating.
 */
#include "utils/image_transforms.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"
#include "utils/yuv_nv21_2_bgr.hpp"

namespace imaget {

namespace {

// The largest destination of an affine warp, in bytes.
constexpr std::int64_t kLargestWarpBytes = std::int64_t{1} << 31;

// A warp's destination is refused before it is allocated when it would
// take more than kLargestWarpBytes.
void checkWarpBytes(cv::Size dsize, std::int64_t pixel_bytes) {
  // Width times height is taken in 64 bits and compared with the limit divided by the pixel size,
  // so no three-factor product is formed: with 3-byte pixels the limit is 715827882 pixels, so
  // 30000 x 30000 is refused. A zero pixel size counts as 1.
  const std::int64_t pixels = std::int64_t{dsize.width} * dsize.height;
  NYX_ASSERT_ANON_D(pixels <= kLargestWarpBytes / std::max<std::int64_t>(pixel_bytes, 1), 0x2f91c6b7,
                    "warp to " << dsize.width << " x " << dsize.height << " needs more than 2 GiB");
}

bool isNvFormat(int format) {
  return format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12;
}

// The chroma plane of an NV buffer viewed as rows/2 x cols/2 two-byte pixels.
cv::Mat chromaPlane(const cv::Mat& nv, int rows, int cols, int chromaRows) {
  // No data is copied: the view starts at row `rows`, just past the luma plane, and for even cols
  // a row of cols/2 byte pairs spans exactly cols bytes, the width of a luma row. The cast only
  // lets a view be built over a const buffer.
  return cv::Mat(chromaRows, cols / 2, CV_8UC2, const_cast<uchar*>(nv.ptr<uchar>(rows)));
}

// The first `rows` rows of the buffer, viewed in place at one byte per pixel.
cv::Mat lumaPlane(const cv::Mat& nv, int rows, int cols) {
  return cv::Mat(rows, cols, CV_8UC1, const_cast<uchar*>(nv.ptr<uchar>(0)));
}

// Rows of an NV buffer whose image has `rows` rows (at most rows + rows / 2,
// which the image makers keep within an int), computed without overflow.
int nvRows(int rows) { return static_cast<int>(std::int64_t{rows} * 3 / 2); }

// A float truncated toward zero, saturated to the int range (NaN to INT_MIN).
int truncToInt(float v) {
  // NaN fails both comparisons and lands here as INT_MIN, like any value at or below -2^31; in
  // range, the cast truncates, so 3.9f gives 3 and -3.9f gives -3.
  if (!(v > -2147483648.f)) return INT_MIN;
  if (!(v < 2147483648.f)) return INT_MAX;
  return static_cast<int>(v);
}

// Clamps a rounded colour value into 0..255, e.g. 263 becomes 255 and -4 becomes 0.
std::uint8_t saturate(long v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

// Cuts an image_width x image_height window at the offset out of a data_width x data_height
// buffer; without with_crop the offsets and data size passed in are ignored and the buffer is
// exactly the image.
ImagePtr makeImageFromRawData(const void* data, int image_width, int image_height, int format, bool with_crop,
                              int offset_x, int offset_y, int data_width, int data_height, bool original_only,
                              const std::string& caller_name) {
  if (with_crop) {
    NYX_ASSERT(offset_x >= 0, 0x65518717);
    NYX_ASSERT(offset_y >= 0, 0x828c43b6);
    // In 64 bits: an application's window cannot wrap past the data.
    NYX_ASSERT_T(data_width >= std::int64_t{image_width} + offset_x, "data_width >= image_width + offset_x",
                 0x9d4f50b3);
    NYX_ASSERT_T(data_height >= std::int64_t{image_height} + offset_y, "data_height >= image_height + offset_y",
                 0x40b38cb2);
  } else {
    // With no crop the window is the whole buffer, so the check below returns the full image as
    // made.
    offset_x = offset_y = 0;
    data_width = image_width;
    data_height = image_height;
  }
  ImagePtr full = makeImageFromRawImage(data, data_width, data_height, format, original_only, caller_name);
  // A window covering the whole buffer needs no copy, so the full image is returned as made.
  if (offset_x == 0 && offset_y == 0 && image_width == data_width && image_height == data_height) return full;
  if (format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12) {
    // NV chroma holds one byte pair per 2 x 2 luma block, so a window must start and span on even
    // coordinates to keep its chroma aligned; offset_x 3 or image_width 101 is refused.
    if (offset_x != 0 || offset_y != 0) {
      NYX_ASSERT_D(offset_x % 2 == 0, 0x197970bb,
                   caller_name << ": YUV_NV21 and YUV_NV12 require even offset_x" << " ");
      NYX_ASSERT_D(offset_y % 2 == 0, 0xe0784ad2,
                   caller_name << ": YUV_NV21 and YUV_NV12 require even offset_y" << " ");
    }
    NYX_ASSERT_D(image_width % 2 == 0, 0xa89399cb,
                 caller_name << ": YUV_NV21 and YUV_NV12 require even image_width" << " ");
    NYX_ASSERT_D(image_height % 2 == 0, 0xa196db46,
                 caller_name << ": YUV_NV21 and YUV_NV12 require even image_height" << " ");
  }
  // At scale 1 cropAndScaleImage copies the window unchanged. The early return above ensures the
  // crop is never the whole image, so its copy path is taken rather than a clone.
  ImagePtr result = cropAndScaleImage(full, cv::Rect(offset_x, offset_y, image_width, image_height), 1.0f);
  // Confirms that the rounding in cropAndScaleImage kept the requested size.
  NYX_ASSERT(result->rows == image_height, 0x851e118a);
  NYX_ASSERT(result->cols == image_width, 0x002649c3);
  return result;
}

// Cuts crop out of the original form and shrinks it by scale, which must lie in (0, 1]. The format
// is kept, except that a whole even NV frame at about half size becomes BGR.
ImagePtr cropAndScaleImage(const ImagePtr& src, cv::Rect crop, float scale) {
  NYX_ASSERT_T(src, "src", 0x94cd2dbf);
  NYX_ASSERT(scale > 0, 0x8cd353d0);
  NYX_ASSERT(scale <= 1, 0x2aa44166);
  NYX_ASSERT(crop.x >= 0, 0xbace79c9);
  NYX_ASSERT(crop.y >= 0, 0x066ec05e);
  // The width must stay at least one pixel after truncation: width 3 at scale 0.3 gives int(0.9) =
  // 0 and is refused. The height bound only rules out negatives.
  NYX_ASSERT_T(truncToInt(static_cast<float>(crop.width) * scale) > 0, "int( crop.width * scale ) > 0", 0xd0ab29c8);
  NYX_ASSERT_T(truncToInt(static_cast<float>(crop.height) * scale) >= 0, "int( crop.height * scale ) >= 0",
               0x421e4ad5);
  // The sums are taken in 64 bits so that a crop near INT_MAX cannot wrap back into range.
  NYX_ASSERT_T(std::int64_t{crop.x} + crop.width <= src->cols, "crop.x + crop.width <= src->cols", 0x7c2d14b6);
  NYX_ASSERT_T(std::int64_t{crop.y} + crop.height <= src->rows, "crop.y + crop.height <= src->rows", 0x76cf44cb);
  const bool whole = crop == cv::Rect(0, 0, src->cols, src->rows);
  const float cw = static_cast<float>(crop.width), ch = static_cast<float>(crop.height);

  if (!isNvFormat(src->original_format)) {
    // Non-NV sizes round to nearest: crop width 101 at scale 0.5 gives int(50.5 + 0.5) = 51
    // columns.
    const int result_rows = truncToInt(ch * scale + 0.5f);
    const int result_cols = truncToInt(cw * scale + 0.5f);
    NYX_ASSERT_ANON(result_rows >= 1, 0x9023fa64);
    NYX_ASSERT_ANON(result_cols >= 1, 0x60e648c9);
    // An unchanged size over the whole image needs no pixel work, so a clone of the source is
    // returned.
    if (result_rows == crop.height && result_cols == crop.width && whole) return cloneImage(src);
    const FormMember data = formDataMember(src->original_format);
    NYX_ASSERT_T(data, "data", 0x45ff3c4c);
    const auto& src_data = (*src).*data;
    // The original form must be present, since it is the only form read here.
    NYX_ASSERT(src_data.set, 0x3a5640c8);
    auto result = std::make_shared<ImageT>(result_rows, result_cols, src->colored, false, src->original_format,
                                           src->original_only);
    auto& result_data = (*result).*data;
    cv::Mat out;
    // A part at the same size is a plain copy of the window; otherwise INTER_AREA averages the
    // source pixels each result pixel covers.
    if (result_rows == crop.height && result_cols == crop.width) {
      src_data.m(crop).copyTo(out);
    } else {
      cv::resize(src_data.m(crop), out, cv::Size(result_cols, result_rows), 0, 0, cv::INTER_AREA);
    }
    result_data.m = out;
    NYX_ASSERT(result_data.m.cols == result_cols, 0xb0673f19);
    NYX_ASSERT(result_data.m.rows == result_rows, 0x9d638776);
    // The flag is set only after the pixels are in place and checked, with release order, so a
    // reader that sees it through isSet also sees m.
    result_data.set.store(true, std::memory_order_release);
    return result;
  }

  int result_rows, result_cols;
  bool result_in_yuv_nv;
  // A whole frame with even sides whose scaled size lies within 1.1 pixels of half is taken as
  // exactly half and converted to BGR in one pass: 640 x 480 at scale 0.5, or at 0.502 (321.28
  // columns), becomes 320 x 240 BGR.
  if (whole && crop.width % 2 == 0 && crop.height % 2 == 0 &&
      std::fabs(cw * scale - static_cast<float>(crop.width / 2)) <= 1.1f &&
      std::fabs(ch * scale - static_cast<float>(crop.height / 2)) <= 1.1f) {
    result_rows = crop.height / 2;
    result_cols = crop.width / 2;
    result_in_yuv_nv = false;
  } else {
    // Other NV results truncate, then round up to even so that the half-size chroma divides
    // evenly: crop 100 x 60 at scale 0.25 gives 25 x 15, hence 26 x 16.
    result_rows = truncToInt(ch * scale);
    result_cols = truncToInt(cw * scale);
    if (result_rows % 2) ++result_rows;
    if (result_cols % 2) ++result_cols;
    result_in_yuv_nv = true;
    // This branch must not land on exactly half of the whole frame, because the BGR conversion
    // below is chosen by that shape alone.
    NYX_ASSERT_ANON(!(whole && src->rows == 2 * result_rows && src->cols == 2 * result_cols), 0x7856a517);
    // A height that truncates to 0 stays 0 after the even rounding, so it is refused here.
    NYX_ASSERT_ANON(result_rows != 0, 0x9023fa64);
    if (result_rows == crop.height && result_cols == crop.width && whole) return cloneImage(src);
  }
  NYX_ASSERT(src->rows % 2 == 0, 0xc3ef642a);
  NYX_ASSERT(src->cols % 2 == 0, 0x85e44c65);
  NYX_ASSERT(src->colored, 0xa39217a2);
  NYX_ASSERT(src->yuvnv21or12_data.set, 0x7acfb564);
  // Crop corners on even coordinates map exactly onto chroma pairs; an odd crop cannot be cut in
  // this layout.
  const bool even_crop = crop.x % 2 == 0 && crop.y % 2 == 0 && crop.width % 2 == 0 && crop.height % 2 == 0;
  NYX_ASSERT(even_crop, 0xf9b6a308);
  const cv::Mat& nv = src->yuvnv21or12_data.m;

  // The half-size case: the converter reads the NV buffer and writes BGR, which is published with
  // format BGR instead of NV. The first argument selects NV12 chroma order.
  if (whole && src->rows == 2 * result_rows && src->cols == 2 * result_cols) {
    NYX_ASSERT(!result_in_yuv_nv, 0x88d7f5d6);
    auto result = std::make_shared<ImageT>(result_rows, result_cols, true, false, irawimage::FORMAT_BGR,
                                           src->original_only);
    cv::Mat bgr;
    zorb::lumivex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(
        src->original_format == irawimage::FORMAT_YUV_NV12, zorb::lumivex::yuv_nv21_2_bgr::CONVERSION_SIMD,
        nv.data, src->rows, src->cols, crop, result_rows, result_cols, bgr, false);
    result->bgr_data.publish(bgr);
    return result;
  }
  NYX_ASSERT(result_in_yuv_nv, 0xfd0a58ac);
  NYX_ASSERT(result_rows % 2 == 0, 0xb96e418d);
  NYX_ASSERT(result_cols % 2 == 0, 0xa68ca471);
  auto result = std::make_shared<ImageT>(result_rows, result_cols, true, false, src->original_format,
                                         src->original_only);
  // The output holds result_rows luma rows followed by result_rows / 2 chroma rows: 26 x 16 gives
  // 24 rows of 26 bytes.
  cv::Mat out(nvRows(result_rows), result_cols, CV_8UC1);
  cv::Mat srcLuma = lumaPlane(nv, src->rows, src->cols)(crop);
  // The chroma window is the crop halved, which is exact because the crop is even: crop (10, 4,
  // 100, 60) reads chroma (5, 2, 50, 30).
  cv::Mat srcChroma = chromaPlane(nv, src->rows, src->cols, src->rows / 2)(
      cv::Rect(crop.x / 2, crop.y / 2, crop.width / 2, crop.height / 2));
  cv::Mat dstLuma = lumaPlane(out, result_rows, result_cols);
  cv::Mat dstChroma = chromaPlane(out, result_rows, result_cols, result_rows / 2);
  // Luma and chroma are copied or resized separately, each into its own view of out, so each plane
  // keeps its size and the byte pairs stay interleaved.
  if (result_rows == crop.height && result_cols == crop.width) {
    srcLuma.copyTo(dstLuma);
    srcChroma.copyTo(dstChroma);
  } else {
    cv::resize(srcLuma, dstLuma, dstLuma.size(), 0, 0, cv::INTER_AREA);
    cv::resize(srcChroma, dstChroma, dstChroma.size(), 0, 0, cv::INTER_AREA);
  }
  result->yuvnv21or12_data.publish(out);
  return result;
}

// Uses the whole frame as the crop, so every rule of cropAndScaleImage applies, including the
// half-size NV to BGR case.
ImagePtr scaleImage(const ImagePtr& src, float scale) {
  NYX_ASSERT_T(src, "src", 0x7348430f);
  return cropAndScaleImage(src, cv::Rect(0, 0, src->cols, src->rows), scale);
}

// Mirrors left to right in the original format; the result keeps the source's size, colour and
// original_only flags.
ImagePtr mirrorImage(const ImagePtr& src) {
  NYX_ASSERT_T(src, "src", 0x5c03bb85);
  const FormMember data = formDataMember(src->original_format);
  const auto& src_original_data = (*src).*data;
  NYX_ASSERT(src_original_data.set, 0xac274184);
  const int rows = src->rows, cols = src->cols;
  auto result = std::make_shared<ImageT>(rows, cols, src->colored, false, src->original_format, src->original_only);
  cv::Mat out;
  if (!isNvFormat(src->original_format)) {
    cv::flip(src_original_data.m, out, 1);
  } else {
    NYX_ASSERT(rows % 2 == 0, 0x99261dd3);
    NYX_ASSERT(cols % 2 == 0, 0x42f1c871);
    // Each plane is flipped on its own into its view of a new buffer. Chroma is flipped as
    // two-byte pixels, so each pair moves as a unit and keeps its order, which a byte-wise flip
    // would reverse.
    out.create(nvRows(rows), cols, CV_8UC1);
    cv::Mat dstLuma = lumaPlane(out, rows, cols), dstChroma = chromaPlane(out, rows, cols, rows / 2);
    cv::flip(lumaPlane(src_original_data.m, rows, cols), dstLuma, 1);
    cv::flip(chromaPlane(src_original_data.m, rows, cols, rows / 2), dstChroma, 1);
  }
  ((*result).*data).publish(out);
  return result;
}

// s is the root mean square of the lengths of the linear part's columns, about how many source
// pixels one destination step spans: an inverse map scaling both axes by 3 gives sqrt((9 + 9) / 2)
// = 3.
int antialiasingFactor(const cv::Matx23f& M) {
  const float s = std::sqrt((M(0, 0) * M(0, 0) + M(0, 1) * M(0, 1) + M(1, 0) * M(1, 0) + M(1, 1) * M(1, 1)) / 2);
  // Up to 2 source pixels per destination pixel the single bilinear warp suffices; a NaN s also
  // returns 0 here.
  if (!(s > 2.f)) return 0;
  // The smallest k >= 2 with 2k >= s: halving a float is exact, so k is
  // ceil(s / 2). A factor beyond an int (an infinite s among them) is
  // reported as INT_MAX, which no destination size survives.
  const float half = std::ceil(s / 2.f);
  if (!(half < 2147483648.f)) return INT_MAX;
  return std::max(2, static_cast<int>(half));
}

// Supersamples: warps into a destination k times larger on each side, then averages each k x k
// block back down, so a strong reduction still reads every source pixel instead of sparse bilinear
// samples.
void warpAffineAntialiased(const cv::Mat& src, cv::Mat& dst, cv::Matx23f M, cv::Size dsize, bool antialiasing,
                           int flags, int border_mode, const cv::Scalar& border_value) {
  // The byte cap applies before any path, the plain warp included.
  checkWarpBytes(dsize, static_cast<std::int64_t>(src.elemSize()));
  if (!antialiasing) {
    cv::warpAffine(src, dst, M, dsize, flags, border_mode, border_value);
    return;
  }
  // The factor is measured on the inverse map, so a forward map is inverted first and the flag
  // added. The assertion then admits only bilinear interpolation with no other flags.
  if (!(flags & cv::WARP_INVERSE_MAP)) {
    cv::Mat inverse;
    cv::invertAffineTransform(cv::Mat(M), inverse);
    // The conversion ensures the float element type that ptr<float> reads below.
    inverse.convertTo(inverse, CV_32F);
    M = cv::Matx23f(inverse.ptr<float>(0)[0], inverse.ptr<float>(0)[1], inverse.ptr<float>(0)[2],
                    inverse.ptr<float>(1)[0], inverse.ptr<float>(1)[1], inverse.ptr<float>(1)[2]);
    flags += cv::WARP_INVERSE_MAP;
  }
  NYX_ASSERT((cv::INTER_LINEAR | cv::WARP_INVERSE_MAP) == flags, 0xb99b8d51);
  const int k = antialiasingFactor(M);
  if (k == 0) {
    cv::warpAffine(src, dst, M, dsize, flags, border_mode, border_value);
    return;
  }
  // Products are taken in 64 bits: each big side must fit an int and the big image must stay under
  // the byte cap, so a 1000 x 1000 one-byte destination at k = 50 (2.5e9 bytes) is refused.
  const std::int64_t big_width = std::int64_t{dsize.width} * k, big_height = std::int64_t{dsize.height} * k;
  NYX_ASSERT_ANON_D(big_width <= INT_MAX && big_height <= INT_MAX &&
                        big_width * big_height <= kLargestWarpBytes / std::max<std::int64_t>(src.elemSize(), 1),
                    0x7b1e0c95,
                    "antialiased warp to " << dsize.width << " x " << dsize.height << " needs a " << k
                                           << " times larger image");
  const float kf = static_cast<float>(k);
  // Big pixel X sits at destination coordinate (X - (k - 1) / 2) / k, so each block of k big
  // pixels centres on its destination pixel. The linear part is divided by k and the offset
  // shifted by half a block; for k = 2, big pixels 0 and 1 land at -0.25 and 0.25.
  const cv::Matx23f big(M(0, 0) / kf, M(0, 1) / kf, M(0, 2) - (kf - 1) * (M(0, 0) + M(0, 1)) / (2 * kf),
                        M(1, 0) / kf, M(1, 1) / kf, M(1, 2) - (kf - 1) * (M(1, 0) + M(1, 1)) / (2 * kf));
  cv::Mat tmp;
  cv::warpAffine(src, tmp, big, cv::Size(static_cast<int>(big_width), static_cast<int>(big_height)), flags,
                 border_mode, border_value);
  // With an exact integer factor, INTER_AREA averages each k x k block.
  cv::resize(tmp, dst, dsize, 0, 0, cv::INTER_AREA);
}

// The result is grey when the source is grey or when grey is enough and cheaply available;
// otherwise it keeps the source's original format.
ImagePtr warpAffineImage(bool gray_is_enough, const ImagePtr& src, const cv::Matx23f& transform_m, cv::Size dsize,
                         bool antialiasing, int flags, int border_mode, const cv::Scalar& border_value) {
  NYX_ASSERT_T(src, "src", 0xf5554816);
  // A colour result may be NV, whose chroma needs an even width; a grey result has no such rule.
  NYX_ASSERT(gray_is_enough || dsize.width % 2 == 0, 0xba164c7b);
  // Refuses a map whose linear part is nearly zero, which would send the whole destination to one
  // source point.
  NYX_ASSERT_T((transform_m(0, 0) * transform_m(0, 0) + transform_m(0, 1) * transform_m(0, 1) +
                transform_m(1, 0) * transform_m(1, 0) + transform_m(1, 1) * transform_m(1, 1)) > 1e-5f,
               "( transform_m(0, 0) * transform_m(0, 0) + transform_m(0, 1) * transform_m(0, 1) + transform_m(1, 0) * "
               "transform_m(1, 0) + transform_m(1, 1) * transform_m(1, 1) ) > 1e-5",
               0x8905a659);
  // Grey is chosen when gray_is_enough and either a grey form already exists on an image that is
  // not original_only, or the NV luma plane can serve as grey without conversion.
  const bool grayResult =
      !src->colored ||
      (gray_is_enough && ((src->gray_data.isSet() && !src->original_only) || src->yuvnv21or12_data.isSet()));
  if (grayResult) {
    cv::Mat cv_src;
    // The grey form is preferred over the luma plane when both exist.
    if (src->gray_data.isSet())
      cv_src = src->gray_data.m;
    else if (src->yuvnv21or12_data.isSet())
      cv_src = lumaPlane(src->yuvnv21or12_data.m, src->rows, src->cols);
    NYX_ASSERT(!cv_src.empty(), 0xf7516f79);
    // border_value is in B, G, R order, so index 2 is red: white (255, 255, 255) gives grey 255
    // and pure blue gives about 29.
    const double grey = static_cast<double>(0.299f) * border_value[2] + static_cast<double>(0.587f) * border_value[1] +
                        static_cast<double>(0.114f) * border_value[0];
    auto result = std::make_shared<ImageT>(dsize.height, dsize.width, false, false, irawimage::FORMAT_GRAY,
                                           src->original_only);
    cv::Mat out;
    warpAffineAntialiased(cv_src, out, transform_m, dsize, antialiasing, flags, border_mode, cv::Scalar::all(grey));
    result->gray_data.publish(out);
    return result;
  }
  NYX_ASSERT(src->colored, 0x4b1249fd);
  auto result = std::make_shared<ImageT>(dsize.height, dsize.width, true, false, src->original_format,
                                         src->original_only);
  const FormMember data = formDataMember(src->original_format);
  const auto& src_data = (*src).*data;
  NYX_ASSERT(src_data.set, 0x9916c89c);
  cv::Mat out;
  if (!isNvFormat(src->original_format)) {
    warpAffineAntialiased(src_data.m, out, transform_m, dsize, antialiasing, flags, border_mode, border_value);
  } else {
    NYX_ASSERT(dsize.width % 2 == 0, 0xe096796b);
    // The BGR border becomes Y, Cb and Cr so that each plane is padded with its own value: white
    // gives Y 235 with Cb = Cr = 128, and black gives 16, 128, 128.
    const double B = static_cast<float>(border_value[0]), G = static_cast<float>(border_value[1]),
                 R = static_cast<float>(border_value[2]);
    const std::uint8_t Y = saturate(std::lrint(0.25695 * R + 0.50442 * G + 0.09773 * B + 16));
    const std::uint8_t Cb = saturate(std::lrint(-0.14821 * R - 0.29095 * G + 0.43917 * B + 128));
    const std::uint8_t Cr = saturate(std::lrint(0.43917 * R - 0.36789 * G - 0.07128 * B + 128));
    // Odd heights round the chroma rows up: height 5 gives 3 chroma rows and (15 + 1) / 2 = 8
    // buffer rows, 5 luma plus 3 chroma; the size is checked against the cap before allocation.
    const int chromaRows = static_cast<int>((std::int64_t{dsize.height} + 1) / 2);
    const std::int64_t bufferRows = (3 * std::int64_t{dsize.height} + 1) / 2;
    NYX_ASSERT_ANON_D(dsize.height >= 0 && bufferRows <= INT_MAX, 0x5d28e3f1,
                      "warp to " << dsize.width << " x " << dsize.height << " in YUV_NV21 or YUV_NV12 layout");
    checkWarpBytes(cv::Size(dsize.width, static_cast<int>(bufferRows)), 1);
    out.create(static_cast<int>(bufferRows), dsize.width, CV_8UC1);
    cv::Mat dstLuma = lumaPlane(out, dsize.height, dsize.width);
    cv::Mat dstChroma = chromaPlane(out, dsize.height, dsize.width, chromaRows);
    warpAffineAntialiased(lumaPlane(src_data.m, src->rows, src->cols), dstLuma, transform_m, dsize, antialiasing,
                          flags, border_mode, cv::Scalar(Y, 0, 0, 0));
    // Chroma is half size on both axes, so the same linear part applies and only the translation
    // halves: a shift of 10 source pixels becomes 5 chroma pixels.
    cv::Matx23f half = transform_m;
    half(0, 2) /= 2;
    half(1, 2) /= 2;
    // NV21 stores each chroma pair as V then U, and NV12 as U then V, so the border pair follows
    // the source's order.
    const cv::Scalar chromaBorder = src->original_format == irawimage::FORMAT_YUV_NV21 ? cv::Scalar(Cr, Cb, 0, 0)
                                                                                        : cv::Scalar(Cb, Cr, 0, 0);
    warpAffineAntialiased(chromaPlane(src_data.m, src->rows, src->cols, src->rows / 2), dstChroma, half,
                          cv::Size(dsize.width / 2, chromaRows), antialiasing, flags, border_mode, chromaBorder);
  }
  ((*result).*data).publish(out);
  return result;
}

// Accepts the map as a 2 x 3 single-channel float Mat and copies it element by element into a
// Matx23f for warpAffineImage.
ImagePtr warpImage(bool gray_is_enough, const ImagePtr& src, const cv::Mat& transform_m, cv::Size dsize,
                   bool antialiasing, int flags, int border_mode, const cv::Scalar& border_value) {
  NYX_ASSERT_T(src, "src", 0xd8f80443);
  NYX_ASSERT(!transform_m.empty(), 0xc28d29bc);
  NYX_ASSERT(transform_m.type() == CV_32FC1, 0x23584bb8);
  NYX_ASSERT(transform_m.rows == 2, 0x9a9372b0);
  NYX_ASSERT(transform_m.cols == 3, 0x056fb4f7);
  cv::Matx23f m;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = transform_m.at<float>(r, c);
  return warpAffineImage(gray_is_enough, src, m, dsize, antialiasing, flags, border_mode, border_value);
}

}  // namespace imaget
