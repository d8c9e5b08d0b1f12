// Face cuts written to the caller (from the sample image or from the
// application's original frame), the reduction of a sample to its preferred
// size, and the stored copy of the original frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "sample/downscale_params.hpp"
#include "sample/raw_sample.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::fitter::NyxKeyPoints;

using namespace raw_sample_wrap;

// Warp settings of every face cut: bilinear, inverse map, black border.
constexpr int kCutWarpFlags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;

// The largest face cut of an image: 16 times the image's area (at least
// 256 x 256 pixels) and 32768 pixels on a side. A face cut never needs more;
// a larger one comes from damaged geometry and is refused before the warp
// allocates it.
bool cutFits(std::int32_t width, std::int32_t height, const imaget::ImagePtr& source) {
  // The side limit is 1 << 15, which is 32768 pixels; the area limit never drops below 256 x 256,
  // so that even a tiny source image can have a normal-sized cut.
  constexpr std::int64_t kLargestSide = 1 << 15, kSmallestLimit = 256 * 256;
  // The area is computed in int64 so that 16 * cols * rows cannot overflow. For a 640 x 480 image
  // the limit is 16 * 307200 = 4915200 pixels; for a 10 x 10 image the floor of 65536 applies.
  const std::int64_t limit = std::max(16 * std::int64_t{source->cols} * source->rows, kSmallestLimit);
  // The product is also taken in int64: two sides of 32768 would overflow an int32 multiply.
  return width <= kLargestSide && height <= kLargestSide && std::int64_t{width} * height <= limit;
}

// Streams the refused size and the source size into an assert's detail message. Its arguments are
// evaluated again each time they appear.
#define CUT_SIZE_DETAILS(width, height, source)                                                          \
  "RawSample::cutFaceImage: a face cut of " << (width) << " x " << (height)                              \
                                            << " pixels is too large for an image of " << (source)->cols \
                                            << " x " << (source)->rows << " pixels"

// The image's BGR form is used when it is colored, its gray form otherwise. The clone gives the
// caller its own pixels, so later in-place cvtColor calls never touch the warped image's stored
// forms.
cv::Mat savedForm(const imaget::ImagePtr& image) {
  const cv::Mat form = image->colored ? image->getBgr() : image->getGray();
  return form.clone();
}

}  // namespace

// Cuts from the sample's own image. *width and *height receive the cut's size, and output receives
// either an encoded file (color_model -1) or raw pixel rows: gray (0), RGB (1) or BGR as stored
// (2).
void RawSample::cutFaceImage(stl_wraps::WrapOStream& output, std::int32_t* width, std::int32_t* height,
                             std::int32_t format, std::int32_t color_model, std::int32_t cut_type,
                             apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapCutFaceImage, [&] {
    NYX_ASSERT(_image, 0xd644b16a);
    // The cut's transform and size are in pixels of the sample image, not of the original frame.
    const FaceCut cut = computeFaceCut(cut_type);
    NYX_ASSERT_ANON_D(cutFits(cut.width, cut.height, _image), 0x0c7a4e93,
                      CUT_SIZE_DETAILS(cut.width, cut.height, _image));
    // With WARP_INVERSE_MAP the transform maps each destination pixel to its source position;
    // pixels that fall outside the source become 0.
    const imaget::ImagePtr warped =
        imaget::warpAffineImage(false, _image, cut.transform, cv::Size(cut.width, cut.height), false,
                                kCutWarpFlags, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat image_to_save = savedForm(warped);
    NYX_ASSERT(!image_to_save.empty(), 0x708e13ee);
    NYX_ASSERT(image_to_save.type() == CV_8UC1 || image_to_save.type() == CV_8UC3, 0xed034928);
    *width = image_to_save.cols;
    *height = image_to_save.rows;
    if (color_model == -1) {
      std::vector<unsigned char> bytes;
      encodeImage(image_to_save, format, bytes);
      output.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
    }
    // Gray output converts a three-channel cut and leaves a one-channel cut as it is.
    if (color_model == 0) {
      if (image_to_save.channels() == 3) cv::cvtColor(image_to_save, image_to_save, cv::COLOR_BGR2GRAY);
    } else {
      // The RGB and BGR raw outputs need a color cut; a gray sample fails here.
      NYX_ASSERT(image_to_save.type() == CV_8UC3, 0x89a01794);
      if (color_model == 1) {
        cv::cvtColor(image_to_save, image_to_save, cv::COLOR_BGR2RGB);
      } else if (color_model != 2) {
        NYX_ASSERT_D(false, 0x95857e9a, "YUV color_model not supported yet" << " ");
      }
    }
    // Writes the pixel bytes without a header: total() * elemSize() bytes, e.g. 200 x 200 x 3 =
    // 120000 for a BGR cut.
    output.write(reinterpret_cast<const char*>(image_to_save.data),
                 image_to_save.total() * image_to_save.elemSize());
  });
}

