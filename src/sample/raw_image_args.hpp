#pragma once

#include <cstdint>

namespace zorb {
namespace lumivex {

// A raw image as the interface passes it: pixels at `data`, the
// image_width x image_height image, or with `with_crop` that window at
// (offset_x, offset_y) of a data_width x data_height buffer.
struct RawImageArgs {
  const void* data;
  std::int32_t image_width;
  std::int32_t image_height;
  std::int32_t format;
  bool with_crop;
  std::int32_t offset_x;
  std::int32_t offset_y;
  std::int32_t data_width;
  std::int32_t data_height;
};

}  // namespace lumivex
}  // namespace zorb
