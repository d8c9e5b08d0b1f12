#include "utils/encoded_image_size.hpp"

#include <algorithm>
#include <cctype>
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


std::uint32_t littleEndian16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

std::uint64_t tiffNumber(const unsigned char* p, int bytes, bool intel) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[intel ? bytes - 1 - i : i];
  return v;
}

// The first directory of a TIFF (classic or BigTIFF) file: ImageWidth (256)
// and ImageLength (257), stored as SHORT, LONG or (BigTIFF) LONG8 values.
// The decoder reads that directory only.
bool tiffSize(const unsigned char* data, std::size_t size, std::uint64_t& width, std::uint64_t& height) {
  if (size < 8) return false;
  const bool intel = data[0] == 'I';
  const bool big = tiffNumber(data + 2, 2, intel) == 43;
  const int offset_bytes = big ? 8 : 4;
  const int count_bytes = big ? 8 : 2;
  const std::size_t entry_bytes = big ? 20 : 12;
  if (big && (size < 16 || tiffNumber(data + 4, 2, intel) != 8)) return false;
  const std::uint64_t ifd = tiffNumber(data + (big ? 8 : 4), offset_bytes, intel);
  if (ifd > size || size - ifd < static_cast<std::uint64_t>(count_bytes)) return false;
  const std::uint64_t count = tiffNumber(data + ifd, count_bytes, intel);
  const std::uint64_t first = ifd + static_cast<std::uint64_t>(count_bytes);
  bool has_width = false, has_height = false;
  for (std::uint64_t i = 0; i < count && first + (i + 1) * entry_bytes <= size; ++i) {
    const unsigned char* entry = data + first + i * entry_bytes;
    const std::uint64_t tag = tiffNumber(entry, 2, intel);
    if (tag != 256 && tag != 257) continue;
    const std::uint64_t type = tiffNumber(entry + 2, 2, intel);
    const unsigned char* value = entry + (big ? 12 : 8);
    std::uint64_t v = 0;
    if (type == 3)
      v = tiffNumber(value, 2, intel);
    else if (type == 4)
      v = tiffNumber(value, 4, intel);
    else if (type == 16 && big)
      v = tiffNumber(value, 8, intel);
    else
      return false;
    if (tag == 256) {
      width = v;
      has_width = true;
    } else {
      height = v;
      has_height = true;
    }
  }
  return has_width && has_height;
}

// A WebP file's canvas: the extended header (VP8X), a lossy (VP8) or a
// lossless (VP8L) bitstream header, whichever chunk comes first.
bool webpSize(const unsigned char* data, std::size_t size, std::uint64_t& width, std::uint64_t& height) {
  if (size < 30) return false;
  const unsigned char* chunk = data + 12;
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    width = 1 + (littleEndian16(chunk + 12) | static_cast<std::uint64_t>(chunk[14]) << 16);
    height = 1 + (littleEndian16(chunk + 15) | static_cast<std::uint64_t>(chunk[17]) << 16);
    return true;
  }
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (chunk[11] != 0x9D || chunk[12] != 0x01 || chunk[13] != 0x2A) return false;
    width = littleEndian16(chunk + 14) & 0x3FFF;
    height = littleEndian16(chunk + 16) & 0x3FFF;
    return true;
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    // Signature 0x2F, then width - 1 and height - 1 in 14 bits each.
    if (chunk[8] != 0x2F) return false;
    const std::uint32_t bits = littleEndian32(chunk + 9);
    width = 1 + (bits & 0x3FFF);
    height = 1 + ((bits >> 14) & 0x3FFF);
    return true;
  }
  return false;
}

