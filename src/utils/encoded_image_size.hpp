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

// Width and height from a PNG, JPEG, BMP, TIFF (first directory), WebP,
// PBM/PGM/PPM, PFM, PAM or Sun raster header; false for other formats or a
// header that gives no size.
bool encodedImageSize(const unsigned char* data, std::size_t size, std::uint64_t& width,
                      std::uint64_t& height);

// The largest decoded image: the environment variable
// LUMIVEX_MAX_IMAGE_PIXELS (a positive decimal count) or the default.
std::uint64_t maxImagePixels();

// Whether the bytes are a DICOM file ("DICM" after the 128-byte preamble).
bool isDicomFile(const unsigned char* data, std::size_t size);

// Checks made before an encoded image is decoded, so that every image the
// decoders take is bounded before its pixels are allocated:
// - a DICOM file fails with 0x4b7e2d1a (the DICOM reader the image codecs
//   use aborts the process on some malformed files);
// - a format the decoders take whose size is not read here (Radiance HDR,
//   JPEG 2000, OpenEXR, NITF, DTED) fails with 0x4b7e2d1b;
// - a TIFF, WebP, PNM, PFM, PAM or Sun raster header that gives no size
//   fails with 0x4b7e2d1c;
// - a header declaring more pixels than maxImagePixels() fails with
//   0x4b7e2d19.
// Bytes of no format the decoders know, and a PNG, JPEG or BMP header cut
// short, are left to the decoder, which refuses them before allocating.
void checkEncodedImage(const unsigned char* data, std::size_t size);

}  // namespace utils
}  // namespace nyx
