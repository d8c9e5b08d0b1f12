// The pixel count of an encoded image's header and the decode limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/error_capture.hpp"
#include "utils/encoded_image_size.hpp"
#include "utils/image_t.hpp"

namespace nyx {
namespace utils {
namespace {

using lumivex_test::codeOf;

std::vector<unsigned char> encode(const char* ext, int width, int height) {
  std::vector<unsigned char> bytes;
  cv::imencode(ext, cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 20, 30)), bytes);
  return bytes;
}

// A PNG signature and header declaring the size, without any image data.
std::vector<unsigned char> pngHeader(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
  b.insert(b.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// The decoder skips stray bytes between segments; the header walk must too.
std::vector<unsigned char> strayByteBeforeFrame(std::vector<unsigned char> jpeg) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(i), 0x00);
      break;
    }
  return jpeg;
}

// A stuffed 0xFF (0xFF 0x00) before the frame header: stray data to the
// decoder, not a segment.
std::vector<unsigned char> stuffedByteBeforeFrame(std::vector<unsigned char> jpeg) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(i), {0xFF, 0x00, 0x00});
      break;
    }
  return jpeg;
}

// An application segment whose length (1) does not cover itself: the
// decoder goes on right after the length field.
std::vector<unsigned char> shortApplicationSegment(std::vector<unsigned char> jpeg) {
  jpeg.insert(jpeg.begin() + 2, {0xFF, 0xE1, 0x00, 0x01});
  return jpeg;
}

std::vector<unsigned char> encodeWith(const char* ext, int width, int height, const std::vector<int>& params,
                                      int type = CV_8UC3) {
  std::vector<unsigned char> bytes;
  cv::imencode(ext, cv::Mat(height, width, type, cv::Scalar::all(60)), bytes, params);
  return bytes;
}

std::vector<unsigned char> textBytes(const std::string& text) { return {text.begin(), text.end()}; }

// A TIFF holding only its first directory: ImageWidth and ImageLength as
// LONG values (SHORT when `short_values`), in Intel or Motorola byte order,
// and the usual tags of an 8-bit grey strip image that is not there.
std::vector<unsigned char> tiffHeader(std::uint32_t width, std::uint32_t height, bool intel, bool short_values = false) {
  std::vector<unsigned char> b;
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * (intel ? i : bytes - 1 - i))));
  };
  b.push_back(intel ? 'I' : 'M');
  b.push_back(intel ? 'I' : 'M');
  put(42, 2);
  put(8, 4);
  const std::uint64_t entries[][3] = {{256, short_values ? 3u : 4u, width}, {257, short_values ? 3u : 4u, height},
                                      {258, 3, 8},         {259, 3, 1},
                                      {262, 3, 1},         {273, 4, 200},
                                      {277, 3, 1},         {278, 4, height},
                                      {279, 4, std::uint64_t{width} * height}};
  put(std::size(entries), 2);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(1, 4);
    if (e[1] == 3) {
      put(e[2], 2);
      put(0, 2);
    } else {
      put(e[2], 4);
    }
  }
  put(0, 4);
  return b;
}

// A WebP file with only its extended header (VP8X) declaring the canvas.
std::vector<unsigned char> webpExtendedHeader(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> b = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                                  0,   0,   0,   0};
  for (std::uint32_t v : {width - 1, height - 1})
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

// A WebP file's bytes from `from` on: 12 leaves out the RIFF container, 20
// the image chunk's header too (the bare bitstream). The encoder writes a
// colour image without alpha as one image chunk right after the container.
std::vector<unsigned char> webpWithout(std::vector<unsigned char> webp, std::size_t from) {
  webp.erase(webp.begin(), webp.begin() + static_cast<std::ptrdiff_t>(std::min(from, webp.size())));
  return webp;
}

// An "ALPH" chunk of `alpha` bytes (odd: a pad byte follows) and an "XYZW"
// chunk before the lossy image chunk of a WebP file, without the container.
std::vector<unsigned char> webpChunksBeforeImage(const std::vector<unsigned char>& lossy_webp) {
  static const unsigned char chunks[] = {'A', 'L', 'P', 'H', 3, 0, 0, 0, 1, 2, 3, 0,
                                         'X', 'Y', 'Z', 'W', 2, 0, 0, 0, 9, 9};
  std::vector<unsigned char> b(std::size(chunks) + lossy_webp.size() - 12);
  std::copy(std::begin(chunks), std::end(chunks), b.begin());
  std::copy(lossy_webp.begin() + 12, lossy_webp.end(), b.begin() + std::size(chunks));
  return b;
}

