#pragma once
// The pixel count an encoded image declares in its header, checked before
// the image is decoded, so that a small file cannot make the decoder
// allocate gigabytes.
#include <cstddef>
#include <cstdint>

namespace nyx {
namespace utils {

// Default of the largest decoded image, in pixels (100 megapixels).
constexpr std::uint64_t kDefaultMaxImagePixels = 100000000;

// Width and height from a PNG, JPEG or BMP header; false for other formats
// or a header cut short (the decoder then judges the bytes itself).
bool encodedImageSize(const unsigned char* data, std::size_t size, std::uint64_t& width,
                      std::uint64_t& height);

// The largest decoded image: the environment variable
// LUMIVEX_MAX_IMAGE_PIXELS (a positive decimal count) or the default.
std::uint64_t maxImagePixels();

// Fails with 0x4b7e2d19 when the header declares more pixels than
// maxImagePixels().
void checkEncodedImagePixels(const unsigned char* data, std::size_t size);

}  // namespace utils
}  // namespace nyx
