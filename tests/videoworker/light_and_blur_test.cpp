// The light-and-blur check of the eye region: crop geometry, light measures,
// blur measure and the verdict.
#include "videoworker/light_and_blur.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"

namespace lumivex_test {
namespace {

using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::korrinvideoworker::blurMeasure;
using zorb::lumivex::korrinvideoworker::checkLightAndBlur;
using zorb::lumivex::korrinvideoworker::eyeRegionCrop;
using zorb::lumivex::korrinvideoworker::lightMeasures;

// Binary noise of 0 and 255: all fine detail.
cv::Mat sharpPattern(int rows, int cols, unsigned seed) {
  cv::Mat m(rows, cols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 2);
  return m * 255;
}

NyxKeyPoints eyes(cv::Point2f left, cv::Point2f right) { return nyx::fitter::keyPointsFromTwoPoints(left, right); }

TEST(LightAndBlur, CropPutsTheEyesAtTheirPlacesAndZeroOutside) {
  cv::Mat grey(100, 120, CV_8UC1, cv::Scalar(9));
  grey.at<unsigned char>(30, 40) = 200;  // left eye
  grey.at<unsigned char>(30, 64) = 100;  // right eye
  const cv::Mat crop = eyeRegionCrop(imaget::makeImageFromMat(grey, false, false), eyes({40, 30}, {64, 30}));
  ASSERT_EQ(crop.size(), cv::Size(40, 44));
  EXPECT_EQ(crop.at<unsigned char>(12, 8), 200);
  EXPECT_EQ(crop.at<unsigned char>(12, 32), 100);
  EXPECT_EQ(crop.at<unsigned char>(0, 0), 9);
  // Eyes near the top-left corner: the crop's top rows lie above the image.
  const cv::Mat outside = eyeRegionCrop(imaget::makeImageFromMat(grey, false, false), eyes({8, 2}, {32, 2}));
  EXPECT_EQ(outside.at<unsigned char>(0, 0), 0);
  EXPECT_EQ(outside.at<unsigned char>(43, 39), 9);
}

TEST(LightAndBlur, LightMeasuresOfUniformAndSplitCrops) {
  struct Case {
    int value;
    int brightness;
    int range;
  };
  for (const Case& c : {Case{128, 128, 0}, Case{1, 1, 0}, Case{0, 0, 255}, Case{255, 255, 0}}) {
    std::int32_t brightness = -1, range = -1;
    lightMeasures(cv::Mat(44, 40, CV_8UC1, cv::Scalar(c.value)), brightness, range);
    EXPECT_EQ(brightness, c.brightness) << c.value;
    EXPECT_EQ(range, c.range) << c.value;
  }
  // 1760 pixels, the tenth is 176: 175 pixels of 250 and the rest 50 put the
  // upper value at 50; the lower value is 50 too.
  cv::Mat crop(44, 40, CV_8UC1, cv::Scalar(50));
  for (int i = 0; i < 175; ++i) crop.at<unsigned char>(i / 40, i % 40) = 250;
  std::int32_t brightness = 0, range = 0;
  lightMeasures(crop, brightness, range);
  EXPECT_EQ(brightness, (175 * 250 + 1585 * 50) / 1760);
  EXPECT_EQ(range, 0);
  crop.at<unsigned char>(43, 39) = 250;  // 176 bright pixels: upper 250
  crop.at<unsigned char>(43, 38) = 10;
  lightMeasures(crop, brightness, range);
  EXPECT_EQ(range, 250 - 50);
  // Not continuous.
  cv::Mat wide(44, 80, CV_8UC1, cv::Scalar(1));
  EXPECT_EQ(messageOf([&] { lightMeasures(wide(cv::Rect(0, 0, 40, 44)), brightness, range); }),
            "Assertion 'crop.isContinuous()' failed, error code: 0x51f824c5.");
}

TEST(LightAndBlur, BlurMeasureIsSmallForSharpDetailAndGrowsWithBlur) {
  const cv::Mat sharp = sharpPattern(44, 40, 7);
  cv::Mat blurred, twice;
  cv::blur(sharp, blurred, cv::Size(7, 7));
  cv::blur(blurred, twice, cv::Size(7, 7));
  const float sharp_measure = blurMeasure(sharp);
  const float blurred_measure = blurMeasure(blurred);
  // Goldens of OpenCV 4.6.
  EXPECT_NEAR(sharp_measure, 0.105336197f, 1e-5f);
  EXPECT_NEAR(blurred_measure, 0.136364222f, 1e-5f);
  EXPECT_LT(blurred_measure, blurMeasure(twice));
  // No detail at all: 0 / 0 fails every threshold.
  EXPECT_TRUE(std::isnan(blurMeasure(cv::Mat(44, 40, CV_8UC1, cv::Scalar(77)))));
}

TEST(LightAndBlur, VerdictOnTheEyeRegion) {
  const NyxKeyPoints kp = eyes({60, 50}, {100, 50});
  const imaget::ImagePtr uniform = imaget::makeImageFromMat(cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(128)), false,
                                                            false);
  EXPECT_FALSE(checkLightAndBlur(uniform, kp, 1, 1, 10.f));  // range 0

  cv::Mat pattern;
  cv::cvtColor(sharpPattern(120, 160, 3), pattern, cv::COLOR_GRAY2BGR);
  const imaget::ImagePtr sharp = imaget::makeImageFromMat(pattern, false, false);
  EXPECT_TRUE(checkLightAndBlur(sharp, kp, 100, 200, 0.5f));
  EXPECT_FALSE(checkLightAndBlur(sharp, kp, 200, 200, 0.5f));   // too dark for this threshold
  EXPECT_FALSE(checkLightAndBlur(sharp, kp, 100, 256, 0.5f));   // range at most 255
  EXPECT_FALSE(checkLightAndBlur(sharp, kp, 100, 200, 0.01f));  // not sharp enough

  EXPECT_EQ(messageOf([&] { checkLightAndBlur(nullptr, kp, 1, 1, 1.f); }),
            "Assertion 'image' failed, error code: 0x90d9e2c8.");
}

}  // namespace
}  // namespace lumivex_test
