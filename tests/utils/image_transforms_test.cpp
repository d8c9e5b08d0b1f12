/*
 * Checks the image transforms on NV, grey and BGR images: crop and scale with its size rounding
 * and refusals, raw-data windows and mirroring. It also covers affine warps and the form their
 * results take, antialiased shrinking, and the checks that refuse sizes whose arithmetic would
 * pass INT_MAX or 2 GiB. nvImage fills every byte of an NV buffer, chroma rows included, with a
 * pattern from row and column, so copied bytes can be traced to their source. Error checks compare
 * the full message text, code included.
 */
#include "utils/image_transforms.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::messageOf;

using namespace imaget;

namespace {

ImagePtr nvImage(int rows, int cols, int format = irawimage::FORMAT_YUV_NV21) {
  auto img = makeImageFromRawImageBuffer(cols, rows, format, "t");
  cv::Mat nv = img->getOriginal();
  // Value (31r + 7c) mod 256 identifies each byte's position.
  for (int r = 0; r < nv.rows; ++r)
    for (int c = 0; c < nv.cols; ++c) nv.at<uchar>(r, c) = static_cast<uchar>((r * 31 + c * 7) & 0xff);
  return img;
}

}  // namespace

TEST(ImageTransformsTest, NvCropAndScaleSizes) {
  auto nv = nvImage(480, 640);
  // Exactly half size of an NV image gives a BGR result.
  auto half = cropAndScaleImage(nv, cv::Rect(0, 0, 640, 480), 0.5f);
  EXPECT_EQ(half->original_format, irawimage::FORMAT_BGR);
  EXPECT_EQ(half->cols, 320);
  EXPECT_EQ(half->rows, 240);

  // A scale just below one half keeps the NV layout, and the sizes match the nearest even values.
  // 640 * 0.498 = 318.72 gives 318, and 480 * 0.498 = 239.04 gives 240, whose NV buffer has 240 *
  // 3 / 2 = 360 rows.
  auto almost = cropAndScaleImage(nv, cv::Rect(0, 0, 640, 480), 0.498f);
  EXPECT_EQ(almost->original_format, irawimage::FORMAT_YUV_NV21);
  EXPECT_EQ(almost->cols, 318);
  EXPECT_EQ(almost->rows, 240);
  EXPECT_EQ(almost->getOriginal().rows, 360);

  // 100 * 0.33 = 33 and 60 * 0.33 = 19.8 come out as 34 and 20.
  auto window = cropAndScaleImage(nv, cv::Rect(10, 20, 100, 60), 0.33f);
  EXPECT_EQ(window->cols, 34);
  EXPECT_EQ(window->rows, 20);

  // A full crop at scale 1 returns the same image object, and an odd x is refused for NV sources.
  EXPECT_EQ(cropAndScaleImage(nv, cv::Rect(0, 0, 640, 480), 1.f), nv);
  EXPECT_EQ(messageOf([&] { cropAndScaleImage(nv, cv::Rect(1, 0, 10, 10), 1.f); }),
            "Assertion 'even_crop' failed, error code: 0xf9b6a308.");
}

TEST(ImageTransformsTest, NvWindowCopiesPlanesWithoutSplittingPairs) {
  auto nv = nvImage(8, 12, irawimage::FORMAT_YUV_NV12);
  // Crop at x 4, y 2, 6 wide and 4 high: the result buffer holds 4 luma rows and 2 chroma rows of
  // 6 bytes.
  auto w = cropAndScaleImage(nv, cv::Rect(4, 2, 6, 4), 1.f);
  const cv::Mat src = nv->getOriginal(), dst = w->getOriginal();
  ASSERT_EQ(dst.size(), cv::Size(6, 6));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(dst.at<uchar>(r, c), src.at<uchar>(2 + r, 4 + c));
  // Chroma starts at source row 8, and luma row 2 maps to chroma row 1, hence 8 + 1 + r. An even x
  // keeps each 2-byte chroma pair whole, at the same column offset.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(dst.at<uchar>(4 + r, c), src.at<uchar>(8 + 1 + r, 4 + c));
}

