// The EXIF reader over JPEG bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "utils/exif_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any std::exception from parsing counts as a refusal. The reader is cleared before parsing
  // starts.
  try {
    nyx::utils::exif::ExifInfo exif;
    exif.clear();
    exif.parseFromJpeg(data, static_cast<std::uint32_t>(size));
  } catch (const std::exception&) {
  }
  return 0;
}
