#pragma once
// zorb::lumivex::InternalImageBuffer: an internal image whose pixel storage
// the application fills directly. The object holds one share of the image;
// the address of that share (its image handle field) is registered while the
// object lives, so a raw image carrying that address and the internal-image
// flag is read without a copy, and refused once the buffer is released.
// Images taken from the buffer keep the pixels alive after its release.

#include <cstdint>

#include "utils/api_object.hpp"
#include "utils/image_t.hpp"

namespace zorb {
namespace lumivex {

// Wrap code of the internal image buffer's creation.
namespace image_buffer_wrap {
constexpr std::uint32_t kCreateInternalImageBuffer = 0x8d8886aa;
}  // namespace image_buffer_wrap

class InternalImageBuffer : public apiObject {
 public:
  explicit InternalImageBuffer(imaget::ImagePtr image_);
  ~InternalImageBuffer() override;
  InternalImageBuffer(const InternalImageBuffer&) = delete;
  InternalImageBuffer& operator=(const InternalImageBuffer&) = delete;

  imaget::ImagePtr image;
};

// A buffer of width x height pixels in `format` (raw-image format numbers):
// checks data_size, data and image_handle for null in this order (0x6ca2d04c,
// 0x51154944, 0xbd0ecf91), makes the image, then stores the byte size of its
// pixel storage, the address of its first byte and the address of the
// buffer's image handle. Wrapping procedure with wrap code 0x8d8886aa; null on
// failure.
InternalImageBuffer* createInternalImageBuffer(std::int32_t width, std::int32_t height, std::int32_t format,
                                               std::int32_t* data_size, void** data, void** image_handle,
                                               apiException** out_exception);

}  // namespace lumivex
}  // namespace zorb
