// The pixel count of an encoded image's header and the decode limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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