TEST(ImageTransformsTest, PlainCropAndScaleRoundToNearest) {
  cv::Mat grey(51, 101, CV_8UC1, cv::Scalar(5));
  auto img = makeImageFromMat(grey, false, false);
  // 101 * 0.5 = 50.5 and 51 * 0.5 = 25.5 round up to 51 and 26.
  auto small = cropAndScaleImage(img, cv::Rect(0, 0, 101, 51), 0.5f);
  EXPECT_EQ(small->cols, 51);
  EXPECT_EQ(small->rows, 26);
  EXPECT_EQ(cropAndScaleImage(img, cv::Rect(0, 0, 101, 51), 1.f), img);
  struct Case {
    cv::Rect crop;
    float scale;
    const char* expected;
  };
  // Width 1 at scale 0.5 truncates to 0, and x 95 plus width 10 gives 105, past 101 columns. The
  // height case fails with a bare message.
  const Case cases[] = {
      {{0, 0, 10, 10}, 0.f, "Assertion 'scale > 0' failed, error code: 0x8cd353d0."},
      {{0, 0, 10, 10}, 1.5f, "Assertion 'scale <= 1' failed, error code: 0x2aa44166."},
      {{-1, 0, 10, 10}, 1.f, "Assertion 'crop.x >= 0' failed, error code: 0xbace79c9."},
      {{0, 0, 1, 10}, 0.5f, "Assertion 'int( crop.width * scale ) > 0' failed, error code: 0xd0ab29c8."},
      {{95, 0, 10, 10}, 1.f, "Assertion 'crop.x + crop.width <= src->cols' failed, error code: 0x7c2d14b6."},
      {{0, 0, 10, 1}, 0.2f, "Assertion failed, error code: 0x9023fa64."},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf([&] { cropAndScaleImage(img, c.crop, c.scale); }), c.expected);
}

