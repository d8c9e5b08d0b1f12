/*
 * Exercises color_segmentation, which labels the masked pixels of a three-channel image into
 * colour segments. It writes a CV_32SC1 label map with -1 for unlabelled pixels, records one
 * colour box per segment, and zeroes the mask where it labels. Segments grow breadth-first from
 * the first free masked pixel in scan order. A pixel is refused when its colour falls outside the
 * tolerance, and growth also ends at a pixel-count cap or a distance limit from the running
 * centre. With connected false, growth passes through pixels it does not label, so separated
 * patches of one colour can share a label. Invalid input is rejected before any output or the mask
 * changes.
 */
#include "trackers/color_segmentation.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

// Counts how many pixels carry each label value, including -1.
std::map<int, int> segmentSizes(const cv::Mat& labels) {
  std::map<int, int> sizes;
  for (int y = 0; y < labels.rows; ++y)
    for (int x = 0; x < labels.cols; ++x) ++sizes[labels.at<int>(y, x)];
  return sizes;
}

}  // namespace

TEST(ColorSegmentationTest, EmptyMaskGivesNoSegment) {
  cv::Mat image(5, 6, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat mask = cv::Mat::zeros(5, 6, CV_8UC1);
  // A 2 x 2 CV_8UC1 map has the wrong size and type, so the later checks prove the call
  // reallocates labels rather than writing into it.
  cv::Mat labels(2, 2, CV_8UC1, cv::Scalar(7));  // reallocated
  std::vector<ClusterColor> boxes;
  // The same labels and boxes are reused on the second pass; boxes stays empty because no segment
  // is ever found.
  for (bool connected : {false, true}) {
    color_segmentation(image, mask, labels, boxes, 60, 1000, connected, false, 0.0f);
    ASSERT_EQ(labels.type(), CV_32SC1);
    ASSERT_EQ(labels.size(), image.size());
    EXPECT_EQ(cv::countNonZero(labels != -1), 0);
    EXPECT_TRUE(boxes.empty());
  }
}

TEST(ColorSegmentationTest, UniformImageIsOneSegmentInBothModes) {
  const cv::Vec3b colour(37, 64, 255);
  for (bool quantised : {false, true}) {
    for (bool connected : {false, true}) {
      cv::Mat image(4, 7, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));
      cv::Mat mask(4, 7, CV_8UC1, cv::Scalar(1));
      cv::Mat labels;
      std::vector<ClusterColor> boxes;
      color_segmentation(image, mask, labels, boxes, 0, 1000, connected, quantised, 0.0f);
      // countNonZero counts labels other than 0, so a result of zero means one segment covering
      // the whole image.
      EXPECT_EQ(cv::countNonZero(labels), 0);  // every label is 0
      // Every labelled pixel is cleared in the mask, so a caller that needs the mask afterwards
      // must pass a copy.
      EXPECT_EQ(cv::countNonZero(mask), 0);    // the mask is consumed
      ASSERT_EQ(boxes.size(), 1u);
      for (int ch = 0; ch < 3; ++ch) {
        // Quantised boxes keep the top three bits in v[0..2] and leave v[3..5] at 0. Range boxes
        // hold the minimum in v[0..2] and the maximum in v[3..5], which are equal here for a
        // single colour.
        if (quantised) {
          EXPECT_EQ(boxes[0].v[ch], colour[ch] >> 5);
          EXPECT_EQ(boxes[0].v[ch + 3], 0);
        } else {
          EXPECT_EQ(boxes[0].v[ch], colour[ch]);
          EXPECT_EQ(boxes[0].v[ch + 3], colour[ch]);
        }
      }
    }
  }
}

TEST(ColorSegmentationTest, SeparatedPatchesJoinOnlyWhenPassingThrough) {
  // 1 x 5: two equal patches split by one pixel of another colour.
  cv::Mat image(1, 5, CV_8UC3, cv::Scalar(50, 50, 50));
  image.at<cv::Vec3b>(0, 2) = cv::Vec3b(200, 200, 200);
  // In non-connected mode the left patch grows across the bright pixel, which gets its own label 1
  // later, and takes pixels 3..4 as label 0. In connected mode growth stops at the bright pixel,
  // so the right patch becomes label 2.
  struct Case {
    bool connected;
    std::vector<int> labels;
    std::size_t segments;
  } cases[] = {{false, {0, 0, 1, 0, 0}, 2}, {true, {0, 0, 1, 2, 2}, 3}};
  for (const Case& c : cases) {
    cv::Mat mask(1, 5, CV_8UC1, cv::Scalar(255));
    cv::Mat labels;
    std::vector<ClusterColor> boxes;
    color_segmentation(image, mask, labels, boxes, 10, 1000, c.connected, false, 0.0f);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(labels.at<int>(0, x), c.labels[x]) << c.connected << x;
    EXPECT_EQ(boxes.size(), c.segments);
  }
  // Unmasked pixels are passed through too, but never labelled.
  cv::Mat uniform(1, 5, CV_8UC3, cv::Scalar(50, 50, 50));
  cv::Mat mask(1, 5, CV_8UC1, cv::Scalar(255));
  mask.at<std::uint8_t>(0, 2) = 0;
  cv::Mat labels;
  std::vector<ClusterColor> boxes;
  // Tolerance 0 still joins pixels of one identical colour.
  color_segmentation(uniform, mask, labels, boxes, 0, 1000, false, false, 0.0f);
  EXPECT_EQ(labels.at<int>(0, 2), -1);
  // Pixel 4 still gets label 0 because growth crossed the unmasked pixel 2, which stays -1.
  EXPECT_EQ(labels.at<int>(0, 4), 0);
  EXPECT_EQ(boxes.size(), 1u);
}

