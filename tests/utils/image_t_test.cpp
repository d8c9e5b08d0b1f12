/*
 * Checks how the imaget makers (from cv::Mat, raw pointers, internal buffers and encoded files)
 * validate input and word their errors. It also checks how an image's colour forms are derived,
 * shared and cached. Images over application memory are marked temporary. cloneImage gives such an
 * image owned pixels once and returns that same clone on later calls. Other tests follow RGB and
 * BGR order, the registry of internal image buffers, EXIF orientation on decode and concurrent
 * first access to a conversion.
 */
#include "utils/image_t.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::messageOf;

using namespace imaget;

namespace {

// NV frames take rows * cols * 3 / 2 bytes: a full luma plane plus rows * cols / 2 chroma bytes.
// Each byte is set to i * 7 mod 256, so its position can be recognised.
std::vector<unsigned char> nvFrame(int rows, int cols) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(rows) * cols * 3 / 2);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 7);
  return buf;
}

// Inserts an APP1 segment carrying only an orientation after the SOI marker.
std::vector<unsigned char> withOrientation(std::vector<unsigned char> jpeg, unsigned char orientation) {
  // A 26-byte big-endian TIFF: the header, then one entry with tag 0x0112, format 3 and count 1.
  // The first two value bytes hold the orientation, and a zero next-IFD offset ends the block.
  const unsigned char tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                0, orientation, 0, 0, 0, 0, 0, 0};
  // The length counts its own two bytes, the six identifier bytes and the TIFF data: 2 + 6 + 26 =
  // 34, small enough for the low byte alone.
  std::vector<unsigned char> seg = {0xFF, 0xE1, 0, static_cast<unsigned char>(2 + 6 + sizeof(tiff)),
                                    'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), tiff, tiff + sizeof(tiff));
  // Index 2 is right after the two SOI bytes.
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  return jpeg;
}

}  // namespace

