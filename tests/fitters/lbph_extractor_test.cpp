/*
 * Tests the LBP histogram extractor and the features-extractor base. It covers the bit order of
 * the 3x3 code, the 59 uniform bins against 256 plain ones, histograms over the whole image and
 * over rectangles, the input checks, the not-implemented defaults and pixel flattening of the
 * dummy extractor, and haveSameSizeAndType. A 3x3 image has one interior pixel, so its LBP map is
 * 1x1 and holds a single code.
 */
#include "fitters/preprocessors/lbph_extractor.hpp"

#include <gtest/gtest.h>

#include "support/error_capture.hpp"

using lumivex_test::messageOf;
using nyx::preprocessors::FeaturesExtractorDummy;
using nyx::preprocessors::LBPHExtractor;

namespace {

// 3 x 3 image with centre 100 and one neighbour brighter (others equal).
cv::Mat oneBrighterNeighbour(int row, int col) {
  cv::Mat image(3, 3, CV_8UC1, cv::Scalar(100));
  // Brighter by one grey level, the smallest difference that sets a bit.
  image.at<uchar>(row, col) = 101;
  return image;
}

}  // namespace

TEST(LBPHExtractorTest, BitOrderAndStrictComparison) {
  const LBPHExtractor plain(false);
  const struct {
    int row, col, code;
  } cases[] = {{0, 0, 1}, {0, 1, 2}, {0, 2, 4}, {1, 2, 8}, {2, 2, 16}, {2, 1, 32}, {2, 0, 64}, {1, 0, 128}};
  for (const auto& c : cases) {
    const cv::Mat map = plain.computeLbpMap(oneBrighterNeighbour(c.row, c.col));
    ASSERT_EQ(map.rows, 1);
    ASSERT_EQ(map.cols, 1);
    EXPECT_EQ(map.at<uchar>(0, 0), c.code) << c.row << "," << c.col;
  }
  // Equal or darker neighbours set no bit.
  cv::Mat darker(3, 3, CV_8UC1, cv::Scalar(100));
  // A darker neighbour, with the rest equal, gives code 0, so only strictly brighter neighbours
  // set bits.
  darker.at<uchar>(0, 0) = 99;
  EXPECT_EQ(plain.computeLbpMap(darker).at<uchar>(0, 0), 0);
}

TEST(LBPHExtractorTest, UniformLookup) {
  const LBPHExtractor uniform(true);
  EXPECT_EQ(uniform.binsCount(), 59);
  EXPECT_EQ(LBPHExtractor(false).binsCount(), 256);
  cv::Mat all_brighter(3, 3, CV_8UC1, cv::Scalar(200));
  // Every neighbour brighter gives code 255, which lands in the last uniform bin, 58.
  all_brighter.at<uchar>(1, 1) = 10;  // code 255
  EXPECT_EQ(uniform.computeLbpMap(all_brighter).at<uchar>(0, 0), 58);
  cv::Mat alternate(3, 3, CV_8UC1, cv::Scalar(100));  // code 0b01010101
  // cv::Point takes (x, y): these are the four corners, bits 0, 2, 4 and 6, which is not a uniform
  // pattern and goes to bin 0.
  for (auto rc : {cv::Point(0, 0), cv::Point(2, 0), cv::Point(2, 2), cv::Point(0, 2)}) alternate.at<uchar>(rc) = 150;
  EXPECT_EQ(LBPHExtractor(false).computeLbpMap(alternate).at<uchar>(0, 0), 0x55);
  EXPECT_EQ(uniform.computeLbpMap(alternate).at<uchar>(0, 0), 0);
  // Code 1 is the second uniform code: bin 2; code 2 the third: bin 3.
  EXPECT_EQ(uniform.computeLbpMap(oneBrighterNeighbour(0, 0)).at<uchar>(0, 0), 2);
  EXPECT_EQ(uniform.computeLbpMap(oneBrighterNeighbour(0, 1)).at<uchar>(0, 0), 3);
  // 58 distinct uniform bins.
  cv::Mat histogram_of_codes = cv::Mat::zeros(1, 59, CV_32S);
  int uniform_codes = 0;
  for (int code = 0; code < 256; ++code) {
    cv::Mat image(3, 3, CV_8UC1, cv::Scalar(100));
    // The same clockwise order as above, written as (x, y) points.
    const cv::Point order[] = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
    for (int bit = 0; bit < 8; ++bit)
      if (code & (1 << bit)) image.at<uchar>(order[bit]) = 200;
    const int bin = uniform.computeLbpMap(image).at<uchar>(0, 0);
    if (bin != 0) {
      ++uniform_codes;
      // Uniform bins appear in rising order as the codes rise. So uniform codes are numbered from
      // 1 in code order, and bin 0 collects the other 198 codes.
      EXPECT_EQ(bin, uniform_codes) << code;
    }
  }
  EXPECT_EQ(uniform_codes, 58);
}

TEST(LBPHExtractorTest, FlatImageAndRectangles) {
  const cv::Mat flat(12, 10, CV_8UC1, cv::Scalar(77));
  const cv::Mat plain = LBPHExtractor(false).extract(flat);
  ASSERT_EQ(plain.type(), CV_32SC1);
  ASSERT_EQ(plain.cols, 256);
  // A 12 by 10 flat image has 10 by 8 = 80 interior pixels. Each has code 0, which is plain bin 0
  // and uniform bin 1.
  EXPECT_EQ(plain.at<int>(0, 0), 80);
  EXPECT_EQ(cv::sum(plain)[0], 80);
  const cv::Mat uniform = LBPHExtractor(true).extract(flat);
  ASSERT_EQ(uniform.cols, 59);
  EXPECT_EQ(uniform.at<int>(0, 1), 80);

  const LBPHExtractor extractor(false);
  const auto histograms =
      extractor.extractHistograms(flat, {cv::Rect(0, 0, 10, 12), cv::Rect(3, 4, 2, 5), cv::Rect(1, 1, 5, 4)});
  ASSERT_EQ(histograms.size(), 3u);
  EXPECT_EQ(histograms[0][0], 80);
  for (int v : histograms[1]) EXPECT_EQ(v, 0);
  EXPECT_EQ(histograms[2][0], 6);
  EXPECT_EQ(histograms[2].size(), 256u);
}

