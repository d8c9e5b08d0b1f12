/*
 * Holds one image in up to four pixel forms: gray, RGB, BGR, and one slot shared by NV21 and NV12.
 * The makers publish the original form; getGray and getBgr derive other forms on demand with a
 * check, lock and recheck, and cache them. A temporary image wraps the application's memory.
 * cloneImage gives it an owned persistent copy, which it caches, and once that copy exists the
 * getters of the temporary image defer to it. Raw images flagged INTERNAL_IMAGE_FLAG carry, as
 * their data pointer, the address of a registered ImagePtr, which resolves to the existing image
 * without copying.
 */
#include "utils/image_t.hpp"

#include <climits>
#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unordered_set>

#include "utils/encoded_image_size.hpp"
#include "utils/error.hpp"
#include "utils/exif_info.hpp"
#include "utils/yuv_nv21_2_bgr.hpp"

namespace imaget {

namespace {

// Maker messages: "Assertion 'E' failed (<caller><detail> ), error code: C."
#define IMAGET_MAKER_CHECK(cond, text, code, caller, detail) \
  NYX_ASSERT_TD(cond, text, code, caller << detail << " ")

#define IMAGET_FORMAT_TEXT                                                                   \
  "format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_RGB || format == "         \
  "irawimage::FORMAT_BGR || format == irawimage::FORMAT_YUV_NV21 || format == "               \
  "irawimage::FORMAT_YUV_NV12"

// A range check only: any value from 0 through 4 passes.
bool isKnownFormat(int format) { return format >= 0 && format <= 4; }
bool isNv(int format) {
  return format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12;
}

// Rows of an NV buffer of `height` image rows (luma, then half as many
// chroma rows), computed in 64 bits: a height whose buffer has more rows
// than an int counts is refused.
int nvBufferRows(int height, const std::string& caller_name) {
  // The multiplication is done in 64 bits so it cannot overflow int. Height 480 gives 720 buffer
  // rows; height 1,500,000,000 gives 2,250,000,000, which exceeds INT_MAX and is refused.
  const std::int64_t rows = static_cast<std::int64_t>(height) * 3 / 2;
  IMAGET_MAKER_CHECK(rows <= INT_MAX, "height * 3 / 2 <= INT_MAX", 0x4f3a8d62, caller_name,
                     ": image height too large for YUV_NV21 and YUV_NV12");
  return static_cast<int>(rows);
}

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// The addresses of ImagePtr objects that may be handed out as internal data pointers;
// makeImageFromRawImage reads this set only under registryMutex.
std::unordered_set<const ImagePtr*>& registry() {
  static std::unordered_set<const ImagePtr*> r;
  return r;
}

}  // namespace

// Every form starts unset; the makers and getters publish them.
ImageT::ImageT(int rows_, int cols_, bool colored_, bool temporary_, int original_format_,
               bool original_only_)
    : rows(rows_),
      cols(cols_),
      colored(colored_),
      temporary(temporary_),
      original_format(original_format_),
      original_only(original_only_) {}

ImageT::~ImageT() {
  persistent_copy.m.reset();
  gray_data.m.release();
  rgb_data.m.release();
  bgr_data.m.release();
  yuvnv21or12_data.m.release();
}

bool ImageT::is_original_yuv_nv() const { return isNv(original_format); }

std::shared_ptr<ImageT> ImageT::persistentCopy() const {
  return persistent_copy.isSet() ? persistent_copy.m : nullptr;
}

cv::Mat ImageT::getGray() {
  // A gray image has only its gray form, so it must have been published by a maker.
  if (!colored) {
    NYX_ASSERT(gray_data.set, 0x4c204a07);
    return gray_data.m;
  }
  if (gray_data.isSet()) return gray_data.m;
  // Once a persistent copy exists, the form is derived and cached on the owned copy instead of on
  // this image.
  if (auto copy = persistentCopy()) return copy->getGray();
  std::lock_guard<std::mutex> lock(gray_data.mutex);
  // Rechecked under the lock: another thread may have published the form while this one waited.
  if (gray_data.isSet()) return gray_data.m;
  cv::Mat gray;
  if (yuvnv21or12_data.isSet()) {
    NYX_ASSERT(original_format == irawimage::FORMAT_YUV_NV12 || original_format == irawimage::FORMAT_YUV_NV21,
               0xbb955fe3);
    // The luma plane is the first rows rows of the NV buffer, a view with no copy. A temporary
    // image clones it, so the cached gray owns its pixels and can be shared into a persistent copy
    // by cloneImage.
    gray = yuvnv21or12_data.m.rowRange(0, rows);
    if (temporary) gray = gray.clone();
  } else if (rgb_data.isSet()) {
    NYX_ASSERT(original_format == irawimage::FORMAT_RGB, 0xd2f7dd5a);
    cv::cvtColor(rgb_data.m, gray, cv::COLOR_RGB2GRAY);
  } else {
    NYX_ASSERT_T(bgr_data.isSet(), "false", 0xb86b4415);
    NYX_ASSERT(original_format == irawimage::FORMAT_BGR, 0xbc81c68f);
    cv::cvtColor(bgr_data.m, gray, cv::COLOR_BGR2GRAY);
  }
  // Published only after the conversion is done, while the lock is still held.
  gray_data.publish(gray);
  return gray;
}

cv::Mat ImageT::getBgr() {
  // A gray image returns its single-channel data here, not three channels; getBgrFromAny expands
  // it.
  if (!colored) {
    NYX_ASSERT(gray_data.set, 0x3eb39482);
    return gray_data.m;
  }
  if (bgr_data.isSet()) return bgr_data.m;
  if (auto copy = persistentCopy()) return copy->getBgr();
  std::lock_guard<std::mutex> lock(bgr_data.mutex);
  if (bgr_data.isSet()) return bgr_data.m;
  cv::Mat bgr;
  if (rgb_data.isSet()) {
    NYX_ASSERT(original_format == irawimage::FORMAT_RGB, 0xa497aa53);
    cv::cvtColor(rgb_data.m, bgr, cv::COLOR_RGB2BGR);
  } else {
    NYX_ASSERT_T(yuvnv21or12_data.isSet(), "false", 0xa95c1bea);
    NYX_ASSERT(original_format == irawimage::FORMAT_YUV_NV12 || original_format == irawimage::FORMAT_YUV_NV21,
               0xf0164f22);
    // The first argument selects NV12 against NV21 channel order. The whole rows x cols rectangle
    // is converted at full size into bgr.
    zorb::lumivex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(
        original_format == irawimage::FORMAT_YUV_NV12, zorb::lumivex::yuv_nv21_2_bgr::CONVERSION_SIMD,
        yuvnv21or12_data.m.data, rows, cols, cv::Rect(0, 0, cols, rows), rows, cols, bgr, false);
  }
  bgr_data.publish(bgr);
  return bgr;
}

cv::Mat ImageT::getBgrFromAny() {
  const cv::Mat bgr = getBgr();
  if (bgr.channels() != 1) return bgr;
  // The three-channel expansion is not cached; each call converts again.
  cv::Mat expanded;
  cv::cvtColor(bgr, expanded, cv::COLOR_GRAY2BGR);
  return expanded;
}

cv::Mat ImageT::getColorOrGray() {
  // An image that was RGB from the start returns its original buffer without conversion; otherwise
  // the BGR form, or the gray form for a gray image.
  if (original_format == irawimage::FORMAT_RGB && rgb_data.isSet()) return rgb_data.m;
  return getBgr();
}

cv::Mat ImageT::getRgb() {
  if (rgb_data.isSet()) return rgb_data.m;
  // Unlike gray and BGR, a derived RGB form is not cached: each call converts the BGR form again.
  if (colored) {
    cv::Mat rgb;
    cv::cvtColor(getBgr(), rgb, cv::COLOR_BGR2RGB);
    return rgb;
  }
  NYX_ASSERT(gray_data.set, 0x3eb39482);
  return gray_data.m;
}

cv::Mat ImageT::getOriginal() {
  // formDataMember asserts on an unknown format, so original_format must be one of the five.
  const FormMember data = formDataMember(original_format);
  NYX_ASSERT((this->*data).set, 0xb13fe69f);
  return (this->*data).m;
}

cv::Mat ImageT::getAnyForm(int& format) {
  // Forms are tried in a fixed order: gray, NV luma, BGR, RGB. With original_only set, only the
  // original form qualifies. format gets 0 for the single-channel results, 2 with BGR and 1 with
  // RGB.
  if (gray_data.isSet() && (original_format == irawimage::FORMAT_GRAY || !original_only)) {
    format = 0;
    return gray_data.m;
  }
  if (yuvnv21or12_data.isSet() && (is_original_yuv_nv() || !original_only)) {
    format = 0;
    // Only the luma rows are returned, so the caller gets a gray-shaped matrix even from an NV
    // buffer.
    return yuvnv21or12_data.m.rowRange(0, rows);
  }
  if (bgr_data.isSet() && (original_format == irawimage::FORMAT_BGR || !original_only)) {
    format = 2;
    return bgr_data.m;
  }
  if (rgb_data.isSet() && (original_format == irawimage::FORMAT_RGB || !original_only)) {
    format = 1;
    return rgb_data.m;
  }
  NYX_ASSERT(false, 0x9342886f);
  return cv::Mat();
}

FormMember formDataMember(int format) {
  // Returns a pointer to member, so callers reach the same slot on any ImageT. NV21 and NV12 share
  // one slot.
  switch (format) {
    case irawimage::FORMAT_GRAY:
      return &ImageT::gray_data;
    case irawimage::FORMAT_RGB:
      return &ImageT::rgb_data;
    case irawimage::FORMAT_BGR:
      return &ImageT::bgr_data;
    case irawimage::FORMAT_YUV_NV21:
    case irawimage::FORMAT_YUV_NV12:
      return &ImageT::yuvnv21or12_data;
    default:
      NYX_ASSERT(false, 0x15281740);
      return nullptr;
  }
}

void registerInternalImageReference(const ImagePtr* reference) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().insert(reference);
}

