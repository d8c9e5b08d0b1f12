/*
 * Tests the image-statistics helpers in nyx: unique values, mean brightness and RMS contrast,
 * histogram statistics, mirror, band and block similarity, and noise estimates. It also tests the
 * FocusMeasure class: its fixed 8x8 kernel, its sharpness score, and its static auto-contrast.
 * Inputs are small hand-built matrices with worked results, or seeded uniform noise from Noise.
 * Failures are checked through nyx rassert Error codes or cv::Exception fields.
 */
#include "estimators/libquality/focus_measure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"

namespace {

using nyx::utils::rassert::Error;

cv::Mat Noise(int rows, int cols, int type, unsigned seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  // The upper bound 256 is exclusive, so 8-bit fills reach 255. The seed makes every call
  // repeatable.
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

TEST(UniqueValuesTest, KeepsFirstAppearanceOrderEveryNanAndSortsOnRequest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cv::Mat m = (cv::Mat_<float>(2, 3) << 3.f, 1.f, nan, 1.f, nan, 2.f);
  // NaN never compares equal to itself, so each NaN is kept as its own value: six entries with one
  // repeated 1 give five.
  const auto unsorted = nyx::UniqueValues(m, false);
  ASSERT_EQ(unsorted.size(), 5u);
  EXPECT_EQ(unsorted[0], 3.f);
  EXPECT_EQ(unsorted[1], 1.f);
  EXPECT_TRUE(std::isnan(unsorted[2]));
  EXPECT_TRUE(std::isnan(unsorted[3]));
  EXPECT_EQ(unsorted[4], 2.f);
  // Sorting also removes duplicates: 5, 2, 5, -1 becomes -1, 2, 5.
  const auto sorted = nyx::UniqueValues((cv::Mat_<float>(1, 4) << 5.f, 2.f, 5.f, -1.f), true);
  EXPECT_EQ(sorted, (std::vector<float>{-1.f, 2.f, 5.f}));
  EXPECT_TRUE(nyx::UniqueValues(cv::Mat(), true).empty());
}

TEST(UniqueValuesTest, RefusesMultiChannelAndNonFloatMatrices) {
  try {
    nyx::UniqueValues(cv::Mat(2, 2, CV_32FC3, cv::Scalar::all(0)), false);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xf15ce51au);
    EXPECT_STREQ(e.what(),
                 "Assertion failed (This method works only with 1-channel Mat), error code: "
                 "0xf15ce51a.");
  }
  try {
    // A single-channel 8-bit matrix fails a different check from the multi-channel one.
    nyx::UniqueValues(cv::Mat(2, 2, CV_8UC1, cv::Scalar::all(0)), false);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x3b8f06c4u);
  }
}

TEST(BrightnessContrastTest, MeanBrightnessAndRmsContrast) {
  // The channel means are 10, 20 and 60, averaging 30.
  cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(10, 20, 60));
  EXPECT_FLOAT_EQ(nyx::MeanBrightness(bgr), 30.f);
  EXPECT_FLOAT_EQ(nyx::MeanBrightness(cv::Mat(2, 2, CV_8UC1, cv::Scalar(30))), 10.f);
  // Differences 10, 0, 40 from level 20 in every pixel: sqrt((100 + 1600) / 3).
  EXPECT_FLOAT_EQ(nyx::RmsContrast(bgr, 20.f), static_cast<float>(std::sqrt(1700.0 / 3.0)));
  try {
    // A single-channel image with level 0 is rejected with its own code.
    nyx::RmsContrast(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 0.f);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x5d1e7a93u);
  }
}

TEST(HistogramTest, MeanStdContrastAndRange) {
  cv::Mat m(1, 4, CV_8UC1);
  // Values 10, 10, 30, 30: mean 20, standard deviation 10, contrast 2*10/30, range 30 - 10 = 20.
  m.at<uchar>(0) = 10; m.at<uchar>(1) = 10; m.at<uchar>(2) = 30; m.at<uchar>(3) = 30;
  double mean = 0, sd = 0;
  nyx::HistogramMeanStd(m, mean, sd);
  EXPECT_DOUBLE_EQ(mean, 20.0);
  EXPECT_DOUBLE_EQ(sd, 10.0);
  EXPECT_DOUBLE_EQ(nyx::HistogramContrast(m), 2.0 * 10.0 / 30.0);
  EXPECT_DOUBLE_EQ(nyx::IntensityRange(m), 20.0);
  // Non-zero accumulators are added to.
  double mean2 = 5, sd2 = 0;
  nyx::HistogramMeanStd(m, mean2, sd2);
  EXPECT_DOUBLE_EQ(mean2, 25.0);
}