// The start of a bare WebP bitstream declaring its frame size, zeros after.
std::vector<unsigned char> webpBitstreamHeader(bool lossless, std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> b(32, 0);
  if (lossless) {
    const std::uint32_t bits = (width - 1) | (height - 1) << 14;
    b[0] = 0x2F;
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<unsigned char>(bits >> (8 * i));
  } else {
    b[0] = 0x10;  // key frame, shown, first partition of no bytes
    b[3] = 0x9D;
    b[4] = 0x01;
    b[5] = 0x2A;
    for (int i = 0; i < 2; ++i) {
      b[6 + i] = static_cast<unsigned char>(width >> (8 * i));
      b[8 + i] = static_cast<unsigned char>(height >> (8 * i));
    }
  }
  return b;
}

const std::vector<unsigned char>& lossyWebp() {
  static const std::vector<unsigned char> bytes = encodeWith(".webp", 37, 21, {cv::IMWRITE_WEBP_QUALITY, 80});
  return bytes;
}

// Of a noisy image: the decoder reads the first 32 bytes of any WebP data.
const std::vector<unsigned char>& losslessWebp() {
  static const std::vector<unsigned char> bytes = [] {
    cv::Mat noise(21, 37, CV_8UC3);
    cv::randu(noise, 0, 255);
    std::vector<unsigned char> b;
    cv::imencode(".webp", noise, b, {cv::IMWRITE_WEBP_QUALITY, 101});
    return b;
  }();
  return bytes;
}

TEST(EncodedImageSize, HeadersOfTheCommonFormats) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool known;
    std::uint64_t width, height;
  };
  const Case cases[] = {
      {"png", encode(".png", 37, 21), true, 37, 21},
      {"jpeg", encode(".jpg", 40, 33), true, 40, 33},
      {"bmp", encode(".bmp", 9, 12), true, 9, 12},
      {"png header only", pngHeader(16384, 16384), true, 16384, 16384},
      {"jpeg with a stray byte before its frame header", strayByteBeforeFrame(encode(".jpg", 40, 33)), true, 40, 33},
      {"jpeg with a stuffed 0xFF before its frame header", stuffedByteBeforeFrame(encode(".jpg", 40, 33)), true, 40,
       33},
      {"jpeg with an application segment too short for its length", shortApplicationSegment(encode(".jpg", 40, 33)),
       true, 40, 33},
      {"tiff", encode(".tif", 37, 21), true, 37, 21},
      {"tiff header, Intel order", tiffHeader(12000, 12000, true), true, 12000, 12000},
      {"tiff header, Motorola order, SHORT sizes", tiffHeader(300, 7, false, true), true, 300, 7},
      {"webp, lossy", encodeWith(".webp", 37, 21, {cv::IMWRITE_WEBP_QUALITY, 80}), true, 37, 21},
      {"webp, lossless", encodeWith(".webp", 37, 21, {cv::IMWRITE_WEBP_QUALITY, 101}), true, 37, 21},
      {"webp extended header", webpExtendedHeader(16383, 10000), true, 16383, 10000},
      {"webp lossy chunk without the container", webpWithout(lossyWebp(), 12), true, 37, 21},
      {"webp lossless chunk without the container", webpWithout(losslessWebp(), 12), true, 37, 21},
      {"webp lossy bitstream", webpWithout(lossyWebp(), 20), true, 37, 21},
      {"webp lossless bitstream", webpWithout(losslessWebp(), 20), true, 37, 21},
      {"webp chunks before the image chunk", webpChunksBeforeImage(lossyWebp()), true, 37, 21},
      {"webp lossless bitstream header", webpBitstreamHeader(true, 16384, 13312), true, 16384, 13312},
      {"webp lossy bitstream header", webpBitstreamHeader(false, 16383, 16383), true, 16383, 16383},
      {"webp alpha chunk without an image chunk", {'A', 'L', 'P', 'H', 2, 0, 0, 0, 1, 2}, false, 0, 0},
      {"webp lossless chunk without a bitstream signature", {'V', 'P', '8', 'L', 5, 0, 0, 0, 1, 2, 3, 4, 5}, false,
       0, 0},
      {"ppm", encode(".ppm", 37, 21), true, 37, 21},
      {"pgm", encodeWith(".pgm", 37, 21, {}, CV_8UC1), true, 37, 21},
      {"pbm", encodeWith(".pbm", 37, 21, {}, CV_8UC1), true, 37, 21},
      {"pnm header with comments", textBytes("P5\n# made by hand\n 12000\n# more\n12000 255\n"), true, 12000,
       12000},
      {"pnm header with a number sign right after the width", textBytes("P5 40#30\n20 255\n"), true, 40, 30},
      {"pfm header", textBytes("PF\n40 30\n-1.0\n"), true, 40, 30},
      {"pam", encode(".pam", 37, 21), true, 37, 21},
      {"sun raster", encode(".ras", 37, 21), true, 37, 21},
      {"tiff whose directory lies beyond the file", {'I', 'I', 42, 0, 200, 0, 0, 0, 0, 0}, false, 0, 0},
      {"pnm header without a height", textBytes("P6 12000"), false, 0, 0},
      {"unknown bytes", {1, 2, 3, 4, 5, 6, 7, 8}, false, 0, 0},
      {"jpeg cut after its start", {0xFF, 0xD8, 0xFF}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t w = 0, h = 0;
    EXPECT_EQ(encodedImageSize(c.bytes.data(), c.bytes.size(), w, h), c.known);
    if (!c.known) continue;
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

TEST(EncodedImageSize, ImagesAboveTheLimitAreRefusedBeforeDecoding) {
  const std::vector<unsigned char> huge = pngHeader(16384, 16384);
  EXPECT_EQ(codeOf([&] { checkEncodedImage(huge.data(), huge.size()); }), 0x4b7e2d19u);
  EXPECT_EQ(codeOf([&] { imaget::decodeImage(huge.data(), static_cast<int>(huge.size()), false, "test"); }),
            0x4b7e2d19u);
  const std::vector<unsigned char> small = encode(".png", 20, 20);
  EXPECT_NO_THROW(imaget::decodeImage(small.data(), static_cast<int>(small.size()), false, "test"));

  ASSERT_EQ(setenv("LUMIVEX_MAX_IMAGE_PIXELS", "399", 1), 0);
  EXPECT_EQ(maxImagePixels(), 399u);
  EXPECT_EQ(codeOf([&] { checkEncodedImage(small.data(), small.size()); }), 0x4b7e2d19u);
  ASSERT_EQ(setenv("LUMIVEX_MAX_IMAGE_PIXELS", "many", 1), 0);
  EXPECT_EQ(maxImagePixels(), kDefaultMaxImagePixels);
  unsetenv("LUMIVEX_MAX_IMAGE_PIXELS");
  EXPECT_EQ(maxImagePixels(), kDefaultMaxImagePixels);
}

}  // namespace
}  // namespace utils
}  // namespace nyx