// Cuts the same face region from a frame the caller passes, at the frame's resolution rather than
// the sample's. The result is always an encoded file.
void RawSample::cutFaceImage(const void* data, std::int32_t width, std::int32_t height, std::int32_t pixel_format,
                             bool with_crop, std::int32_t offset_x, std::int32_t offset_y,
                             std::int32_t data_width, std::int32_t data_height, stl_wraps::WrapOStream& output,
                             std::int32_t format, std::int32_t cut_type, apiException** out_exception) const {
  wrapApiCall<void>(out_exception, kWrapCutFaceImageOriginal, [&] {
    const imaget::ImagePtr frame =
        imaget::makeImageFromRawData(data, width, height, pixel_format, with_crop, offset_x, offset_y, data_width,
                                     data_height, true, "RawSample::cutFaceImage");
    FaceCut cut = computeFaceCut(cut_type);
    // Converts a cut side from sample pixels to frame pixels by dividing by _image_scale,
    // truncating, and rounding odd results up to even. With scale 2.0 and side 103: 51.5 becomes
    // 51, then 52.
    auto frameSide = [&](std::int32_t side) {
      const double v = std::trunc(side / _image_scale);
      // v == v rejects NaN, and the upper bound keeps the int cast defined and the evened side
      // within int range.
      NYX_ASSERT_T(v == v && v >= 0 && v < (1 << 30), "cut size in frame pixels within range", 0x3c0f1a52);
      const int s = static_cast<int>(v);
      return s + s % 2;
    };
    const int frame_width = frameSide(cut.width);
    const int frame_height = frameSide(cut.height);
    NYX_ASSERT_ANON_D(cutFits(frame_width, frame_height, frame), 0xe1b58f26,
                      CUT_SIZE_DETAILS(frame_width, frame_height, frame));
    // A frame point is a sample point / _image_scale + _image_offset. Because both ends of the
    // inverse map scale by the same factor, only the translation column changes. Example:
    // translation 40, scale 0.5, offset 100 gives 180.
    cut.transform(0, 2) = static_cast<float>(cut.transform(0, 2) / _image_scale + _image_offset.x);
    cut.transform(1, 2) = static_cast<float>(cut.transform(1, 2) / _image_scale + _image_offset.y);
    const imaget::ImagePtr warped =
        imaget::warpAffineImage(false, frame, cut.transform, cv::Size(frame_width, frame_height), false,
                                kCutWarpFlags, cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Mat image_to_save = savedForm(warped);
    NYX_ASSERT(!image_to_save.empty(), 0x50794254);
    NYX_ASSERT(image_to_save.type() == CV_8UC1 || image_to_save.type() == CV_8UC3, 0xa64f5e16);
    std::vector<unsigned char> bytes;
    encodeImage(image_to_save, format, bytes);
    output.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
}

// Returns a copy whose image is cropped and scaled to the size DownscaleParams prefers, with all
// geometry mapped into the new image. The copy never keeps the original frame.
RawSample RawSample::downscaleToPreferredSize() const {
  NYX_ASSERT(_image, 0xda1941b6);
  RawSample result(*this);
  result._original_image.reset();
  // A sample that is already scaled down or offset is returned unchanged apart from the dropped
  // original. The asserts below require every other sample to be exactly unscaled and unshifted,
  // so a scale above 1 or a negative offset fails.
  if (_image_scale < 1 || _image_offset.x > 0 || _image_offset.y > 0) return result;
  NYX_ASSERT(_image_scale == 1, 0xbe001f7a);
  NYX_ASSERT(_image_offset.x == 0, 0xffdb492e);
  NYX_ASSERT(_image_offset.y == 0, 0x3aa0fe5c);

  // The last argument is true for profile samples.
  const DownscaleParams downscale_params(_image, _keypoints, _iris_keypoints, _rrect,
                                         _type != SAMPLE_TYPE_FRONTAL);
  NYX_ASSERT_D(!downscale_params.fail_low_size, 0xf62d47e4,
               "RawSample::downscaleToPreferredSize error: the resulting image is too small" << " ");
  const cv::Rect crop = downscale_params.crop;
  const double scale = downscale_params.scale;

  result._image = imaget::cropAndScaleImage(_image, crop, static_cast<float>(scale));
  // Offset and scale record the mapping back to the frame, frame = sample / scale + offset, which
  // cutFaceImage and save rely on.
  result._image_offset = cv::Point(crop.x, crop.y);
  result._image_scale = scale;
  result._downscaled = true;
  result._source_width = static_cast<std::uint64_t>(_image->cols);
  result._source_height = static_cast<std::uint64_t>(_image->rows);

  // Applies the inverse of that mapping to every point. Example: x 500, crop.x 300, scale 0.5
  // gives 100. The z values are left unchanged.
  auto moveSet = [&](const NyxKeyPoints& from, NyxKeyPoints& to) {
    std::vector<NyxKeyPoints::Point> points = from.getPoints();
    for (NyxKeyPoints::Point& p : points) {
      p.x = (p.x - crop.x) * scale;
      p.y = (p.y - crop.y) * scale;
    }
    to.setPoints(points);
    to.check();
  };
  moveSet(_keypoints, result._keypoints);
  moveSet(_iris_keypoints, result._iris_keypoints);

  // The rectangle's centre moves the same way as the points and its size is scaled; the angle is
  // kept from the copy.
  result._rrect.center.x = static_cast<float>(static_cast<double>(_rrect.center.x - static_cast<float>(crop.x)) * scale);
  result._rrect.center.y = static_cast<float>(static_cast<double>(_rrect.center.y - static_cast<float>(crop.y)) * scale);
  result._rrect.size.width = static_cast<float>(static_cast<double>(_rrect.size.width) * scale);
  result._rrect.size.height = static_cast<float>(static_cast<double>(_rrect.size.height) * scale);
  return result;
}

RawSampleImpl* RawSample::downscaleToPreferredSize(apiException** out_exception) const {
  // Runs the downscale inside wrapApiCall and returns the result as a heap-allocated RawSample.
  return wrapApiCall<RawSampleImpl*>(out_exception, kWrapDownscaleToPreferredSize,
                                     [&]() -> RawSampleImpl* { return new RawSample(downscaleToPreferredSize()); });
}

// Stores a clone of the frame rather than sharing the caller's image.
void RawSample::setOriginalImage(const imaget::ImagePtr& frame) { _original_image = imaget::cloneImage(frame); }

}  // namespace lumivex
}  // namespace zorb
