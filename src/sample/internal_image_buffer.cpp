#include "sample/internal_image_buffer.hpp"

#include <limits>
#include <memory>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {
using namespace image_buffer_wrap;
}  // namespace

InternalImageBuffer::InternalImageBuffer(imaget::ImagePtr image_) : image(std::move(image_)) {
  imaget::registerInternalImageReference(&image);
}

InternalImageBuffer::~InternalImageBuffer() { imaget::unregisterInternalImageReference(&image); }

InternalImageBuffer* createInternalImageBuffer(std::int32_t width, std::int32_t height, std::int32_t format,
                                               std::int32_t* data_size, void** data, void** image_handle,
                                               apiException** out_exception) {
  return wrapApiCall<InternalImageBuffer*>(out_exception, kCreateInternalImageBuffer, [&] {
    NYX_ASSERT_ANON(data_size, 0x6ca2d04c);
    NYX_ASSERT_ANON(data, 0x51154944);
    NYX_ASSERT_ANON(image_handle, 0xbd0ecf91);
    imaget::ImagePtr image =
        imaget::makeImageFromRawImageBuffer(width, height, format, "LumivexService::createInternalImageBuffer");
    const cv::Mat pixels = image->getOriginal();
    const std::uint64_t bytes = static_cast<std::uint64_t>(pixels.rows) * static_cast<std::uint64_t>(pixels.cols) *
                                static_cast<std::uint64_t>(pixels.channels());
    NYX_ASSERT_D(bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), 0x2e81c6f4,
                 "LumivexService::createInternalImageBuffer: image of " << bytes << " bytes is too large");
    auto buffer = std::make_unique<InternalImageBuffer>(std::move(image));
    *data_size = static_cast<std::int32_t>(bytes);
    *data = pixels.data;
    *image_handle = &buffer->image;
    return buffer.release();
  });
}

}  // namespace lumivex
}  // namespace zorb
