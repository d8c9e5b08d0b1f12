#pragma once
// The raw image group of the exports as the library's RawImageArgs: the
// "_with_crop" forms pass their nine arguments (with_crop normalised to a
// boolean), the others the image alone, without crop and with -1 for the four
// crop values.

#include <cstdint>

#include "sample/raw_image_args.hpp"

namespace zorb {
namespace lumivex {

inline RawImageArgs rawImage(const void* data, std::int32_t image_width, std::int32_t image_height,
                             std::int32_t format, std::int32_t with_crop, std::int32_t offset_x,
                             std::int32_t offset_y, std::int32_t data_width, std::int32_t data_height) {
  return {data, image_width, image_height, format, with_crop != 0, offset_x, offset_y, data_width, data_height};
}

inline RawImageArgs rawImage(const void* data, std::int32_t image_width, std::int32_t image_height,
                             std::int32_t format) {
  return {data, image_width, image_height, format, false, -1, -1, -1, -1};
}

}  // namespace lumivex
}  // namespace zorb