namespace nyx {
namespace utils {
namespace {

TEST(EncodedImageSize, DicomFilesAreRefusedBeforeDecoding) {
  // A JPEG whose bytes 128..131 read "DICM": the image codecs would hand it
  // to their DICOM reader first.
  std::vector<unsigned char> bytes = encode(".jpg", 40, 33);
  ASSERT_GT(bytes.size(), 132u);
  std::copy_n(reinterpret_cast<const unsigned char*>("DICM"), 4, bytes.begin() + 128);
  EXPECT_TRUE(isDicomFile(bytes.data(), bytes.size()));
  EXPECT_EQ(lumivex_test::codeOf([&] { checkEncodedImage(bytes.data(), bytes.size()); }), 0x4b7e2d1au);
  EXPECT_EQ(lumivex_test::codeOf([&] { imaget::decodeImage(bytes.data(), static_cast<int>(bytes.size()), false, "test"); }),
            0x4b7e2d1au);
  const std::vector<unsigned char> plain = encode(".jpg", 40, 33);
  EXPECT_FALSE(isDicomFile(plain.data(), plain.size()));
  EXPECT_FALSE(isDicomFile(plain.data(), 131));
}

}  // namespace
}  // namespace utils
}  // namespace nyx

namespace nyx {
namespace utils {
namespace {

// The limit holds for every format the decoders take: the headers read give
// the size, the formats not read are refused, and so are headers of a read
// format that give no size. Nothing is decoded in any of these cases.
TEST(EncodedImageSize, EveryFormatIsBoundedBeforeDecoding) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"12000 x 12000 tiff", tiffHeader(12000, 12000, true), 0x4b7e2d19u},
      {"12000 x 12000 tiff, Motorola order", tiffHeader(12000, 12000, false), 0x4b7e2d19u},
      {"16383 x 10000 webp", webpExtendedHeader(16383, 10000), 0x4b7e2d19u},
      {"16384 x 13312 lossless webp bitstream", webpBitstreamHeader(true, 16384, 13312), 0x4b7e2d19u},
      {"16383 x 16383 lossy webp bitstream", webpBitstreamHeader(false, 16383, 16383), 0x4b7e2d19u},
      {"webp alpha chunk without an image chunk", {'A', 'L', 'P', 'H', 2, 0, 0, 0, 1, 2}, 0x4b7e2d1cu},
      {"12000 x 12000 pgm", textBytes("P5\n12000 12000\n255\n"), 0x4b7e2d19u},
      {"12000 x 12000 pam", textBytes("P7\nWIDTH 12000\nHEIGHT 12000\nDEPTH 1\nMAXVAL 255\nENDHDR\n"), 0x4b7e2d19u},
      {"pgm wider than 2^32", textBytes("P5\n99999999999999999999 2\n255\n"), 0x4b7e2d19u},
      {"999 x 999992 pgm, number signs right after the numbers", textBytes("P2\n999#999992\n999#9999\n9"),
       0x4b7e2d19u},
      {"radiance hdr", textBytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n"), 0x4b7e2d1bu},
      {"jpeg 2000 codestream", {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0}, 0x4b7e2d1bu},
      {"jpeg 2000 file", {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'}, 0x4b7e2d1bu},
      {"openexr", {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0}, 0x4b7e2d1bu},
      {"tiff without a size", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}, 0x4b7e2d1cu},
      {"pam without a height", textBytes("P7\nWIDTH 4\nENDHDR\n"), 0x4b7e2d1cu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { checkEncodedImage(c.bytes.data(), c.bytes.size()); }), c.code);
    EXPECT_EQ(codeOf([&] { imaget::decodeImage(c.bytes.data(), static_cast<int>(c.bytes.size()), false, "test"); }),
              c.code);
  }
  const std::vector<unsigned char> hdr = textBytes("#?RGBE\n");
  EXPECT_EQ(lumivex_test::messageOf([&] { checkEncodedImage(hdr.data(), hdr.size()); }),
            "Error 'Radiance HDR images are not decoded by this library (their size cannot be checked before "
            "decoding); convert the image to PNG, JPEG, BMP, TIFF or WebP', error code: 0x4b7e2d1b.");
  const std::vector<unsigned char> tiff = tiffHeader(12000, 12000, true);
  EXPECT_EQ(lumivex_test::messageOf([&] { checkEncodedImage(tiff.data(), tiff.size()); }),
            "Error 'the image declares 12000 x 12000 pixels, more than the limit of 100000000 "
            "(LUMIVEX_MAX_IMAGE_PIXELS)', error code: 0x4b7e2d19.");
}

// A 37 x 21 binary PGM whose width ends at a "#": the decoder takes that
// byte with the number and reads the height right after it.
std::vector<unsigned char> pgmWithNumberSign() {
  std::vector<unsigned char> b = textBytes("P5 37#21\n255\n");
  b.resize(b.size() + 37 * 21, 90);
  return b;
}

// Small images of the formats whose headers are read still decode.
TEST(EncodedImageSize, SmallImagesOfTheReadFormatsDecode) {
  const std::vector<std::pair<const char*, std::vector<unsigned char>>> images = {
      {"tiff", encode(".tif", 37, 21)},
      {"webp", encodeWith(".webp", 37, 21, {cv::IMWRITE_WEBP_QUALITY, 101})},
      {"webp lossy bitstream", webpWithout(lossyWebp(), 20)},
      {"webp lossless bitstream", webpWithout(losslessWebp(), 20)},
      {"webp lossless chunk without the container", webpWithout(losslessWebp(), 12)},
      {"ppm", encode(".ppm", 37, 21)},
      {"pgm", encodeWith(".pgm", 37, 21, {}, CV_8UC1)},
      {"pgm with a number sign right after the width", pgmWithNumberSign()},
      {"pam", encode(".pam", 37, 21)},
      {"sun raster", encode(".ras", 37, 21)},
  };
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(bytes.empty());
    imaget::ImagePtr image;
    ASSERT_NO_THROW(image = imaget::decodeImage(bytes.data(), static_cast<int>(bytes.size()), false, "test"));
    EXPECT_EQ(image->cols, 37);
    EXPECT_EQ(image->rows, 21);
  }
}

}  // namespace
}  // namespace utils
}  // namespace nyx