void unregisterInternalImageReference(const ImagePtr* reference) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(reference);
}

ImagePtr makeImageFromRawImage(const void* image_data, int width, int height, int format_with_flag,
                               bool original_only, const std::string& caller_name) {
  // The flag bit travels inside the format argument and is removed before the format is checked.
  const bool internal = (format_with_flag & INTERNAL_IMAGE_FLAG) != 0;
  const int format = format_with_flag & ~INTERNAL_IMAGE_FLAG;
  IMAGET_MAKER_CHECK(isKnownFormat(format), IMAGET_FORMAT_TEXT, 0x8ff747aa, caller_name,
                     ": got wrong format from given IRawImage");
  IMAGET_MAKER_CHECK(width > 0 && height > 0, "width > 0 && height > 0", 0xaaa08ac2, caller_name,
                     ": got wrong image size");
  IMAGET_MAKER_CHECK(image_data, "image_data", 0xdacf2a5b, caller_name,
                     ": got NULL data pointer from given IRawImage");
  if (internal) {
    // For an internal image the data pointer is the address of an ImagePtr, accepted only while it
    // is in the registry.
    const auto* reference = static_cast<const ImagePtr*>(image_data);
    ImagePtr image;
    {
      std::lock_guard<std::mutex> lock(registryMutex());
      IMAGET_MAKER_CHECK(registry().count(reference) != 0, "internal image buffer", 0x6e1d4b27, caller_name,
                         ": data pointer is not a live internal image buffer");
      // The shared pointer is copied while the lock is held, so it cannot be unregistered in the
      // middle of the copy.
      image = *reference;
    }
    // The registered image must match the declared width, height and format exactly.
    NYX_ASSERT_ANON(image && image->cols == width, 0x05193e50);
    NYX_ASSERT_ANON(image->rows == height, 0xa2d64183);
    NYX_ASSERT_ANON(image->original_format == format, 0xbd0d080b);
    return image;
  }
  void* data = const_cast<void*>(image_data);
  // The application's memory is wrapped without copying; temporary = true, so cloneImage makes an
  // owned copy when one is needed.
  auto image = std::make_shared<ImageT>(height, width, format != irawimage::FORMAT_GRAY, true, format,
                                        original_only);
  switch (format) {
    case irawimage::FORMAT_GRAY:
      image->gray_data.publish(cv::Mat(height, width, CV_8UC1, data));
      break;
    case irawimage::FORMAT_RGB:
      image->rgb_data.publish(cv::Mat(height, width, CV_8UC3, data));
      break;
    case irawimage::FORMAT_BGR:
      image->bgr_data.publish(cv::Mat(height, width, CV_8UC3, data));
      break;
    default:
      // The chroma plane is subsampled 2 x 2, so both dimensions must be even.
      IMAGET_MAKER_CHECK(height % 2 == 0, "height % 2 == 0", 0xb9b5feb2, caller_name,
                         ": only even size supported for YUV_NV21 and YUV_NV12");
      IMAGET_MAKER_CHECK(width % 2 == 0, "width % 2 == 0", 0xce4a4379, caller_name,
                         ": only even size supported for YUV_NV21 and YUV_NV12");
      // Example: 640 x 480 NV21 becomes a 720 x 640 single-channel matrix over the caller's
      // buffer.
      image->yuvnv21or12_data.publish(cv::Mat(nvBufferRows(height, caller_name), width, CV_8UC1, data));
      break;
  }
  return image;
}

