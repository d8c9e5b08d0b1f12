/*
 * Checks the small tracker utilities: grey conversion and bordered grey copies, padding an affine
 * matrix to 3×3, rectangle arithmetic, float-to-byte conversion, greedy farthest-point selection,
 * getMainValue, copying into a region, bar drawing, adaptive step search, local brightness
 * normalisation, and the shared text line buffer. Most tests compare exact values or exact error
 * texts captured by messageOf. The text-line test shares global state with anything else that
 * appends lines, and runs appends from two threads at once.
 */
#include "trackers/utility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::messageOf;

// The rows and columns are swapped, so the sizes differ even though the pixel count is the same.
TEST(TrackerUtilityTest, CopyGraySizeMismatch) {
  cv::Mat image(2, 3, CV_8UC3, cv::Scalar::all(9)), gray(3, 2, CV_8UC1, cv::Scalar(5));
  const std::string msg = messageOf([&] { copyGray(image, gray); });
  EXPECT_EQ(msg, "gray.size() != image.size() in copyGray in utility.cpp");
  try {
    copyGray(image, gray);
  } catch (const std::runtime_error&) {
  }
  // The size is checked before any pixel is written, so gray keeps its 5s after the throw.
  EXPECT_EQ(cv::countNonZero(gray != 5), 0);  // nothing written
}

TEST(TrackerUtilityTest, GetGraySharesOrCopiesWithBorder) {
  cv::Mat g(4, 5, CV_8UC1, cv::Scalar(7));
  // A grey input with no copy requested comes back sharing the same pixel buffer.
  EXPECT_EQ(getGray(g, false, cv::Size()).data, g.data);
  cv::Mat copy = getGray(g, true, cv::Size(2, 3));
  EXPECT_NE(copy.data, g.data);
  EXPECT_EQ(copy.size(), g.size());
  cv::Size whole;
  cv::Point ofs;
  copy.locateROI(whole, ofs);
  // The border (2, 3) is added on both sides: the width becomes 5 + 2·2 = 9 and the height 4 + 2·3
  // = 10.
  EXPECT_EQ(whole, cv::Size(9, 10));
  EXPECT_EQ(ofs, cv::Point(2, 3));
  cv::Mat parent = copy;
  // Widening the region by the border on every side exposes the whole buffer. Only the 4 × 5 = 20
  // copied pixels, all 7, are non-zero.
  parent.adjustROI(3, 3, 2, 2);
  EXPECT_EQ(cv::countNonZero(parent), 20);  // the zero border around the copy
  cv::Mat colour(4, 5, CV_8UC3, cv::Scalar(0, 0, 255));
  cv::Mat fromColour = getGray(colour, false, cv::Size());
  EXPECT_EQ(fromColour.type(), CV_8UC1);
  // Pure red in BGR order converts with the same weights as copyGray: 77·255 >> 8 = 76.
  EXPECT_EQ(fromColour.at<uchar>(3, 4), 76);
}

TEST(TrackerUtilityTest, AffineToHomogeneous) {
  cv::Mat a = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
  cv::Mat h = affineToHomogeneous(a);
  cv::Mat expected = (cv::Mat_<float>(3, 3) << 1, 2, 3, 4, 5, 6, 0, 0, 1);
  EXPECT_EQ(cv::norm(h, expected, cv::NORM_INF), 0);
}

TEST(TrackerUtilityTest, RectangleArithmetic) {
  EXPECT_EQ(intersectRects({0, 0, 10, 10}, {5, 5, 10, 10}), cv::Rect(5, 5, 5, 5));
  // Rectangles that do not overlap give an empty rectangle placed at the second one's corner.
  EXPECT_EQ(intersectRects({0, 0, 10, 10}, {20, 20, 5, 5}), cv::Rect(20, 20, 0, 0));
  EXPECT_EQ(uniteRects({0, 0, 10, 10}, {20, 20, 5, 5}), cv::Rect(0, 0, 25, 25));
  cv::Rect r(10, 10, 4, 4);
  EXPECT_EQ(inflateRect(r, 2), cv::Rect(8, 8, 8, 8));
  // inflateRect changes its argument in place and also returns it, growing each side by 2.
  EXPECT_EQ(r, cv::Rect(8, 8, 8, 8));
}

