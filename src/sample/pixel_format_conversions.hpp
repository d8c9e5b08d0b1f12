#pragma once
// Pixel-format helpers of the object interface that need no service: NV21
// assembly from a YUV_420_888 camera frame, and NV21/NV12 or BGRA pixels to
// displayable 4- or 3-byte pixels. Result buffers belong to the caller and
// must hold the whole result.

#include <cstdint>

#include "sample/raw_image_args.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

// Gathers `height` luma rows of `width` bytes, `row_stride` apart, into `dst`
// packed, then the chroma bytes as they lie, pair by pair, below the limit
// resultSize - (row_stride - width). resultSize must be 2 x width x height - 2
// (0xe4f58940); width and height must be above 0 (0x2f6c1a90, 0x2f6c1a91) and
// row_stride at least width (0x2f6c1a92). Errors are raised before anything
// is written.
void convertYUV420_888ToNV21(const std::uint8_t* src, std::int32_t width, std::int32_t height,
                             std::int32_t row_stride, std::uint8_t* dst, std::uint64_t resultSize);

// The three conversions run the wrapping procedure with wrap code 0x217d2c6d.
// rotation: 1 a quarter turn clockwise, 2 counter-clockwise, 3 a half turn,
// any other value none.

// NV21/NV12 to B, G, R, 255 pixels, halved in both sizes when `downscale`.
void convertYUV2ARGB(const RawImageArgs& image, bool downscale, void* result_buffer,
                     apiException** out_exception);
// NV21/NV12 to B, G, R pixels, then turned.
void convertYUV2RGB(const RawImageArgs& image, std::int32_t rotation, void* result_buffer,
                    apiException** out_exception);
// BGRA pixels (width x height, rows of width x 4 bytes) to R, G, B, then turned.
void convertBGRA88882RGB(const void* data, std::int32_t width, std::int32_t height, std::int32_t rotation,
                         void* result_buffer, apiException** out_exception);

}  // namespace lumivex
}  // namespace zorb