// Allocates a buffer owned by the image; temporary is false, so cloneImage returns the same image,
// and original_only is always true here.
ImagePtr makeImageFromRawImageBuffer(int width, int height, int format, const std::string& caller_name) {
  IMAGET_MAKER_CHECK(isKnownFormat(format), IMAGET_FORMAT_TEXT, 0x7714b0a5, caller_name,
                     ": got wrong image format");
  IMAGET_MAKER_CHECK(width > 0 && height > 0, "width > 0 && height > 0", 0xcf4e4e85, caller_name,
                     ": got wrong image size");
  auto image = std::make_shared<ImageT>(height, width, format != irawimage::FORMAT_GRAY, false, format, true);
  switch (format) {
    case irawimage::FORMAT_GRAY:
      image->gray_data.publish(cv::Mat(height, width, CV_8UC1));
      break;
    case irawimage::FORMAT_RGB:
      image->rgb_data.publish(cv::Mat(height, width, CV_8UC3));
      break;
    case irawimage::FORMAT_BGR:
      image->bgr_data.publish(cv::Mat(height, width, CV_8UC3));
      break;
    default:
      IMAGET_MAKER_CHECK(height % 2 == 0, "height % 2 == 0", 0x91b5b78f, caller_name,
                         ": only even size supported for YUV_NV21 and YUV_NV12");
      IMAGET_MAKER_CHECK(width % 2 == 0, "width % 2 == 0", 0xf3567575, caller_name,
                         ": only even size supported for YUV_NV21 and YUV_NV12");
      // Same shape as the wrapped NV case, but with pixels this image allocates itself.
      image->yuvnv21or12_data.publish(cv::Mat(nvBufferRows(height, caller_name), width, CV_8UC1));
      break;
  }
  return image;
}