TEST(TrackerUtilityTest, FloatToByteMat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cv::Mat from = (cv::Mat_<float>(1, 6) << -3.5f, 7.9f, 300.f, nan, 255.99f, 1e12f);
  cv::Mat to;
  floatToByteMat(from, to);
  ASSERT_EQ(to.type(), CV_8UC1);
  // Fractions are truncated (7.9 gives 7, 255.99 gives 255), and negative values and NaN give 0.
  const int expected[] = {0, 7, 44, 0, 255, 255};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(to.at<uchar>(0, i), expected[i]) << i;
  // Channels are kept; a region (not continuous) works row by row.
  cv::Mat big(4, 4, CV_32FC2, cv::Scalar(1.5, 513.f));
  cv::Mat roi = big(cv::Rect(1, 1, 2, 2));
  floatToByteMat(roi, to);
  EXPECT_EQ(to.type(), CV_8UC2);
  EXPECT_EQ(to.at<cv::Vec2b>(1, 1), cv::Vec2b(1, 1));
  cv::Mat bytes(2, 2, CV_8U);
  // Depth code 5 is CV_32F, so byte input is refused before anything is written.
  EXPECT_EQ(messageOf([&] { floatToByteMat(bytes, to); }),
            "Assertion '!from.empty() && from.depth() == 5' failed, error code: 0x00000000.");
}

TEST(TrackerUtilityTest, SelectFarthestPoints) {
  const std::vector<cv::Point2f> candidates = {{0, 0}, {1, 0}, {10, 0}, {5, 0}, {10, 0.5f}};
  std::vector<cv::Point2f> selected;
  // A point is kept only if it is at least 2.0 from every point already chosen.
  selectFarthestPoints(candidates, 10, selected, 2.f);
  // First candidate first, then the farthest from everything chosen; (1, 0)
  // and (10, 0.5) are nearer than 2 to a chosen point.
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0], cv::Point2f(0, 0));
  // After (0, 0), the point (10, 0.5) is slightly farther away than (10, 0), so it wins. (10, 0)
  // and (1, 0) are then within 2 of a chosen point, and (5, 0) is 5 away, so it comes third.
  EXPECT_EQ(selected[1], cv::Point2f(10, 0.5f));
  EXPECT_EQ(selected[2], cv::Point2f(5, 0));
  // A second call on the same list keeps its points and the count limit.
  std::vector<cv::Point2f> more = {{0, 0}};
  // The point already in more counts towards the limit of 2, so only one new point is added.
  selectFarthestPoints(candidates, 2, more, 0.f);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1], cv::Point2f(10, 0.5f));
}

TEST(TrackerUtilityTest, GetMainValue) {
  // The mean is 26.5, and the three values nearest to it are 3, 2 and 1, whose mean is 2. That is
  // the value chosen when the 0.75 fraction of four values keeps three.
  EXPECT_EQ(getMainValue({1, 2, 3, 100}, 0.75f), 2.f);
  EXPECT_EQ(getMainValue({42}, 0.75f), 42.f);
  EXPECT_EQ(getMainValue({1, 2, 3, 100}, 0.1f), 3.f);  // k = 1: nearest to 26.5
  EXPECT_EQ(getMainValue({1, 3}, 0.5f), 1.f);          // tie goes to the smaller value
  EXPECT_EQ(getMainValue({1, 2, 3, 100}, 2.f), 26.5f);  // every value
  EXPECT_EQ(messageOf([] { getMainValue({}, 0.75f); }), "getMainValue got empty vector");
}