TEST(SimilarityTest, NarrowAndFlatImagesGiveZero) {
  // Eleven columns is too narrow, so both similarities return 0 instead of comparing blocks.
  const cv::Mat narrow = Noise(20, 11, CV_8UC1, 1);
  EXPECT_EQ(nyx::MirrorSymmetry(narrow), 0.0);
  EXPECT_EQ(nyx::BandSimilarity(narrow), 0.0);
  EXPECT_EQ(nyx::MirrorSymmetry(cv::Mat(48, 48, CV_8UC1, cv::Scalar(90))), 0.0);
  double sa = -1, sb = -1;
  // Two all-zero blocks give similarity 0 and zero out the first output.
  EXPECT_EQ(nyx::BlockLuminanceSimilarity(cv::Mat(3, 3, CV_8UC1, cv::Scalar(0)),
                                          cv::Mat(3, 3, CV_8UC1, cv::Scalar(0)), sa, sb),
            0.0);
  EXPECT_EQ(sa, 0.0);
}

TEST(SimilarityTest, MirrorComparesByPositionAndBandNeverExceedsOne) {
  // Mirror-symmetric halves: each left block at the mirror position of a right
  // block holds the same grey levels, so similarity is 1.
  cv::Mat img = Noise(48, 48, CV_8UC1, 7);
  cv::Mat left = img(cv::Rect(0, 0, 24, 48));
  cv::Mat right = img(cv::Rect(24, 0, 24, 48));
  // Copy blocks so right block (x) equals left block at (cols - x - s).
  for (int x = 0; x < 24; x += 4) left(cv::Rect(24 - x - 4, 0, 4, 48)).copyTo(right(cv::Rect(x, 0, 4, 48)));
  EXPECT_NEAR(nyx::MirrorSymmetry(img), 1.0, 1e-12);
  for (unsigned seed = 1; seed < 6; ++seed) {
    const cv::Mat n = Noise(60, 48, CV_8UC1, seed);
    // Band similarity stays at or below 1 on random noise.
    EXPECT_LE(nyx::BandSimilarity(n), 1.0);
  }
  // Ten rows are too few for the band comparison, and OpenCV throws.
  EXPECT_THROW(nyx::BandSimilarity(cv::Mat(10, 48, CV_8UC1, cv::Scalar(1))), cv::Exception);
}

TEST(NoiseTest, FlatImagesAreZeroAndNoiseIsPositive) {
  for (int type : {CV_8UC1, CV_8UC3}) {
    const cv::Mat flat(20, 20, type, cv::Scalar::all(77));
    EXPECT_EQ(nyx::NoiseSigma(flat), 0.0);
    EXPECT_EQ(nyx::NoiseSigmaSobelMasked(flat), 0.0);
    EXPECT_EQ(nyx::NoiseSigmaCannyMasked(flat), 0.0);
    EXPECT_EQ(nyx::BoxBlurDifference(flat), 0.0);
    const cv::Mat noisy = Noise(20, 20, type, 3);
    EXPECT_GT(nyx::NoiseSigma(noisy), 0.0);
    // The masked estimates use a subset of the pixels and are expected not to exceed the unmasked
    // one.
    EXPECT_LE(nyx::NoiseSigmaCannyMasked(noisy), nyx::NoiseSigma(noisy));
    EXPECT_LE(nyx::NoiseSigmaSobelMasked(noisy), nyx::NoiseSigma(noisy));
  }
  // A single bright pixel in the middle of a 5x5 black image: |response| sums
  // to 16 * 255 (centre 4, edges 2 each, corners 1 each) over divisor 6 * 3 * 3.
  cv::Mat dot(5, 5, CV_8UC1, cv::Scalar(0));
  dot.at<uchar>(2, 2) = 255;
  // The divisor is 6 * (rows - 2) * (cols - 2) = 54, and 1.2533141365994402 is sqrt(pi/2).
  EXPECT_DOUBLE_EQ(nyx::NoiseSigma(dot), 16.0 * 255.0 * 1.2533141365994402 / 54.0);
  // With 2 rows the divisor is 0, and 0/0 gives NaN.
  EXPECT_TRUE(std::isnan(nyx::NoiseSigma(cv::Mat(2, 5, CV_8UC1, cv::Scalar(4)))));
}