ImagePtr decodeImage(const unsigned char* data, int data_size, bool original_only,
                     const std::string& caller_name) {
  IMAGET_MAKER_CHECK(data != nullptr, "data != __null", 0xe4f58948, caller_name, ": got NULL data pointer");
  IMAGET_MAKER_CHECK(data_size > 0, "data_size > 0", 0xf5734ba8, caller_name, ": got wrong data size");
  // The bytes go through checkEncodedImage before any decoding.
  nyx::utils::checkEncodedImage(data, static_cast<std::size_t>(data_size));
  const cv::Mat encoded(1, data_size, CV_8UC1, const_cast<unsigned char*>(data));
  // The library turns the image by its EXIF orientation itself, once.
  cv::Mat cv_image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);

  nyx::utils::exif::ExifInfo exif;
  // The result of parseFromJpeg is ignored: for non-JPEG or broken EXIF data, orientation keeps
  // what was filled before the fault, and after clear an unfilled orientation leaves the image as
  // decoded.
  exif.clear();
  exif.parseFromJpeg(data, static_cast<std::uint32_t>(data_size));
  if (!cv_image.empty()) {
    // The EXIF orientations: 2 mirrors left-right, 3 turns 180 degrees, 4 mirrors top-bottom, 5
    // transposes, 6 turns 90 degrees clockwise (transpose, then mirror), 7 transposes across the
    // other diagonal, 8 turns 90 degrees counter-clockwise. 0, 1 and other values leave the image
    // as decoded.
    switch (exif.orientation) {
      case 2: cv::flip(cv_image, cv_image, 1); break;
      case 3: cv::flip(cv_image, cv_image, -1); break;
      case 4: cv::flip(cv_image, cv_image, 0); break;
      case 5: cv::transpose(cv_image, cv_image); break;
      case 6: cv::transpose(cv_image, cv_image); cv::flip(cv_image, cv_image, 1); break;
      case 7: cv::transpose(cv_image, cv_image); cv::flip(cv_image, cv_image, -1); break;
      case 8: cv::transpose(cv_image, cv_image); cv::flip(cv_image, cv_image, 0); break;
      default: break;
    }
  }
  // The empty check comes after the orientation step, which is skipped for an empty result.
  IMAGET_MAKER_CHECK(!cv_image.empty(), "!cv_image.empty()", 0x9fc40b20, caller_name, ": image decode failed");
  IMAGET_MAKER_CHECK(
      cv_image.type() == CV_8UC1 || cv_image.type() == CV_8UC3 || cv_image.type() == CV_8UC4,
      "cv_image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || cv_image.type() == (((0) & ((1 << 3) "
      "- 1)) + (((3)-1) << 3)) || cv_image.type() == (((0) & ((1 << 3) - 1)) + (((4)-1) << 3))",
      0x366282b6, caller_name, ": image can be only 8-bit with 1, 3, or 4 channels");
  // Four-channel images are accepted only when every pixel is fully opaque; the first pixel with
  // another alpha value aborts the decode.
  if (cv_image.channels() == 4) {
    cv::Mat bgr(cv_image.rows, cv_image.cols, CV_8UC3);
    for (int r = 0; r < cv_image.rows; ++r) {
      const unsigned char* src = cv_image.ptr<unsigned char>(r);
      unsigned char* dst = bgr.ptr<unsigned char>(r);
      for (int c = 0; c < cv_image.cols; ++c) {
        const unsigned char alpha = src[4 * c + 3];
        IMAGET_MAKER_CHECK(alpha == 255, "alpha == 255", 0xf61fbb42, caller_name,
                           ": image has non-trivial alpha channel");
        dst[3 * c] = src[4 * c];
        dst[3 * c + 1] = src[4 * c + 1];
        dst[3 * c + 2] = src[4 * c + 2];
      }
    }
    cv_image = bgr;
  }
  // makeImageFromMat requires continuous data.
  if (!cv_image.isContinuous()) cv_image = cv_image.clone();
  // temporary is false because the decoded buffer is owned by the image.
  return makeImageFromMat(cv_image, false, original_only);
}

