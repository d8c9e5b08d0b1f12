// Image request Contexts from encoded images and raw camera frames: an
// `image` NDARRAY blob of 8-bit three-channel pixels the Context owns, and an
// empty `objects` entry for the blocks' results.
#include <climits>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capi/nyx_handles.hpp"
#include "capi/nyx_wrap.hpp"
#include "data/image_blob.hpp"
#include "lumivex/nyx_context.h"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "utils/yuv_nv21_2_bgr.hpp"

using nyx::capi::Context;
using nyx::capi::handleOf;
using nyx::capi::nyxWrap;

namespace {

constexpr std::uint32_t kCreateFromEncodedImage = 0x56234802;
constexpr std::uint32_t kCreateFromFrame = 0x56234803;

// The request Context holding a copy of the pixels.
HContext makeImageRequest(const cv::Mat& pixels) {
  auto ctx = std::make_unique<Context>();
  nyx::data::cvMatToBsm((*ctx)["image"], pixels, true);
  (*ctx)["objects"];
  return handleOf(ctx.release());
}

// Quarter turns of a frame: 1 clockwise, 2 counter-clockwise, 3 half turn.
cv::Mat turn(const cv::Mat& image, int baseAngle) {
  cv::Mat turned;
  switch (baseAngle) {
    case 1: {
      cv::Mat t;
      cv::transpose(image, t);
      cv::flip(t, turned, 1);
      return turned;
    }
    case 2: {
      cv::Mat t;
      cv::transpose(image, t);
      cv::flip(t, turned, 0);
      return turned;
    }
    case 3:
      cv::flip(image, turned, -1);
      return turned;
    default:
      return image;
  }
}

cv::Mat convertNv(const unsigned char* data, int width, int height, bool nv12) {
  cv::Mat bgr(height, width, CV_8UC3);
  zorb::lumivex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(
      nv12, zorb::lumivex::yuv_nv21_2_bgr::CONVERSION_SIMD, data, height, width,
      cv::Rect(0, 0, width, height), height, width, bgr, false);
  return bgr;
}

}  // namespace

extern "C" {

HContext NYXContext_createFromEncodedImage(const void* data, int32_t size, ErrorHandler** eh) {
  return nyxWrap<HContext>(eh, kCreateFromEncodedImage, [&] {
    // Decoded once and turned upright by the EXIF orientation.
    const imaget::ImagePtr image = imaget::decodeImage(static_cast<const unsigned char*>(data), size,
                                                       true, "Context::createFromEncodedImage");
    cv::Mat rgb;
    cv::cvtColor(image->getBgr(), rgb, cv::COLOR_BGR2RGB);
    return makeImageRequest(rgb);
  });
}

HContext NYXContext_createFromFrame(const void* data, int32_t width, int32_t height,
                                    int32_t format, int32_t baseAngle, ErrorHandler** eh) {
  return nyxWrap<HContext>(eh, kCreateFromFrame, [&] {
    NYX_ASSERT_D(data != nullptr, 0xe4f58949, "Context::createFromFrame: got NULL data pointer"
                                                  << " ");
    NYX_ASSERT_D(baseAngle >= 0 && baseAngle < 4, 0xf5734ba9,
                 "Context::createFromFrame: got wrong baseAngle = " << baseAngle << " ");
    if (format < 0 || format > 5) NYX_ASSERT_D(false, 0x0a7b21dc, "Wrong frame format" << " ");
    NYX_ASSERT_D(width > 0 && height > 0 && width <= INT_MAX / 4, 0x2c91d6a4,
                 "Context::createFromFrame: got wrong frame size " << width << "x" << height << " ");
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));  // read only
    cv::Mat pixels;
    switch (format) {
      case 0:
        cv::cvtColor(cv::Mat(height, width, CV_8UC3, bytes), pixels, cv::COLOR_BGR2RGB);
        break;
      case 1:
        pixels = cv::Mat(height, width, CV_8UC3, bytes);  // copied into the blob below
        break;
      case 2:
        cv::cvtColor(cv::Mat(height, width, CV_8UC4, bytes), pixels, cv::COLOR_BGRA2RGB);
        break;
      default: {
        NYX_ASSERT_D(width % 2 == 0 && height % 2 == 0, 0x6e3b8f15,
                     "Context::createFromFrame: a YUV 4:2:0 frame needs an even width and height, got "
                         << width << "x" << height << " ");
        pixels = convertNv(bytes, width, height, format == 4);
        if (format == 5) cv::cvtColor(pixels, pixels, cv::COLOR_BGR2RGB);
        break;
      }
    }
    return makeImageRequest(turn(pixels, baseAngle));
  });
}

}  // extern "C"