// The frame size of a bare WebP bitstream: lossless (signature 0x2F, then
// width - 1 and height - 1 in 14 bits each and a version of 0) or lossy
// (frame tag of 3 bytes, start code 9D 01 2A, then 14-bit width and height).
bool webpBitstreamSize(const unsigned char* data, std::size_t size, bool lossless, std::uint64_t& width,
                       std::uint64_t& height) {
  if (lossless) {
    if (size < 5 || data[0] != 0x2F) return false;
    const std::uint32_t bits = littleEndian32(data + 1);
    width = 1 + (bits & 0x3FFF);
    height = 1 + ((bits >> 14) & 0x3FFF);
    return true;
  }
  if (size < 10 || data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return false;
  width = littleEndian16(data + 6) & 0x3FFF;
  height = littleEndian16(data + 8) & 0x3FFF;
  return true;
}

bool isLosslessWebpBitstream(const unsigned char* data, std::size_t size) {
  return size >= 5 && data[0] == 0x2F && (data[4] >> 5) == 0;
}

bool isLossyWebpBitstream(const unsigned char* data, std::size_t size) {
  return size >= 10 && data[3] == 0x9D && data[4] == 0x01 && data[5] == 0x2A;
}

// WebP data outside a RIFF container, which the WebP decoder takes as well:
// a "VP8 " or "VP8L" chunk, one after an "ALPH" chunk and the chunks that
// follow it (each padded to an even size), or a bare bitstream.
bool bareWebpSize(const unsigned char* data, std::size_t size, std::uint64_t& width, std::uint64_t& height) {
  std::size_t at = 0;
  if (std::memcmp(data, "ALPH", 4) == 0) {
    while (size - at >= 8 && std::memcmp(data + at, "VP8 ", 4) != 0 && std::memcmp(data + at, "VP8L", 4) != 0) {
      const std::uint64_t chunk = 8 + std::uint64_t{littleEndian32(data + at + 4)};
      const std::uint64_t padded = chunk + (chunk & 1);
      if (padded > size - at) return false;
      at += static_cast<std::size_t>(padded);
    }
    if (size - at < 8) return false;
  }
  if (size - at >= 8 && (std::memcmp(data + at, "VP8 ", 4) == 0 || std::memcmp(data + at, "VP8L", 4) == 0))
    return webpBitstreamSize(data + at + 8, size - at - 8, data[at + 3] == 'L', width, height);
  return webpBitstreamSize(data, size, isLosslessWebpBitstream(data, size), width, height);
}

// The next decimal number of a PNM-style text header, after blanks and
// "#" comments (to the end of the line). Numbers saturate above 2^32. The
// byte that ends a number is taken with it, as the decoder does: a "#" right
// after the digits starts no comment ("999#999992" is 999, then 999992).
bool headerNumber(const unsigned char* data, std::size_t size, std::size_t& at, std::uint64_t& value) {
  while (at < size) {
    if (std::isspace(data[at])) {
      ++at;
    } else if (data[at] == '#') {
      while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
    } else {
      break;
    }
  }
  if (at >= size || !std::isdigit(data[at])) return false;
  value = 0;
  while (at < size && std::isdigit(data[at])) {
    if (value <= (std::uint64_t{1} << 32)) value = value * 10 + static_cast<std::uint64_t>(data[at] - '0');
    ++at;
  }
  if (at < size) ++at;
  return true;
}

// PBM, PGM, PPM (P1 to P6) and PFM (PF, Pf): width, then height.
bool pnmSize(const unsigned char* data, std::size_t size, std::uint64_t& width, std::uint64_t& height) {
  std::size_t at = 2;
  return headerNumber(data, size, at, width) && headerNumber(data, size, at, height);
}

// PAM (P7): WIDTH and HEIGHT lines before ENDHDR.
bool pamSize(const unsigned char* data, std::size_t size, std::uint64_t& width, std::uint64_t& height) {
  bool has_width = false, has_height = false;
  std::size_t at = 2;
  while (at < size) {
    while (at < size && std::isspace(data[at])) ++at;
    std::size_t end = at;
    while (end < size && !std::isspace(data[end])) ++end;
    const std::string word(reinterpret_cast<const char*>(data + at), end - at);
    at = end;
    if (word == "ENDHDR") break;
    if (!word.empty() && word[0] == '#') {
      while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
    } else if (word == "WIDTH") {
      has_width = headerNumber(data, size, at, width);
    } else if (word == "HEIGHT") {
      has_height = headerNumber(data, size, at, height);
    } else {
      while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
    }
  }
  return has_width && has_height;
}

enum class Header {
  kSize,        // width and height read
  kDecoderJudges,  // no format the decoders know, or a PNG, JPEG or BMP cut short
  kUnreadable,  // a format whose header is read, but this one gives no size
  kNotRead,     // a format the decoders take whose header is not read here
};

Header readHeader(const unsigned char* data, std::size_t size, std::uint64_t& width, std::uint64_t& height,
                  const char*& format) {
  format = nullptr;
  if (data == nullptr) return Header::kDecoderJudges;
  auto starts = [&](const char* text, std::size_t n) { return size >= n && std::memcmp(data, text, n) == 0; };
  auto known = [&](const char* name, bool read) {
    format = name;
    return read ? Header::kSize : Header::kUnreadable;
  };
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 24 && std::memcmp(data, png, 8) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0) {
    format = "PNG";
    width = bigEndian(data + 16, 4);
    height = bigEndian(data + 20, 4);
    return Header::kSize;
  }
  if (size >= 4 && data[0] == 0xFF && data[1] == 0xD8) {
    format = "JPEG";
    return jpegSize(data, size, width, height) ? Header::kSize : Header::kDecoderJudges;
  }
  if (size >= 26 && data[0] == 'B' && data[1] == 'M') {
    format = "BMP";
    const std::int32_t w = static_cast<std::int32_t>(littleEndian32(data + 18));
    const std::int32_t h = static_cast<std::int32_t>(littleEndian32(data + 22));
    width = w < 0 ? 0u - static_cast<std::uint64_t>(static_cast<std::int64_t>(w)) : static_cast<std::uint64_t>(w);
    height = h < 0 ? 0u - static_cast<std::uint64_t>(static_cast<std::int64_t>(h)) : static_cast<std::uint64_t>(h);
    return Header::kSize;
  }
  if (starts("II\x2A\0", 4) || starts("MM\0\x2A", 4) || starts("II\x2B\0", 4) || starts("MM\0\x2B", 4))
    return known("TIFF", tiffSize(data, size, width, height));
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0)
    return known("WebP", webpSize(data, size, width, height));
  // The WebP decoder also takes its chunks and bitstreams without the
  // container.
  if (starts("ALPH", 4) || starts("VP8 ", 4) || starts("VP8L", 4) || isLosslessWebpBitstream(data, size) ||
      isLossyWebpBitstream(data, size))
    return known("WebP", bareWebpSize(data, size, width, height));
  if (size >= 3 && data[0] == 'P' && std::isspace(data[2])) {
    if (data[1] >= '1' && data[1] <= '6') return known("PNM", pnmSize(data, size, width, height));
    if (data[1] == 'F' || data[1] == 'f') return known("PFM", pnmSize(data, size, width, height));
    if (data[1] == '7') return known("PAM", pamSize(data, size, width, height));
  }
  if (starts("\x59\xA6\x6A\x95", 4)) {
    if (size < 12) return known("Sun raster", false);
    format = "Sun raster";
    width = bigEndian(data + 4, 4);
    height = bigEndian(data + 8, 4);
    return Header::kSize;
  }
  // Formats the decoders take whose size is not read here.
  format = starts("#?RGBE", 6) || starts("#?RADIANCE", 10)               ? "Radiance HDR"
           : starts("\xFF\x4F\xFF\x51", 4) || starts("\0\0\0\x0CjP  ", 8) ? "JPEG 2000"
           : starts("\x76\x2F\x31\x01", 4)                                ? "OpenEXR"
           : size >= 4 && std::string(reinterpret_cast<const char*>(data), 4).find("NITF") != std::string::npos
               ? "NITF"
           : size > 144 && std::memcmp(data + 140, "DTED", 4) == 0 ? "DTED"
                                                                   : nullptr;
  return format != nullptr ? Header::kNotRead : Header::kDecoderJudges;
}

}  // namespace