TEST(ImageTransformsTest, RawDataWindow) {
  std::vector<unsigned char> bgr(10 * 6 * 3);
  for (std::size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<unsigned char>(i);
  // With the fifth argument false, the image refers to the caller's data and is temporary. With it
  // true and a 10 x 6 data area, the window at offset (2, 1) is not temporary.
  auto whole = makeImageFromRawData(bgr.data(), 10, 6, irawimage::FORMAT_BGR, false, 0, 0, 0, 0, false, "t");
  EXPECT_TRUE(whole->temporary);
  auto part = makeImageFromRawData(bgr.data(), 4, 3, irawimage::FORMAT_BGR, true, 2, 1, 10, 6, false, "t");
  EXPECT_FALSE(part->temporary);
  EXPECT_EQ(part->cols, 4);
  EXPECT_EQ(part->rows, 3);
  // Window pixel (0, 0) is data row 1, column 2, at byte (1 * 10 + 2) * 3 = 36.
  EXPECT_EQ(part->getBgr().at<cv::Vec3b>(0, 0)[0], bgr[(1 * 10 + 2) * 3]);
  EXPECT_EQ(messageOf([&] {
              // Offset 7 plus width 4 is 11, past the data width of 10.
              makeImageFromRawData(bgr.data(), 4, 3, irawimage::FORMAT_BGR, true, 7, 1, 10, 6, false, "t");
            }),
            "Assertion 'data_width >= image_width + offset_x' failed, error code: 0x9d4f50b3.");
  std::vector<unsigned char> nv(8 * 8 * 3 / 2);
  EXPECT_EQ(messageOf([&] {
              makeImageFromRawData(nv.data(), 4, 4, irawimage::FORMAT_YUV_NV21, true, 1, 2, 8, 8, false, "Cap");
            }),
            "Assertion 'offset_x % 2 == 0' failed (Cap: YUV_NV21 and YUV_NV12 require even offset_x ), error code: "
            "0x197970bb.");
}

TEST(ImageTransformsTest, MirrorKeepsChromaPairs) {
  auto nv = nvImage(4, 8);
  auto m = mirrorImage(nv);
  const cv::Mat src = nv->getOriginal(), dst = m->getOriginal();
  // Luma row 0 comes out reversed.
  for (int c = 0; c < 8; ++c) EXPECT_EQ(dst.at<uchar>(0, c), src.at<uchar>(0, 7 - c));
  // chroma pair 0 of line 0 moves to pair 3, bytes in the same order
  EXPECT_EQ(dst.at<uchar>(4, 6), src.at<uchar>(4, 0));
  EXPECT_EQ(dst.at<uchar>(4, 7), src.at<uchar>(4, 1));
}

TEST(ImageTransformsTest, WarpResultForms) {
  auto nv = nvImage(8, 8);
  const cv::Matx23f id(1, 0, 0, 0, 1, 0);
  // An NV result needs an even width unless the grey form is enough; an odd height of 5 is
  // accepted.
  EXPECT_EQ(messageOf([&] {
              warpAffineImage(false, nv, id, cv::Size(5, 4), false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, {});
            }),
            "Assertion 'gray_is_enough || dsize.width % 2 == 0' failed, error code: 0xba164c7b.");
  auto odd = warpAffineImage(false, nv, id, cv::Size(6, 5), false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, {});
  EXPECT_EQ(odd->original_format, irawimage::FORMAT_YUV_NV21);
  EXPECT_EQ(odd->getOriginal().rows, 8);  // (3 * 5 + 1) / 2
  // With the first argument true, the grey warp of an NV source takes the luma bytes directly.
  auto grey = warpAffineImage(true, nv, id, cv::Size(5, 4), false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, {});
  EXPECT_FALSE(grey->colored);
  EXPECT_EQ(grey->getGray().at<uchar>(1, 1), nv->getOriginal().at<uchar>(1, 1));

  cv::Mat bgr(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  auto colour = makeImageFromMat(bgr, false, false);
  // For a colour source, the first argument alone still gives a coloured result. Only once the
  // grey form has been derived does the same call return grey.
  auto c = warpAffineImage(true, colour, id, cv::Size(5, 5), false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, {});
  EXPECT_TRUE(c->colored);
  colour->getGray();
  auto g = warpAffineImage(true, colour, id, cv::Size(5, 5), false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, {});
  EXPECT_FALSE(g->colored);
  EXPECT_EQ(messageOf([&] {
              // The transform must be single-channel float, so a CV_64F identity is refused.
              warpImage(true, colour, cv::Mat::eye(2, 3, CV_64F), cv::Size(4, 4), false, 1, 0, {});
            }),
            "Assertion 'transform_m.type() == CV_32FC1' failed, error code: 0x23584bb8.");
}

TEST(ImageTransformsTest, AntialiasedShrinkAveragesBlocks) {
  // Scale 5 gives max(2, ceil(2.5)) = 3.
  EXPECT_EQ(antialiasingFactor(cv::Matx23f(5, 0, 0, 0, 5, 0)), 3);
  cv::Mat stripes(100, 100, CV_8UC1);
  // Columns alternate 0 and 255.
  for (int c = 0; c < 100; ++c) stripes.col(c).setTo(c % 2 ? 255 : 0);
  cv::Mat plain, smooth;
  const cv::Matx23f shrink(5, 0, 0, 0, 5, 0);
  // Without antialiasing, the inverse map samples source column 5x, whose parity follows x, so the
  // interior still spans 0 to 255. The antialiased path averages neighbouring columns and keeps
  // every interior value between 40 and 215.
  warpAffineAntialiased(stripes, plain, shrink, cv::Size(20, 20), false,
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, {});
  warpAffineAntialiased(stripes, smooth, shrink, cv::Size(20, 20), true,
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, {});
  double lo, hi;
  cv::minMaxLoc(smooth(cv::Rect(2, 2, 16, 16)), &lo, &hi);
  EXPECT_GT(lo, 40);
  EXPECT_LT(hi, 215);
  cv::minMaxLoc(plain(cv::Rect(2, 2, 16, 16)), &lo, &hi);
  EXPECT_EQ(hi - lo, 255);  // point sampling keeps the aliasing
  EXPECT_EQ(messageOf([&] {
              // Only INTER_LINEAR combined with WARP_INVERSE_MAP is accepted.
              warpAffineAntialiased(stripes, smooth, shrink, cv::Size(4, 4), true, cv::INTER_NEAREST,
                                    cv::BORDER_CONSTANT, {});
            }),
            "Assertion '(cv::INTER_LINEAR | cv::WARP_INVERSE_MAP) == flags' failed, error code: 0xb99b8d51.");
}

TEST(ImageTransformsTest, SizeArithmeticDoesNotWrap) {
  // Each case pairs this size with an offset or position of 100, whose sum passes INT_MAX; the
  // checks must still refuse.
  const int big = 2147483600;
  std::vector<unsigned char> bgr(10 * 6 * 3);
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  auto nv = nvImage(8, 8);
  const cv::Matx23f id(1, 0, 0, 0, 1, 0);
  cv::Mat stripes(8, 8, CV_8UC1, cv::Scalar(0)), out;
  const Case cases[] = {
      {[&] { makeImageFromRawData(bgr.data(), big, 3, irawimage::FORMAT_BGR, true, 100, 0, 10, 6, false, "t"); },
       "Assertion 'data_width >= image_width + offset_x' failed, error code: 0x9d4f50b3."},
      {[&] { makeImageFromRawData(bgr.data(), 4, big, irawimage::FORMAT_BGR, true, 0, 100, 10, 6, false, "t"); },
       "Assertion 'data_height >= image_height + offset_y' failed, error code: 0x40b38cb2."},
      {[&] { cropAndScaleImage(nv, cv::Rect(100, 0, big, 2), 1.f); },
       "Assertion 'crop.x + crop.width <= src->cols' failed, error code: 0x7c2d14b6."},
      {[&] { cropAndScaleImage(nv, cv::Rect(0, 100, 2, big), 1.f); },
       "Assertion 'crop.y + crop.height <= src->rows' failed, error code: 0x76cf44cb."},
      {[&] {
         // 2147483000 * 3 / 2 NV rows exceed INT_MAX.
         warpAffineImage(false, nv, id, cv::Size(2, 2147483000), false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, {});
       },
       "Assertion failed (warp to 2 x 2147483000 in YUV_NV21 or YUV_NV12 layout), error code: 0x5d28e3f1."},
      // A shrink by 1000 wants a supersampled image 500 times the destination.
      {[&] {
         // Scale 1000 gives factor max(2, ceil(500)) = 500, and 5000000 * 500 columns cannot be
         // held in an int.
         warpAffineAntialiased(stripes, out, cv::Matx23f(1000, 0, 0, 0, 1000, 0), cv::Size(5000000, 4), true,
                               cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, {});
       },
       "Assertion failed (antialiased warp to 5000000 x 4 needs a 500 times larger image), error code: "
       "0x7b1e0c95."},
      // Destinations beyond 2 GiB are refused before anything is allocated:
      // a plain warp, the NV layout, and a supersampled image of 50000 x 50000.
      {[&] {
         // 50000 * 50000 = 2.5e9 one-byte pixels exceed 2 GiB, which is 2147483648 bytes.
         warpAffineAntialiased(stripes, out, id, cv::Size(50000, 50000), false, cv::INTER_LINEAR,
                               cv::BORDER_CONSTANT, {});
       },
       "Assertion failed (warp to 50000 x 50000 needs more than 2 GiB), error code: 0x2f91c6b7."},
      {[&] {
         // The NV layout of 40000 x 40000 has 60000 rows, 2.4e9 bytes.
         warpAffineImage(false, nv, id, cv::Size(40000, 40000), false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, {});
       },
       "Assertion failed (warp to 40000 x 60000 needs more than 2 GiB), error code: 0x2f91c6b7."},
      {[&] {
         // Scale 100 gives factor 50, and the 50000 x 50000 supersampled image again passes 2 GiB.
         warpAffineAntialiased(stripes, out, cv::Matx23f(100, 0, 0, 0, 100, 0), cv::Size(1000, 1000), true,
                               cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, {});
       },
       "Assertion failed (antialiased warp to 1000 x 1000 needs a 50 times larger image), error code: "
       "0x7b1e0c95."},
  };
  for (const Case& c : cases) EXPECT_EQ(messageOf(c.call), c.expected);
  // Factors of shrinks too large for an int are bounded, not counted up to.
  EXPECT_EQ(antialiasingFactor(cv::Matx23f(1e20f, 0, 0, 0, 1e20f, 0)), INT_MAX);
  // An infinite scale is bounded to INT_MAX the same way.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(antialiasingFactor(cv::Matx23f(inf, 0, 0, 0, inf, 0)), INT_MAX);
  // 2.5 and 4 give 2, 4.0001 gives 3, 9 gives 5 and 1000 gives 500.
  for (float s : {2.5f, 4.f, 4.0001f, 9.f, 1000.f}) EXPECT_EQ(antialiasingFactor(cv::Matx23f(s, 0, 0, 0, s, 0)),
                                                              std::max(2, static_cast<int>(std::ceil(s / 2))))
      << s;
}
