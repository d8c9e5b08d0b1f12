/*
 * Builds request Contexts from raw pixel frames and from encoded image files through the NYX C
 * functions, then checks the pixels, shapes and errors that come back. frame() passes a byte
 * buffer, its width, height, format number and angle to NYXContext_createFromFrame. readRequest()
 * then reads the result back through the same C functions and destroys it. It collects the shape
 * array and as many blob bytes as the product of the shape. Raw NV frames are compared byte for
 * byte with OpenCV's cvtColor output for the same buffer. Encoded inputs are made with
 * cv::imencode, so their pixels are known in advance.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "lumivex/nyx_context.h"

using capi_test::ExceptionVar;
using capi_test::suffix;

namespace {

using Bytes = std::vector<unsigned char>;

// Pixels and shape read back from a request; blob stays empty when the Context gives no data
// pointer.
struct Result {
  Bytes blob;
  std::vector<long> shape;
};

// Reads the request Context through the C functions and destroys it.
Result readRequest(HContext ctx) {
  ExceptionVar e;
  Result r;
  // The image lives under the "image" key and must declare uint8_t NDARRAY with no colour space;
  // its shape is an array of longs read one by one by index.
  HContext image = NYXContext_getByKey(ctx, "image", e());
  EXPECT_STREQ(NYXContext_getStr(NYXContext_getByKey(image, "dtype", e()), e()), "uint8_t");
  EXPECT_STREQ(NYXContext_getStr(NYXContext_getByKey(image, "format", e()), e()), "NDARRAY");
  EXPECT_FALSE(NYXContext_contains(image, "color_space", e()));
  HContext shape = NYXContext_getByKey(image, "shape", e());
  for (std::uint64_t i = 0; i < NYXContext_getLength(shape, e()); ++i)
    r.shape.push_back(NYXContext_getLong(NYXContext_getByIndex(shape, static_cast<int>(i), e()), e()));
  // The blob length is the product of the shape, because the data pointer comes with no length: a
  // row 2 wide and 1 high gives shape {1, 2, 3} and 1*2*3 = 6 bytes.
  std::size_t n = 1;
  for (long d : r.shape) n *= static_cast<std::size_t>(d);
  const auto* bytes =
      static_cast<const unsigned char*>(NYXContext_getDataPtr(NYXContext_getByKey(image, "blob", e()), e()));
  // A null pointer leaves blob empty, so the blob comparisons in the tests fail instead of reading
  // through null.
  if (bytes) r.blob.assign(bytes, bytes + n);
  // `objects` is present and empty: neither a map nor an array yet.
  EXPECT_TRUE(NYXContext_contains(ctx, "objects", e()));
  HContext objects = NYXContext_getByKey(ctx, "objects", e());
  EXPECT_TRUE(NYXContext_isNone(objects, e()));
  EXPECT_FALSE(e.failed()) << e.message();
  // Every caller hands over its Context here, frame() included, so no test destroys a request
  // itself after calling this.
  NYXContext_destroy(ctx, e());
  return r;
}

Result frame(const Bytes& bytes, int width, int height, int format, int angle) {
  ExceptionVar e;
  // bytes.data() is only read: FrameFormatsAndTurns checks that the caller's buffer is unchanged
  // afterwards.
  HContext ctx = NYXContext_createFromFrame(bytes.data(), width, height, format, angle, e());
  EXPECT_NE(ctx, nullptr) << e.message();
  // On failure an empty Result is returned, so the test goes on and reports the mismatches instead
  // of crashing.
  if (!ctx) return {};
  return readRequest(ctx);
}

}  // namespace

// Traced on a frame 2 wide and 1 high with pixels A = {1,2,3} and B = {4,5,6}. Format 1 keeps the
// bytes and format 0 reverses the channels of each pixel. Angle 1 gives a column 1 wide with A
// over B, angle 2 a column with B over A, and angle 3 keeps the row but puts B first.
TEST(NyxContextImagesTest, FrameFormatsAndTurns) {
  const Bytes six = {1, 2, 3, 4, 5, 6};
  struct Case {
    int format, angle;
    Bytes blob;
    std::vector<long> shape;
  } cases[] = {
      {1, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 3}}, {0, 0, {3, 2, 1, 6, 5, 4}, {1, 2, 3}},
      {1, 1, {1, 2, 3, 4, 5, 6}, {2, 1, 3}}, {1, 2, {4, 5, 6, 1, 2, 3}, {2, 1, 3}},
      {1, 3, {4, 5, 6, 1, 2, 3}, {1, 2, 3}},
  };
  // Each case gets a fresh copy of the six bytes, so any write into the caller's buffer shows in
  // the last check.
  for (const Case& c : cases) {
    Bytes input = six;
    const Result r = frame(input, 2, 1, c.format, c.angle);
    EXPECT_EQ(r.blob, c.blob) << c.format << " " << c.angle;
    EXPECT_EQ(r.shape, c.shape) << c.format << " " << c.angle;
    EXPECT_EQ(input, six);  // the caller's bytes are only read
  }
  // Format 2 takes four bytes per pixel: the fourth is dropped and the first three are reversed,
  // so {10, 20, 30, 40} gives {30, 20, 10}.
  const Result bgra = frame({10, 20, 30, 40}, 1, 1, 2, 0);
  EXPECT_EQ(bgra.blob, (Bytes{30, 20, 10}));
}

TEST(NyxContextImagesTest, NvFrames) {
  // An NV frame is a full luma plane followed by interleaved chroma at half resolution: 640*480 =
  // 307200 luma bytes plus 153600 chroma bytes, 460800 in all.
  Bytes nv(640 * 480 * 3 / 2);
  for (std::size_t i = 0; i < 640 * 480; ++i) nv[i] = static_cast<unsigned char>(60 + i % 100);
  // Chroma bytes alternate 170 at even and 90 at odd indexes, so the two chroma orders give
  // different colours.
  for (std::size_t i = 640 * 480; i < nv.size(); ++i) nv[i] = static_cast<unsigned char>(i % 2 ? 90 : 170);
  const Result nv21 = frame(nv, 640, 480, 3, 0);
  EXPECT_EQ(nv21.shape, (std::vector<long>{480, 640, 3}));
  // Format 5 gives the same pixels as format 3 with the first and third byte of each pixel
  // swapped.
  const Result rgb = frame(nv, 640, 480, 5, 0);
  ASSERT_EQ(rgb.blob.size(), nv21.blob.size());
  for (std::size_t i = 0; i < rgb.blob.size(); i += 3) {
    ASSERT_EQ(rgb.blob[i], nv21.blob[i + 2]);
    ASSERT_EQ(rgb.blob[i + 2], nv21.blob[i]);
  }
  // OpenCV's conversions of the same frame, byte for byte.
  const cv::Mat yuv(720, 640, CV_8UC1, nv.data());
  // same() views a Result as an 8-bit three-channel Mat of its own shape, then requires an equal
  // size and a largest absolute difference of 0.
  auto same = [](const Result& r, const cv::Mat& expected) {
    const cv::Mat got(static_cast<int>(r.shape[0]), static_cast<int>(r.shape[1]), CV_8UC3,
                      const_cast<unsigned char*>(r.blob.data()));
    return got.size() == expected.size() && cv::norm(got, expected, cv::NORM_INF) == 0.0;
  };
  cv::Mat expected;
  // Format 3 matches OpenCV's NV21 conversion in its BGR order, and format 5 matches that output
  // after conversion to RGB.
  cv::cvtColor(yuv, expected, cv::COLOR_YUV2BGR_NV21);
  EXPECT_TRUE(same(nv21, expected));
  cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
  EXPECT_TRUE(same(rgb, expected));
  // Format 4 matches OpenCV's NV12 conversion in the same way.
  cv::cvtColor(yuv, expected, cv::COLOR_YUV2BGR_NV12);
  EXPECT_TRUE(same(frame(nv, 640, 480, 4, 0), expected));
  // Angle 2 swaps the dimensions, here to 640 rows of 480 pixels.
  const Result nv12 = frame(nv, 640, 480, 4, 2);
  EXPECT_EQ(nv12.shape, (std::vector<long>{640, 480, 3}));

  ExceptionVar e;
  // An odd height of 481 is refused, with the same wrap code as the other createFromFrame
  // failures.
  EXPECT_EQ(NYXContext_createFromFrame(nv.data(), 640, 481, 3, 0, e()), nullptr);
  EXPECT_EQ(e.code(), 0x56234803u);
}

// A frame 258 wide and 64 high, 24768 bytes in all, filled with a pattern that varies from byte to
// byte; both NV orders are compared with OpenCV in full.
TEST(NyxContextImagesTest, NvFramesFollowOpenCvOnEveryPixelValue) {
  // Every luma value against many chroma pairs, on a frame whose width is
  // no multiple of a vector register.
  const int width = 258, height = 64;
  Bytes nv(static_cast<std::size_t>(width) * height * 3 / 2);
  for (std::size_t i = 0; i < nv.size(); ++i) nv[i] = static_cast<unsigned char>((i * 131 + i / 7) & 0xff);
  const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, nv.data());
  for (int format : {3, 4}) {
    cv::Mat expected;
    cv::cvtColor(yuv, expected, format == 3 ? cv::COLOR_YUV2BGR_NV21 : cv::COLOR_YUV2BGR_NV12);
    const Result r = frame(nv, width, height, format, 0);
    // Three bytes per pixel: 258*64*3 = 49536.
    ASSERT_EQ(r.blob.size(), expected.total() * 3);
    EXPECT_EQ(Bytes(expected.data, expected.data + r.blob.size()), r.blob) << format;
  }
}

TEST(NyxContextImagesTest, FrameArgumentErrors) {
  const Bytes six = {1, 2, 3, 4, 5, 6};
  ExceptionVar e;
  // Each refused argument returns null with an assertion message naming the failed check, followed
  // by the common createFromFrame suffix.
  EXPECT_EQ(NYXContext_createFromFrame(nullptr, 2, 1, 1, 0, e()), nullptr);
  EXPECT_EQ(e.message(), "Assertion 'data != nullptr' failed (Context::createFromFrame: got NULL data "
                         "pointer ), error code: 0xe4f58949." + suffix(0x56234803));
  // The angle must lie in 0..3; 4 and -1 fall just outside either end.
  for (int angle : {4, -1}) {
    EXPECT_EQ(NYXContext_createFromFrame(six.data(), 2, 1, 1, angle, e()), nullptr);
    EXPECT_EQ(e.message(), "Assertion 'baseAngle >= 0 && baseAngle < 4' failed "
                           "(Context::createFromFrame: got wrong baseAngle = " +
                               std::to_string(angle) + " ), error code: 0xf5734ba9." +
                               suffix(0x56234803));
  }
  // Format 6 is refused as a wrong frame format.
  EXPECT_EQ(NYXContext_createFromFrame(six.data(), 2, 1, 6, 0, e()), nullptr);
  EXPECT_EQ(e.message(), "Assertion 'false' failed (Wrong frame format ), error code: 0x0a7b21dc." +
                             suffix(0x56234803));
  // A zero width fails; only the wrap code and the inner code inside the message are pinned here.
  EXPECT_EQ(NYXContext_createFromFrame(six.data(), 0, 1, 1, 0, e()), nullptr);
  EXPECT_EQ(e.code(), 0x56234803u);
  EXPECT_NE(e.message().find("0x2c91d6a4"), std::string::npos);
  // An NV frame 3 wide and 2 high is refused as well.
  EXPECT_EQ(NYXContext_createFromFrame(six.data(), 3, 2, 3, 0, e()), nullptr);
  EXPECT_NE(e.message().find("0x6e3b8f15"), std::string::npos);
}

TEST(NyxContextImagesTest, EncodedImages) {
  // A black image 3 wide and 2 high with one coloured pixel at the top left; OpenCV holds it as
  // blue, green, red, but the request must hold red first.
  cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
  bgr.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 20, 30);  // blue, green, red
  std::vector<unsigned char> png;
  ASSERT_TRUE(cv::imencode(".png", bgr, png));
  ExceptionVar e;
  HContext ctx = NYXContext_createFromEncodedImage(png.data(), static_cast<int>(png.size()), e());
  ASSERT_NE(ctx, nullptr) << e.message();
  const Result r = readRequest(ctx);
  EXPECT_EQ(r.shape, (std::vector<long>{2, 3, 3}));
  // Only the first pixel is coloured, so its three bytes show the channel order: {30, 20, 10}.
  EXPECT_EQ(Bytes(r.blob.begin(), r.blob.begin() + 3), (Bytes{30, 20, 10}));

  // A JPEG whose EXIF orientation 6 asks for a quarter turn clockwise.
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(2, 4, CV_8UC3, cv::Scalar(50, 100, 150)), jpeg));
  const unsigned char app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                                'I', 'I', 0x2A, 0, 8, 0, 0, 0,  // TIFF header
                                1, 0,                           // one entry
                                0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,  // orientation 6
                                0, 0, 0, 0};                               // no next IFD
  // The APP1 segment is inserted right after the two-byte start-of-image marker, so it is the
  // first segment a decoder meets.
  jpeg.insert(jpeg.begin() + 2, std::begin(app1), std::end(app1));
  ctx = NYXContext_createFromEncodedImage(jpeg.data(), static_cast<int>(jpeg.size()), e());
  ASSERT_NE(ctx, nullptr) << e.message();
  // The image 4 wide and 2 high comes back as 4 rows of 2 pixels, so the orientation was applied.
  EXPECT_EQ(readRequest(ctx).shape, (std::vector<long>{4, 2, 3}));

  // Transparency, 16-bit samples and grey images all give 8-bit RGB.
  struct Encoded {
    const char* name;
    cv::Mat image;
    const char* ext;
    Bytes firstPixel;  // red, green, blue
  };
  // Alpha is 0 everywhere but one pixel; the expected bytes show that alpha is dropped, not
  // blended.
  cv::Mat rgba(3, 4, CV_8UC4, cv::Scalar(10, 20, 30, 0));  // blue, green, red, alpha
  rgba.at<cv::Vec4b>(1, 1) = cv::Vec4b(1, 2, 3, 128);
  // 16-bit samples keep their high byte: 0x0a00, 0x1400 and 0x1e00 become 10, 20 and 30, and
  // 0x3200 becomes 50.
  const Encoded encoded[] = {
      {"transparent PNG", rgba, ".png", {30, 20, 10}},
      {"16-bit PNG", cv::Mat(3, 4, CV_16UC3, cv::Scalar(0x0a00, 0x1400, 0x1e00)), ".png", {30, 20, 10}},
      {"16-bit grey PNG", cv::Mat(3, 4, CV_16UC1, cv::Scalar(0x3200)), ".png", {50, 50, 50}},
      {"grey JPEG", cv::Mat(3, 4, CV_8UC1, cv::Scalar(128)), ".jpg", {128, 128, 128}},
  };
  for (const Encoded& c : encoded) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(c.ext, c.image, bytes)) << c.name;
    ctx = NYXContext_createFromEncodedImage(bytes.data(), static_cast<int>(bytes.size()), e());
    ASSERT_NE(ctx, nullptr) << c.name << ": " << e.message();
    const Result img = readRequest(ctx);
    EXPECT_EQ(img.shape, (std::vector<long>{3, 4, 3})) << c.name;
    EXPECT_EQ(Bytes(img.blob.begin(), img.blob.begin() + 3), c.firstPixel) << c.name;
    // Pixel (row 1, column 1) of an image 4 wide is pixel 5, so bytes 15 to 17; its BGRA (1, 2, 3,
    // 128) must come back as {3, 2, 1} whatever its alpha.
    if (c.image.type() == CV_8UC4) {
      EXPECT_EQ(Bytes(img.blob.begin() + 15, img.blob.begin() + 18), (Bytes{3, 2, 1}));
    }
    // Grey sources must give three equal channels in every pixel.
    if (c.image.channels() == 1) {
      for (std::size_t i = 0; i < img.blob.size(); i += 3) {
        ASSERT_EQ(img.blob[i], img.blob[i + 1]) << c.name;
        ASSERT_EQ(img.blob[i], img.blob[i + 2]) << c.name;
      }
    }
  }

  // Eight zero bytes are no image; createFromEncodedImage failures carry their own wrap code,
  // which differs from createFromFrame's.
  const Bytes zeros(8, 0);
  EXPECT_EQ(NYXContext_createFromEncodedImage(zeros.data(), 8, e()), nullptr);
  EXPECT_EQ(e.code(), 0x56234802u);
  EXPECT_NE(e.message().find(suffix(0x56234802)), std::string::npos);
  // Null data and a negative size are refused, whether or not the other argument is valid.
  EXPECT_EQ(NYXContext_createFromEncodedImage(nullptr, 0, e()), nullptr);
  EXPECT_EQ(e.code(), 0x56234802u);
  EXPECT_EQ(NYXContext_createFromEncodedImage(png.data(), -5, e()), nullptr);
  EXPECT_EQ(e.code(), 0x56234802u);
  EXPECT_EQ(NYXContext_createFromEncodedImage(nullptr, 100, e()), nullptr);
  EXPECT_EQ(e.code(), 0x56234802u);
}
