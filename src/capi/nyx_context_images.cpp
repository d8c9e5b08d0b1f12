// Image request Contexts from encoded images and raw camera frames: an
// `image` NDARRAY blob of 8-bit three-channel pixels the Context owns, and an
// empty `objects` entry for the blocks' results.
#include <climits>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capi/nyx_handles.hpp"
#include "capi/nyx_wrap.hpp"
#include "data/image_blob.hpp"
#include "lumivex/nyx_context.h"
#include "utils/encoded_image_size.hpp"
#include "utils/error.hpp"
#include "utils/exif_info.hpp"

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
  return nyx::capi::handOver(ctx.release());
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

// The picture upright by its EXIF orientation tag.
cv::Mat orient(const cv::Mat& image, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(image, out, 1); return out;
    case 3: cv::flip(image, out, -1); return out;
    case 4: cv::flip(image, out, 0); return out;
    case 5: cv::transpose(image, out); return out;
    case 6: cv::transpose(image, out); cv::flip(out, out, 1); return out;
    case 7: cv::transpose(image, out); cv::flip(out, out, -1); return out;
    case 8: cv::transpose(image, out); cv::flip(out, out, 0); return out;
    default: return image;
  }
}

}  // namespace

extern "C" {

HContext NYXContext_createFromEncodedImage(const void* data, int32_t size, ErrorHandler** eh) {
  return nyxWrap<HContext>(eh, kCreateFromEncodedImage, [&] {
    // No bytes (a null pointer or a count below 1) is an empty buffer, which
    // the decoder refuses.
    cv::Mat encoded;
    if (data != nullptr && size > 0) {
      nyx::utils::checkEncodedImage(static_cast<const unsigned char*>(data), static_cast<std::size_t>(size));
      encoded = cv::Mat(1, size, CV_8UC1, const_cast<void*>(data));
    }
    // Always 8-bit blue, green, red: grey images get three equal channels,
    // alpha is dropped and deeper samples are scaled down. The orientation
    // is applied below, once.
    const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    nyx::utils::exif::ExifInfo exif;
    exif.clear();
    if (!decoded.empty())
      exif.parseFromJpeg(static_cast<const unsigned char*>(data), static_cast<std::uint32_t>(size));
    // An image that did not decode has no three channels: the conversion
    // refuses it.
    cv::Mat rgb;
    cv::cvtColor(decoded, rgb, cv::COLOR_BGR2RGB);
    return makeImageRequest(orient(rgb, exif.orientation));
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
    NYX_ASSERT_D(width > 0 && height > 0 && width <= INT_MAX / 4 && height <= INT_MAX / 2, 0x2c91d6a4,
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
        // The luma plane of `height` rows, then height / 2 rows of chroma
        // pairs; the bound on height above keeps the row count an int.
        const int rows = height + height / 2;
        cv::cvtColor(cv::Mat(rows, width, CV_8UC1, bytes), pixels,
                     format == 4 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
        if (format == 5) cv::cvtColor(pixels, pixels, cv::COLOR_BGR2RGB);
        break;
      }
    }
    return makeImageRequest(turn(pixels, baseAngle));
  });
}

}  // extern "C"