TEST(FocusMeasureTest, KernelEntries) {
  nyx::FocusMeasure fm;
  const cv::Mat& k = fm.getKernel();
  ASSERT_EQ(k.type(), CV_32FC1);
  ASSERT_EQ(k.size(), cv::Size(8, 8));
  // Entries are -1/512 and 3/512, exact binary fractions, so their sum is exactly 0 and a flat
  // image has no response.
  EXPECT_EQ(k.at<float>(0, 0), -0.001953125f);
  EXPECT_EQ(k.at<float>(3, 3), 0.005859375f);
  EXPECT_EQ(k.at<float>(2, 6), -0.001953125f);
  EXPECT_EQ(cv::sum(k)[0], 0.0);
}

TEST(FocusMeasureTest, SharpScoresAboveBlurredAndStaysInRange) {
  nyx::FocusMeasure fm;
  const cv::Mat sharp = Noise(96, 96, CV_8UC1, 11);
  cv::Mat blurred;
  // A blur with sigma 12 removes most fine detail; the sharp score must stay within 0..100 and
  // above the blurred one.
  cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 12.0);
  const double s = fm.score(sharp), b = fm.score(blurred);
  EXPECT_GE(s, 0.0);
  EXPECT_LE(s, 100.0);
  EXPECT_GE(b, 0.0);
  EXPECT_GT(s, b);
  // A flat image scores no sharpness.
  EXPECT_EQ(fm.score(cv::Mat(48, 48, CV_8UC1, cv::Scalar(50))), 0.0);
}

TEST(AutoContrastTest, ClipZeroStretchesExtremes) {
  cv::Mat m(1, 3, CV_8UC1);
  m.at<uchar>(0) = 50; m.at<uchar>(1) = 100; m.at<uchar>(2) = 150;
  cv::Mat out;
  // Clip 0 stretches the minimum 50 to 0 and the maximum 150 to 255. The middle value 100 maps to
  // 127.5, rounded either way.
  nyx::FocusMeasure::BrightnessAndContrastAuto(m, out, 0.f);
  EXPECT_EQ(out.at<uchar>(0), 0);
  EXPECT_EQ(out.at<uchar>(2), 255);
  EXPECT_NEAR(out.at<uchar>(1), 127.5, 0.5);
}

TEST(AutoContrastTest, FlatAndHugeClipAndAlphaChannel) {
  const cv::Mat flat(8, 8, CV_8UC1, cv::Scalar(42));
  // A flat image comes back unchanged for every clip, even 250 percent.
  for (float clip : {0.f, 1.f, 250.f}) {
    cv::Mat out;
    nyx::FocusMeasure::BrightnessAndContrastAuto(flat, out, clip);
    EXPECT_EQ(cv::countNonZero(out != flat), 0) << clip;
  }
  cv::Mat out;
  nyx::FocusMeasure::BrightnessAndContrastAuto(Noise(16, 16, CV_8UC1, 2), out, 250.f);
  EXPECT_EQ(out.size(), cv::Size(16, 16));
  cv::Mat bgra = Noise(8, 8, CV_8UC4, 5);
  // Only colour channels are adjusted; the alpha channel is copied as is.
  nyx::FocusMeasure::BrightnessAndContrastAuto(bgra, out, 0.f);
  cv::Mat a0, a1;
  cv::extractChannel(bgra, a0, 3);
  cv::extractChannel(out, a1, 3);
  EXPECT_EQ(cv::countNonZero(a0 != a1), 0);
}

TEST(AutoContrastTest, AssertionsCarryOpenCvCode) {
  struct Case {
    cv::Mat src;
    float clip;
    const char* expr;
  } cases[] = {
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), -1.f, "clipHistPercent >= 0"},
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), std::numeric_limits<float>::quiet_NaN(),
       "clipHistPercent >= 0"},
      {cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)), 1.f,
       "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)"},
      {cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), 1.f,
       "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)"},
  };
  // -215 is OpenCV's assertion code. NaN fails the ">= 0" test just as -1 does, because any
  // comparison with NaN is false.
  for (const auto& c : cases) {
    cv::Mat out;
    try {
      nyx::FocusMeasure::BrightnessAndContrastAuto(c.src, out, c.clip);
      ADD_FAILURE() << "no error for " << c.expr;
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, -215);
      EXPECT_EQ(e.err, c.expr);
      EXPECT_EQ(e.func, "BrightnessAndContrastAuto");
      EXPECT_EQ(e.file, "libquality/src/focus");
    }
  }
}

}  // namespace