TEST(LBPHExtractorTest, Failures) {
  const LBPHExtractor extractor(true);
  const cv::Mat image(5, 6, CV_8UC1, cv::Scalar(1));
  const struct {
    cv::Mat image;
    cv::Rect rect;
    const char* message;
  } cases[] = {
      {cv::Mat(), {0, 0, 3, 3}, "Assertion '!image.empty()' failed, error code: 0x00000000."},
      {cv::Mat(5, 5, CV_8UC3),
       {0, 0, 3, 3},
       "Assertion 'image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000."},
      {cv::Mat(2, 5, CV_8UC1), {0, 0, 3, 3}, "Assertion 'image.rows >= 3' failed, error code: 0x00000000."},
      {cv::Mat(5, 2, CV_8UC1), {0, 0, 3, 3}, "Assertion 'image.cols >= 3' failed, error code: 0x00000000."},
      {image, {-1, 0, 3, 3}, "Assertion 'rect.x >= 0' failed, error code: 0x00000000."},
      {image, {0, -1, 3, 3}, "Assertion 'rect.y >= 0' failed, error code: 0x00000000."},
      {image, {4, 0, 3, 3}, "Assertion 'rect.x + rect.width <= image.cols' failed, error code: 0x00000000."},
      {image, {1, 0, 0x7fffffff, 3}, "Assertion 'rect.x + rect.width <= image.cols' failed, error code: 0x00000000."},
      {image, {0, 3, 3, 3}, "Assertion 'rect.y + rect.height <= image.rows' failed, error code: 0x00000000."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf([&] { extractor.extractHistograms(c.image, {c.rect}); }), c.message);
  // extract and computeLbpMap reject bad images with the same messages as extractHistograms.
  EXPECT_EQ(messageOf([&] { extractor.extract(cv::Mat(2, 5, CV_8UC1)); }),
            "Assertion 'image.rows >= 3' failed, error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] { extractor.computeLbpMap(cv::Mat()); }),
            "Assertion '!image.empty()' failed, error code: 0x00000000.");
}

TEST(FeaturesExtractorTest, DefaultsAndDummy) {
  const FeaturesExtractorDummy dummy;
  // The dummy extractor keeps the base behaviour, so each of these calls throws its
  // not-implemented error.
  EXPECT_EQ(messageOf([&] { dummy.inverseExtract(cv::Mat()); }),
            "Error 'FeaturesExtractor::inverseExtract not implemented.', error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] { dummy.saveToXMLFile("x.xml"); }),
            "Error 'FeaturesExtractor::saveToXMLFile not implemented', error code: 0x00000000.");
  std::ostringstream out;
  EXPECT_EQ(messageOf([&] { dummy.save(out); }),
            "Error 'FeaturesExtractor::save not implemented', error code: 0x00000000.");
  std::istringstream in;
  nyx::preprocessors::FeaturesExtractorDummy loader;
  EXPECT_EQ(messageOf([&] { loader.load(in); }),
            "Error 'FeaturesExtractor::load not implemented', error code: 0x00000000.");

  cv::Mat image(2, 3, CV_8UC3);
  cv::randu(image, 0, 255);
  // 2 by 3 pixels of 3 channels give 18 values in one single-channel row, in a new buffer equal to
  // the pixels read in row order.
  const cv::Mat row = nyx::preprocessors::createFeaturesExtractorDummy()->extract(image);
  ASSERT_EQ(row.rows, 1);
  ASSERT_EQ(row.cols, 18);
  EXPECT_EQ(row.channels(), 1);
  EXPECT_NE(row.data, image.data);
  EXPECT_EQ(cv::norm(row, image.reshape(1, 1), cv::NORM_INF), 0);
  // A window with gaps between rows comes out in row order too.
  const cv::Mat window = image(cv::Rect(1, 0, 2, 2));
  const cv::Mat window_row = dummy.extract(window);
  ASSERT_EQ(window_row.cols, 12);
  EXPECT_EQ(cv::norm(window_row, window.clone().reshape(1, 1), cv::NORM_INF), 0);
}

TEST(FeaturesExtractorTest, HaveSameSizeAndType) {
  const cv::Mat a(2, 3, CV_8UC1), b(2, 3, CV_8UC1), c(3, 2, CV_8UC1), d(2, 3, CV_32FC1);
  using nyx::preprocessors::haveSameSizeAndType;
  // An empty list is false and a single matrix is true. Any size or type mismatch is false, as is
  // an empty matrix, even on its own.
  EXPECT_FALSE(haveSameSizeAndType({}));
  EXPECT_TRUE(haveSameSizeAndType({a}));
  EXPECT_TRUE(haveSameSizeAndType({a, b}));
  EXPECT_FALSE(haveSameSizeAndType({a, c}));
  EXPECT_FALSE(haveSameSizeAndType({a, d}));
  EXPECT_FALSE(haveSameSizeAndType({a, cv::Mat()}));
  EXPECT_FALSE(haveSameSizeAndType({cv::Mat()}));
}
