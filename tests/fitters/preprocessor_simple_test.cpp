/*
 * Checks cropByTwoPoints, which warps an image so that two source points land on two target points
 * in an output of a given size, in colour or grey, with or without antialiasing. It also checks
 * PreprocessorSimple, whose two preprocess overloads give that same crop from two points or from
 * key points made of them. The identity case, a half turn from swapped sources, the zero border
 * and a null image are covered. So are the not-implemented messages of IPreprocessor's default
 * save, load and preprocess methods.
 */
#include "fitters/preprocessors/preprocessor_simple.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/error_capture.hpp"

using lumivex_test::messageOf;
using nyx::preprocessors::cropByTwoPoints;
using nyx::preprocessors::PreprocessorSimple;

namespace {

cv::Mat randomImage(int rows, int cols, int type) {
  cv::Mat image(rows, cols, type);
  // A fixed RNG state makes the image the same on every run.
  cv::theRNG().state = 1234;
  cv::randu(image, 0, 256);
  return image;
}

// Overrides nothing, so its calls reach IPreprocessor's own preprocess overloads.
class Bare : public nyx::preprocessors::IPreprocessor {};

}  // namespace

TEST(CropByTwoPointsTest, IdentityGivesTheImage) {
  const cv::Mat bgr = randomImage(48, 64, CV_8UC3);
  const auto image = imaget::makeImageFromMat(bgr, false, false);
  const cv::Point2d p1(10, 20), p2(50, 20);
  for (bool antialiasing : {false, true}) {
    // Source and target points coincide and the output has the image's size, so the warp is the
    // identity and must reproduce every pixel exactly.
    const cv::Mat colour = cropByTwoPoints(image, p1, p2, bgr.size(), p1, p2, false, antialiasing);
    ASSERT_EQ(colour.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(colour, bgr, cv::NORM_INF), 0);
    const cv::Mat gray = cropByTwoPoints(image, p1, p2, bgr.size(), p1, p2, true, antialiasing);
    ASSERT_EQ(gray.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(gray, image->getGray(), cv::NORM_INF), 0);
  }
}

TEST(CropByTwoPointsTest, SwappedSourcesTurnThePatchHalfAround) {
  const cv::Mat gray = randomImage(100, 100, CV_8UC1);
  const auto image = imaget::makeImageFromMat(gray, false, false);
  const cv::Size size(64, 32);
  const cv::Point2d t1(16, 16), t2(48, 16);  // midpoint (32, 16)
  const cv::Mat a = cropByTwoPoints(image, {30, 40}, {70, 44}, size, t1, t2, true, false);
  // Swapping the sources turns the map by 180 degrees about the output centre (32, 16). Pixel (x,
  // y) of one crop matches (64 - x, 32 - y) of the other.
  const cv::Mat b = cropByTwoPoints(image, {70, 44}, {30, 40}, size, t1, t2, true, false);
  ASSERT_EQ(a.size(), size);
  int worst = 0;
  // Row and column 0 are left out because their partners would be index 32 or 64, one past the
  // end. A difference of 1 allows for interpolation rounding.
  for (int y = 1; y < 32; ++y)
    for (int x = 1; x < 64; ++x) worst = std::max(worst, std::abs(a.at<uchar>(y, x) - b.at<uchar>(32 - y, 64 - x)));
  EXPECT_LE(worst, 1);
  // Outside the image the border value is 0.
  const cv::Mat far = cropByTwoPoints(image, {1000, 1000}, {1040, 1000}, size, t1, t2, true, false);
  EXPECT_EQ(cv::countNonZero(far), 0);
}

TEST(CropByTwoPointsTest, NullImage) {
  EXPECT_EQ(messageOf([] { cropByTwoPoints(nullptr, {0, 0}, {1, 0}, {8, 8}, {2, 4}, {6, 4}, true, false); }),
            "Assertion 'source' failed, error code: 0x00000000.");
}

TEST(PreprocessorSimpleTest, ColourCropFromEyesAndThrowingDefaults) {
  const cv::Mat bgr = randomImage(80, 80, CV_8UC3);
  const auto image = imaget::makeImageFromMat(bgr, false, false);
  for (bool antialiasing : {false, true}) {
    // A 40 × 30 output with the points mapped to (10, 12) and (30, 12). The first argument is the
    // antialiasing flag passed on to the crop.
    const PreprocessorSimple simple(antialiasing, {40, 30}, {10, 12}, {30, 12});
    const cv::Mat by_points = simple.preprocess(image, cv::Point2d(20, 30), cv::Point2d(60, 30));
    ASSERT_EQ(by_points.type(), CV_8UC3);
    ASSERT_EQ(by_points.size(), cv::Size(40, 30));
    // Key points built from the same two points must give the identical crop.
    const auto key_points = nyx::fitter::keyPointsFromTwoPoints({20, 30}, {60, 30});
    const cv::Mat by_key_points = simple.preprocess(image, key_points);
    EXPECT_EQ(cv::norm(by_points, by_key_points, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(by_points, cropByTwoPoints(image, {20, 30}, {60, 30}, {40, 30}, {10, 12}, {30, 12}, false,
                                                  antialiasing),
                       cv::NORM_INF),
              0);
  }
  PreprocessorSimple simple(false, {40, 30}, {10, 12}, {30, 12});
  std::ofstream out;
  std::ifstream in;
  // Both default methods throw with these messages, and the thrown type is std::runtime_error.
  EXPECT_EQ(messageOf([&] { simple.save(out); }), "IPreprocessor::save not implemented.");
  EXPECT_EQ(messageOf([&] { simple.load(in); }), "IPreprocessor::load not implemented.");
  EXPECT_THROW(simple.save(out), std::runtime_error);

  Bare bare;
  EXPECT_EQ(messageOf([&] { bare.preprocess(image, cv::Point2d(), cv::Point2d()); }),
            "preprocess(ImageT, point, point) not implemented.");
  EXPECT_EQ(messageOf([&] { bare.preprocess(image, nyx::fitter::NyxKeyPoints()); }),
            "preprocess(ImageT, keypoints) not implemented.");
}
