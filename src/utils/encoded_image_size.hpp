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

// Whether the bytes are a DICOM file ("DICM" after the 128-byte preamble).
bool isDicomFile(const unsigned char* data, std::size_t size);

// Checks made before an encoded image is decoded: a DICOM file fails with
// 0x4b7e2d1a (the DICOM reader the image codecs use aborts the process on
// some malformed files), a header declaring more pixels than
// maxImagePixels() with 0x4b7e2d19.
void checkEncodedImage(const unsigned char* data, std::size_t size);

}  // namespace utils
}  // namespace nyx