TEST(ColorSegmentationTest, SegmentStopsAtMaxSize) {
  cv::Mat image(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat mask(4, 4, CV_8UC1, cv::Scalar(1));
  cv::Mat labels;
  std::vector<ClusterColor> boxes;
  color_segmentation(image, mask, labels, boxes, 0, 5, true, false, 0.0f);
  // Trace with a cap of 5: from (0,0) the queue adds (0,1) and (1,0); then (0,1) adds (0,2) and
  // (1,1), filling label 0. The next seed in scan order is (0,3), and so on, until only (3,3) is
  // left for label 3.
  const std::map<int, int> expected{{0, 5}, {1, 5}, {2, 5}, {3, 1}};
  EXPECT_EQ(segmentSizes(labels), expected);
  EXPECT_EQ(boxes.size(), 4u);
  // Breadth-first from (0, 0) through up, left, right, down.
  const int first[4][4] = {{0, 0, 0, 1}, {0, 0, 1, 1}, {2, 2, 1, 1}, {2, 2, 2, 3}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(labels.at<int>(y, x), first[y][x]) << y << "," << x;
}

TEST(ColorSegmentationTest, RangeToleranceWidensBoxAndRefusesWideSpread) {
  // Channel 0 values along a row: 100, 130, 160, 170. With tolerance 60 the
  // box widens to 100..160; 170 lies more than 60 above 100 and starts anew.
  cv::Mat image(1, 4, CV_8UC3, cv::Scalar(0, 0, 0));
  const int values[4] = {100, 130, 160, 170};
  for (int x = 0; x < 4; ++x) image.at<cv::Vec3b>(0, x) = cv::Vec3b(values[x], 5, 5);
  cv::Mat mask(1, 4, CV_8UC1, cv::Scalar(1));
  cv::Mat labels;
  std::vector<ClusterColor> boxes;
  color_segmentation(image, mask, labels, boxes, 60, 1000, true, false, 0.0f);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(labels.at<int>(0, 2), 0);
  EXPECT_EQ(labels.at<int>(0, 3), 1);
  EXPECT_EQ(boxes[0].v[0], 100);
  EXPECT_EQ(boxes[0].v[3], 160);
  // A new segment's box starts as the single colour of its seed.
  EXPECT_EQ(boxes[1].v[0], 170);
  EXPECT_EQ(boxes[1].v[3], 170);
}

TEST(ColorSegmentationTest, DistanceLimitBoundsSegment) {
  // A uniform 1 x 9 row: with maxDiameter 4 a segment reaches at most two
  // pixels from its running centre.
  cv::Mat image(1, 9, CV_8UC3, cv::Scalar(9, 9, 9));
  for (bool connected : {false, true}) {
    cv::Mat mask(1, 9, CV_8UC1, cv::Scalar(1));
    cv::Mat labels;
    std::vector<ClusterColor> boxes;
    color_segmentation(image, mask, labels, boxes, 0, 1000, connected, false, 4.0f);
    EXPECT_EQ(labels.at<int>(0, 0), 0);
    // The last pixel's label equals the last box index, so labels follow the order in which boxes
    // are created.
    EXPECT_EQ(labels.at<int>(0, 8), static_cast<int>(boxes.size()) - 1);
    EXPECT_GT(boxes.size(), 1u);
    // Without a limit (maxDiameter >= rows + cols) it is one segment.
    cv::Mat mask2(1, 9, CV_8UC1, cv::Scalar(1));
    // Clearing boxes makes the count reflect only the second call.
    boxes.clear();
    // For a 1 x 9 image rows + cols = 10, so maxDiameter 10 sets no limit.
    color_segmentation(image, mask2, labels, boxes, 0, 1000, connected, false, 10.0f);
    EXPECT_EQ(boxes.size(), 1u);
  }
}

TEST(ColorSegmentationTest, ErrorsBeforeAnyChange) {
  cv::Mat labels(1, 1, CV_32SC1, cv::Scalar(42));
  std::vector<ClusterColor> boxes;
  cv::Mat emptyMask;
  // codeOf yields only the error code; an empty image is rejected with its own code.
  EXPECT_EQ(codeOf([&] {
              color_segmentation(cv::Mat(), emptyMask, labels, boxes, 0, 10, true, false, 0.0f);
            }),
            0x109dccdfu);
  cv::Mat image(3, 3, CV_8UC3, cv::Scalar::all(1));
  cv::Mat wrongSize(3, 4, CV_8UC1, cv::Scalar(1));
  EXPECT_EQ(messageOf([&] {
              color_segmentation(image, wrongSize, labels, boxes, 0, 10, true, false, 0.0f);
            }),
            "Assertion 'mask.size() == image.size()' failed, error code: 0xfd48494a.");
  cv::Mat twoChannels(3, 3, CV_8UC2, cv::Scalar::all(1));
  cv::Mat mask(3, 3, CV_8UC1, cv::Scalar(1));
  EXPECT_EQ(messageOf([&] {
              color_segmentation(twoChannels, mask, labels, boxes, 0, 10, true, false, 0.0f);
            }),
            "Assertion 'image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))' failed, "
            "error code: 0x00000000.");
  cv::Mat wideMask(3, 3, CV_16UC1, cv::Scalar(1));
  EXPECT_EQ(messageOf([&] {
              color_segmentation(image, wideMask, labels, boxes, 0, 10, true, false, 0.0f);
            }),
            "Assertion 'mask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, "
            "error code: 0x00000000.");
  // After four rejected calls, the old label, the empty box list and all nine mask pixels are
  // unchanged, so every check runs before any write.
  EXPECT_EQ(labels.at<int>(0, 0), 42);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(cv::countNonZero(mask), 9);
}