bool encodedImageSize(const unsigned char* data, std::size_t size, std::uint64_t& width,
                      std::uint64_t& height) {
  const char* format = nullptr;
  return readHeader(data, size, width, height, format) == Header::kSize;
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
  const char* format = nullptr;
  switch (readHeader(data, size, width, height, format)) {
    case Header::kDecoderJudges:
      return;
    case Header::kNotRead:
      throw NYX_ERROR(format << " images are not decoded by this library (their size cannot be checked before "
                                "decoding); convert the image to PNG, JPEG, BMP, TIFF or WebP",
                      0x4b7e2d1b);
    case Header::kUnreadable:
      throw NYX_ERROR("the " << format << " header gives no image size; the image is not decoded", 0x4b7e2d1c);
    case Header::kSize:
      break;
  }
  const std::uint64_t limit = maxImagePixels();
  // Each side below 2^32: the product cannot overflow.
  width = std::min<std::uint64_t>(width, 0xFFFFFFFFu);
  height = std::min<std::uint64_t>(height, 0xFFFFFFFFu);
  if (width * height > limit)
    throw NYX_ERROR("the image declares " << width << " x " << height << " pixels, more than the limit of " << limit
                                          << " (LUMIVEX_MAX_IMAGE_PIXELS)",
                    0x4b7e2d19);
}

}  // namespace utils
}  // namespace nyx
