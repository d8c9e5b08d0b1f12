#include "utils/encoded_image_size.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/error.hpp"

namespace nyx {
namespace utils {

namespace {

std::uint32_t bigEndian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t littleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool jpegSize(const unsigned char* data, std::size_t size, std::uint64_t& width, std::uint64_t& height) {
  std::size_t at = 2;
  while (at + 4 <= size) {
    // The decoder skips stray bytes between segments: so does this walk.
    if (data[at] != 0xFF) {
      ++at;
      continue;
    }
    const unsigned char marker = data[at + 1];
    if (marker == 0xFF || marker == 0x00) {  // fill byte; a stuffed 0xFF the decoder skips as stray data
      ++at;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const std::size_t length = bigEndian(data + at + 2, 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > size) return false;
      height = bigEndian(data + at + 5, 2);
      width = bigEndian(data + at + 7, 2);
      return true;
    }
    if (length < 2) {
      // The decoder skips an application or comment segment whose length is
      // too short to cover itself, going on right after the length field;
      // any other such segment stops it.
      if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
        at += 4;
        continue;
      }
      return false;
    }
    at += 2 + length;
  }
  return false;
}

}  // namespace

bool encodedImageSize(const unsigned char* data, std::size_t size, std::uint64_t& width,
                      std::uint64_t& height) {
  if (data == nullptr) return false;
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 24 && std::memcmp(data, png, 8) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0) {
    width = bigEndian(data + 16, 4);
    height = bigEndian(data + 20, 4);
    return true;
  }
  if (size >= 4 && data[0] == 0xFF && data[1] == 0xD8) return jpegSize(data, size, width, height);
  if (size >= 26 && data[0] == 'B' && data[1] == 'M') {
    const std::int32_t w = static_cast<std::int32_t>(littleEndian32(data + 18));
    const std::int32_t h = static_cast<std::int32_t>(littleEndian32(data + 22));
    width = w < 0 ? 0u - static_cast<std::uint64_t>(static_cast<std::int64_t>(w)) : static_cast<std::uint64_t>(w);
    height = h < 0 ? 0u - static_cast<std::uint64_t>(static_cast<std::int64_t>(h)) : static_cast<std::uint64_t>(h);
    return true;
  }
  return false;
}

std::uint64_t maxImagePixels() {
  const char* text = std::getenv("LUMIVEX_MAX_IMAGE_PIXELS");
  if (text == nullptr || *text == '\0') return kDefaultMaxImagePixels;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || text[0] == '-') return kDefaultMaxImagePixels;
  return static_cast<std::uint64_t>(value);
}

bool isDicomFile(const unsigned char* data, std::size_t size) {
  return data != nullptr && size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0;
}

void checkEncodedImage(const unsigned char* data, std::size_t size) {
  if (isDicomFile(data, size)) throw NYX_ERROR("DICOM files are not decoded by this library", 0x4b7e2d1a);
  std::uint64_t width = 0, height = 0;
  if (!encodedImageSize(data, size, width, height)) return;
  const std::uint64_t limit = maxImagePixels();
  // width and height are below 2^32 each: the product cannot overflow.
  if (width * height > limit)
    throw NYX_ERROR("the image declares " << width << " x " << height << " pixels, more than the limit of " << limit
                                          << " (LUMIVEX_MAX_IMAGE_PIXELS)",
                    0x4b7e2d19);
}

}  // namespace utils
}  // namespace nyx