TEST(TrackerUtilityTest, CopyMat) {
  cv::Mat src(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat big(5, 6, CV_8UC3, cv::Scalar::all(0));
  cv::Mat dst = big(cv::Rect(1, 1, 4, 3));
  const uchar* before = dst.data;
  copyMat(src, dst);
  // The data pointer is unchanged, so the copy went into the existing region and nothing was
  // reallocated.
  EXPECT_EQ(dst.data, before);
  EXPECT_EQ(cv::norm(src, dst, cv::NORM_INF), 0);
  cv::Mat wrongType(3, 4, CV_8UC1);
  // This destination has the same rows and columns but one channel instead of three, and it is
  // refused with the size message.
  EXPECT_EQ(messageOf([&] { copyMat(src, wrongType); }), "copyMat got dst.size != src.size");
}

TEST(TrackerUtilityTest, DrawValueBars) {
  cv::Mat img = drawValueBars({0, 9}, 10);
  ASSERT_EQ(img.size(), cv::Size(2, 30));
  // Value 0: fraction 0, bar from row 9 to row 9; value 9: fraction 0.9, top trunc(0.1 * 9) = 0.
  EXPECT_EQ(img.at<cv::Vec3b>(9, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(img.at<cv::Vec3b>(8, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 255));
  // An empty value list gives an image with no columns.
  EXPECT_EQ(drawValueBars({}, 10).cols, 0);
}

TEST(TrackerUtilityTest, AdaptStep) {
  float pos = 1.f, step = 0.5f;
  // A direction of 0 leaves the position where it is.
  adaptStep(0, pos, step, 0.1f, 4.f, 0.f, 10.f);
  EXPECT_EQ(pos, 1.f);
  adaptStep(1, pos, step, 0.1f, 4.f, 0.f, 10.f);  // same direction: doubled
  EXPECT_EQ(step, 1.f);
  EXPECT_EQ(pos, 2.f);
  adaptStep(-1, pos, step, 0.5f, 4.f, 0.f, 10.f);  // reversed: -0.3, at least minStep
  EXPECT_EQ(step, -0.5f);
  EXPECT_EQ(pos, 1.5f);
  // Same direction again: the step doubles from -0.5 to -1, and the position moves from 1.5 to
  // 0.5.
  adaptStep(-1, pos, step, 0.5f, 4.f, 0.f, 10.f);
  EXPECT_EQ(step, -1.f);
  EXPECT_EQ(pos, 0.5f);
  // The step doubles to -2, which would reach -1.5, so the position is held at the lower bound 0.
  adaptStep(-1, pos, step, 0.5f, 4.f, 0.f, 10.f);  // clamped position
  EXPECT_EQ(pos, 0.f);
}

TEST(TrackerUtilityTest, NormalizeLocalBrightness) {
  cv::Mat flat(5, 5, CV_8UC3, cv::Scalar::all(64));
  cv::Mat out = normalizeLocalBrightness(flat, 1, 0);
  // Pixel equal to its local mean: scaled to 256, clamped to 255.
  EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(255, 255, 255));
  out = normalizeLocalBrightness(flat, 1, 64);  // v / (mean + 64) * 256 = 128
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(128, 128, 128));
  cv::Mat black(3, 3, CV_8UC1, cv::Scalar(0));
  // With all pixels zero, the output stays zero everywhere.
  EXPECT_EQ(cv::countNonZero(normalizeLocalBrightness(black, 2, 0)), 0);  // D = 0
}

TEST(TrackerUtilityTest, AppendTextLinesKeepsEightNewest) {
  writeTextBuffer("a  b\tc\n\nline2\n");
  appendTextLines();
  std::vector<std::string> lines = textLines();
  // Lines left by other appends in the same process may come first, so only the last two are
  // checked.
  ASSERT_GE(lines.size(), 2u);
  // Runs of spaces and tabs are rewritten, and the empty line between the two lines is not stored.
  EXPECT_EQ(lines[lines.size() - 2], "a b   c");
  EXPECT_EQ(lines.back(), "line2");
  std::thread t([] {
    for (int i = 0; i < 20; ++i) {
      writeTextBuffer("x" + std::to_string(i));
      appendTextLines();
    }
  });
  // Both threads append at the same time. Afterwards the list must hold exactly the cap, as it has
  // been appended to more times than kMaxTextLines.
  for (int i = 0; i < 20; ++i) appendTextLines();
  t.join();
  lines = textLines();
  EXPECT_EQ(lines.size(), kMaxTextLines);
  writeTextBuffer(std::string(2000, 'z'));
  appendTextLines();
  // A line of 2000 characters is stored cut to kTextBufferSize - 1 characters.
  EXPECT_EQ(textLines().back().size(), kTextBufferSize - 1);
}