TEST(ImageTTest, FormsOfGreyAndColourImages) {
  cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(9));
  auto g = makeImageFromMat(grey, false, false);
  EXPECT_EQ(g->getBgr().data, grey.data);  // grey image: the grey form
  EXPECT_EQ(g->getBgr().channels(), 1);

  cv::Mat bgr(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  auto c = makeImageFromMat(bgr, false, false);
  const cv::Mat rgb1 = c->getRgb(), rgb2 = c->getRgb();
  // Each getRgb call returns a different buffer, with the channels swapped so BGR (1, 2, 3) reads
  // as (3, 2, 1).
  EXPECT_NE(rgb1.data, rgb2.data);
  EXPECT_EQ(rgb1.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
  int code = -1;
  // getAnyForm hands back the BGR original itself and sets code to 2.
  EXPECT_EQ(c->getAnyForm(code).data, bgr.data);
  EXPECT_EQ(code, 2);
}

TEST(ImageTTest, MatMakerChecks) {
  EXPECT_EQ(messageOf([] { makeImageFromMat(cv::Mat(), false, false); }),
            "Assertion '!bgr_or_gray_image.empty()' failed, error code: 0xd692cf78.");
  EXPECT_EQ(messageOf([] { makeImageFromMat(cv::Mat(2, 2, CV_32FC1), false, false); }),
            "Assertion 'bgr_or_gray_image.type() == CV_8UC3 || bgr_or_gray_image.type() == CV_8UC1' failed, "
            "error code: 0x50c24c31.");
  cv::Mat big(4, 4, CV_8UC1);
  // A column range of a 4 x 4 image has a row stride of 4 but a width of 2, so its rows are not
  // continuous.
  EXPECT_EQ(messageOf([&] { makeImageFromMat(big.colRange(0, 2), false, false); }),
            "Assertion 'bgr_or_gray_image.isContinuous()' failed, error code: 0x87d0d983.");
}

TEST(ImageTTest, RawImageMakerMessagesNameTheCaller) {
  unsigned char px[16] = {};
  struct Case {
    const void* data;
    int w, h, format;
    const char* expected;
  };
  // Format 7 is outside the accepted list, and formats 3 and 4 are the two NV layouts the
  // even-size checks apply to.
  const Case cases[] = {
      {px, 2, 2, 7,
       "Assertion 'format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_RGB || format == "
       "irawimage::FORMAT_BGR || format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12' "
       "failed (Capturer::capture: got wrong format from given IRawImage ), error code: 0x8ff747aa."},
      {px, 0, 2, 0,
       "Assertion 'width > 0 && height > 0' failed (Capturer::capture: got wrong image size ), error code: "
       "0xaaa08ac2."},
      {nullptr, 2, 2, 0,
       "Assertion 'image_data' failed (Capturer::capture: got NULL data pointer from given IRawImage ), error "
       "code: 0xdacf2a5b."},
      {px, 2, 3, 3,
       "Assertion 'height % 2 == 0' failed (Capturer::capture: only even size supported for YUV_NV21 and "
       "YUV_NV12 ), error code: 0xb9b5feb2."},
      {px, 3, 2, 4,
       "Assertion 'width % 2 == 0' failed (Capturer::capture: only even size supported for YUV_NV21 and "
       "YUV_NV12 ), error code: 0xce4a4379."},
      // height * 3 / 2 does not fit an int (and height * 3 alone would wrap).
      {px, 2, 2147483646, 3,
       "Assertion 'height * 3 / 2 <= INT_MAX' failed (Capturer::capture: image height too large for YUV_NV21 "
       "and YUV_NV12 ), error code: 0x4f3a8d62."},
  };
  // Each case fails on its first broken condition; for the last, 2147483646 * 3 / 2 = 3221225469
  // passes INT_MAX. Below, 1431655766 * 3 / 2 = 2147483649 is just over INT_MAX, while 1431655764
  // * 3 / 2 = 2147483646 fits. 1431655765 is odd and would fail the even-height check.
  for (const auto& c : cases)
    EXPECT_EQ(messageOf([&] { makeImageFromRawImage(c.data, c.w, c.h, c.format, false, "Capturer::capture"); }),
              c.expected);
  // The buffer maker refuses the same height before allocating anything.
  EXPECT_EQ(messageOf([] { makeImageFromRawImageBuffer(2, 1431655766, 4, "t"); }),
            "Assertion 'height * 3 / 2 <= INT_MAX' failed (t: image height too large for YUV_NV21 and YUV_NV12 ), "
            "error code: 0x4f3a8d62.");
  // The largest height that fits is the last one accepted.
  EXPECT_EQ(makeImageFromRawImage(px, 2, 1431655764, 3, false, "t")->getOriginal().rows, 2147483646);
}

TEST(ImageTTest, NvGreyFormNeverRefersToApplicationMemory) {
  auto frame = nvFrame(4, 8);
  auto temp = makeImageFromRawImage(frame.data(), 8, 4, irawimage::FORMAT_YUV_NV21, false, "t");
  EXPECT_TRUE(temp->temporary);
  EXPECT_TRUE(temp->is_original_yuv_nv());
  // For a temporary NV image the grey form is a copy, not a view of the frame. With 8 columns, row
  // 1 starts at byte 8, so (1, 3) matches frame[11].
  const cv::Mat g = temp->getGray();
  EXPECT_NE(g.data, frame.data());
  EXPECT_EQ(g.at<uchar>(1, 3), frame[8 + 3]);

  // An image from the buffer maker owns its pixels and is not temporary, so its grey form can be a
  // view.
  auto owned = makeImageFromRawImageBuffer(8, 4, irawimage::FORMAT_YUV_NV12, "LumivexService::createInternalImageBuffer");
  EXPECT_FALSE(owned->temporary);
  EXPECT_EQ(owned->getGray().data, owned->getOriginal().data);  // a view of the luma plane
}

TEST(ImageTTest, CloneOwnsPixelsAndIsMadeOnce) {
  auto frame = nvFrame(4, 8);
  auto temp = makeImageFromRawImage(frame.data(), 8, 4, irawimage::FORMAT_YUV_NV21, false, "t");
  const cv::Mat bgrBefore = temp->getBgr();
  // Cloning the temporary image twice yields the same clone, and cloning an owned image returns it
  // unchanged.
  auto copy = cloneImage(temp);
  EXPECT_FALSE(copy->temporary);
  EXPECT_EQ(cloneImage(temp), copy);
  EXPECT_EQ(cloneImage(copy), copy);
  EXPECT_NE(copy->getOriginal().data, frame.data());
  EXPECT_EQ(copy->getBgr().data, bgrBefore.data);  // derived forms carried over
  frame.assign(frame.size(), 0);                    // the application reuses its buffer
  // Byte (0, 1) was 1 * 7 = 7 before the frame was zeroed, and the clone keeps it.
  EXPECT_EQ(copy->getOriginal().at<uchar>(0, 1), static_cast<uchar>(7));
  EXPECT_EQ(messageOf([] { cloneImage(nullptr); }), "Assertion 'src' failed, error code: 0xca9d6224.");
}

TEST(ImageTTest, ColourOrderDependsOnOriginalFormatOnly) {
  std::vector<unsigned char> rgb = {10, 20, 30, 40, 50, 60};
  // For an RGB original, getColorOrGray keeps RGB order whether or not a BGR form has been
  // derived.
  auto img = makeImageFromRawImage(rgb.data(), 2, 1, irawimage::FORMAT_RGB, false, "t");
  EXPECT_EQ(img->getColorOrGray().at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
  img->getBgr();  // another component makes the BGR form
  EXPECT_EQ(img->getColorOrGray().at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(img->getBgr().at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
}

TEST(ImageTTest, InternalImageBufferReferences) {
  // The registered value is the address of a heap-held ImagePtr. That address, with
  // INTERNAL_IMAGE_FLAG in the format, resolves to the image it holds.
  auto holder = std::make_unique<ImagePtr>(makeImageFromRawImageBuffer(8, 4, irawimage::FORMAT_BGR, "x"));
  registerInternalImageReference(holder.get());
  const int flagged = irawimage::FORMAT_BGR | INTERNAL_IMAGE_FLAG;
  // Width, height and format must all match the held image, and each mismatch below has its own
  // code.
  EXPECT_EQ(makeImageFromRawImage(holder.get(), 8, 4, flagged, false, "t"), *holder);
  EXPECT_EQ(messageOf([&] { makeImageFromRawImage(holder.get(), 6, 4, flagged, false, "t"); }),
            "Assertion failed, error code: 0x05193e50.");
  EXPECT_EQ(messageOf([&] { makeImageFromRawImage(holder.get(), 8, 2, flagged, false, "t"); }),
            "Assertion failed, error code: 0xa2d64183.");
  EXPECT_EQ(messageOf([&] {
              makeImageFromRawImage(holder.get(), 8, 4, irawimage::FORMAT_RGB | INTERNAL_IMAGE_FLAG, false, "t");
            }),
            "Assertion failed, error code: 0xbd0d080b.");
  // Once unregistered, the same address is refused with a not-live message, and so is any byte
  // buffer that was never registered.
  unregisterInternalImageReference(holder.get());
  EXPECT_NE(messageOf([&] { makeImageFromRawImage(holder.get(), 8, 4, flagged, false, "t"); })
                .find("data pointer is not a live internal image buffer"),
            std::string::npos);
  unsigned char bytes[64] = {};
  EXPECT_THROW(makeImageFromRawImage(bytes, 8, 4, flagged, false, "t"), nyx::utils::rassert::Error);
}

TEST(ImageTTest, DecodeAlphaAndOrientation) {
  cv::Mat bgra(3, 4, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  std::vector<unsigned char> png;
  cv::imencode(".png", bgra, png);
  // An alpha of 255 everywhere is dropped, and the image reports BGR as its original format.
  auto img = decodeImage(png.data(), static_cast<int>(png.size()), false, "t");
  EXPECT_EQ(img->original_format, irawimage::FORMAT_BGR);
  EXPECT_EQ(img->getBgr().at<cv::Vec3b>(2, 3), cv::Vec3b(1, 2, 3));

  // A single alpha value of 254 is enough for the decoder to refuse the image.
  bgra.at<cv::Vec4b>(1, 1)[3] = 254;
  cv::imencode(".png", bgra, png);
  EXPECT_EQ(messageOf([&] { decodeImage(png.data(), static_cast<int>(png.size()), false, "RawSample::load"); }),
            "Assertion 'alpha == 255' failed (RawSample::load: image has non-trivial alpha channel ), error code: "
            "0xf61fbb42.");

  cv::Mat wide(20, 40, CV_8UC1, cv::Scalar(0));
  wide(cv::Rect(0, 0, 8, 8)).setTo(255);  // bright top-left corner
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", wide, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100});
  // Orientation 6 makes the decoder rotate the image: 40 columns by 20 rows become 20 columns by
  // 40 rows. The bright 8 x 8 block ends up in columns 12 to 19 of rows 0 to 7, where (2, 17)
  // lies.
  const auto turned = withOrientation(jpeg, 6);
  auto up = decodeImage(turned.data(), static_cast<int>(turned.size()), false, "t");
  ASSERT_EQ(up->rows, 40);
  ASSERT_EQ(up->cols, 20);
  EXPECT_GT(up->getGray().at<uchar>(2, 17), 200);  // quarter turn clockwise: now top-right
  EXPECT_LT(up->getGray().at<uchar>(2, 2), 50);

  EXPECT_EQ(messageOf([] { decodeImage(nullptr, 3, false, "t"); }),
            "Assertion 'data != __null' failed (t: got NULL data pointer ), error code: 0xe4f58948.");
  // These four bytes are no image format the decoder knows, so it yields an empty Mat.
  const unsigned char junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(messageOf([&] { decodeImage(junk, 4, false, "t"); }),
            "Assertion '!cv_image.empty()' failed (t: image decode failed ), error code: 0x9fc40b20.");
}

TEST(ImageTTest, ConcurrentReadersShareOneConversion) {
  auto frame = nvFrame(64, 96);
  // The NV original of a 96 x 64 image holds 96 rows of 96 bytes, and the copy below fills all of
  // them.
  auto img = makeImageFromRawImageBuffer(96, 64, irawimage::FORMAT_YUV_NV21, "t");
  std::memcpy(img->getOriginal().data, frame.data(), frame.size());
  std::vector<const uchar*> seen(8);
  std::vector<std::thread> threads;
  // Even threads ask for grey and odd ones for BGR at once. Every thread of each parity must see
  // the same buffer, so each conversion is made once.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = (t % 2 ? img->getBgr() : img->getGray()).data; });
  for (auto& th : threads) th.join();
  for (int t = 2; t < 8; ++t) EXPECT_EQ(seen[t], seen[t % 2]);
}