// The matrix header is shared, not copied. The caller chooses temporary, so wrapped external
// memory must be passed with temporary = true.
ImagePtr makeImageFromMat(const cv::Mat& bgr_or_gray_image, bool temporary, bool original_only) {
  NYX_ASSERT(!bgr_or_gray_image.empty(), 0xd692cf78);
  NYX_ASSERT(bgr_or_gray_image.type() == CV_8UC3 || bgr_or_gray_image.type() == CV_8UC1, 0x50c24c31);
  NYX_ASSERT(bgr_or_gray_image.isContinuous(), 0x87d0d983);
  const bool colored = bgr_or_gray_image.channels() == 3;
  auto image = std::make_shared<ImageT>(bgr_or_gray_image.rows, bgr_or_gray_image.cols, colored, temporary,
                                        colored ? irawimage::FORMAT_BGR : irawimage::FORMAT_GRAY,
                                        original_only);
  // Only the BGR or gray slot is filled; the original format is set to match.
  if (colored)
    image->bgr_data.publish(bgr_or_gray_image);
  else
    image->gray_data.publish(bgr_or_gray_image);
  return image;
}

ImagePtr cloneImage(const ImagePtr& src) {
  NYX_ASSERT(src, 0xca9d6224);
  // An image that does not wrap application memory is its own persistent copy.
  if (!src->temporary) return src;
  if (src->persistent_copy.isSet()) return src->persistent_copy.m;
  std::lock_guard<std::mutex> lock(src->persistent_copy.mutex);
  // The cached copy is created once per image: threads that lose the race get the copy the first
  // thread made.
  if (src->persistent_copy.isSet()) return src->persistent_copy.m;
  auto copy = std::make_shared<ImageT>(src->rows, src->cols, src->colored, false, src->original_format,
                                       src->original_only);
  const FormMember data = formDataMember(src->original_format);
  NYX_ASSERT(data, 0xc977c8d1);
  // Derived forms own their buffers and are shared; the original form refers
  // to the application's memory and is copied.
  for (FormMember form : {&ImageT::gray_data, &ImageT::bgr_data, &ImageT::rgb_data, &ImageT::yuvnv21or12_data}) {
    if (form != data && ((*src).*form).isSet()) ((*copy).*form).publish(((*src).*form).m);
  }
  const auto& src_original_data = (*src).*data;
  NYX_ASSERT(src_original_data.set, 0x825b4129);
  cv::Mat owned;
  // copyTo allocates owned pixels, so the copy no longer depends on the application's buffer.
  src_original_data.m.copyTo(owned);
  ((*copy).*data).publish(owned);
  // From now on, the getters on src defer to this copy.
  src->persistent_copy.publish(copy);
  return copy;
}

}  // namespace imaget
