/*
 * Checks makeChangeMask, which keeps a reference frame in the caller's matrix and returns a mask
 * of the values that changed. A first call, or a call with a different reduced size, stores the
 * frame and returns an empty mask. Later calls mark with 1 each value whose difference is strictly
 * above the threshold, and copy only those values into the reference. Colour frames are compared
 * per component, with the three components laid out side by side in one row.
 */
#include "trackers/change_mask.hpp"

#include <gtest/gtest.h>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

// Values (x + 3y) mod 251 differ between neighbours, so each sampled pixel can be traced back to
// its source; 251 keeps every value within uchar.
cv::Mat grayRamp(int rows, int cols) {
  cv::Mat m(rows, cols, CV_8UC1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<uchar>(y, x) = static_cast<uchar>((x + 3 * y) % 251);
  return m;
}

imaget::ImagePtr fromMat(const cv::Mat& m) { return imaget::makeImageFromMat(m, false, false); }

}  // namespace

// A null image fails with the asserted code. A negative threshold returns an empty mask and leaves
// the reference's buffer, size and contents untouched.
TEST(ChangeMaskTest, RejectsMissingImageAndNegativeThreshold) {
  cv::Mat reference;
  EXPECT_EQ(messageOf([&] { makeChangeMask(reference, nullptr, cv::Size(20, 20), 5); }),
            "Assertion failed, error code: 0x06e351ac.");
  EXPECT_EQ(codeOf([&] { makeChangeMask(reference, nullptr, cv::Size(20, 20), 5); }), 0x06e351acu);
  cv::Mat kept(3, 4, CV_8UC1, cv::Scalar(7));
  const uchar* before = kept.data;
  EXPECT_TRUE(makeChangeMask(kept, fromMat(grayRamp(48, 64)), cv::Size(20, 20), -1).empty());
  EXPECT_EQ(kept.data, before);
  EXPECT_EQ(kept.size(), cv::Size(4, 3));
  EXPECT_EQ(cv::countNonZero(kept != 7), 0);
}

TEST(ChangeMaskTest, FirstCallStoresTheReducedFrame) {
  const cv::Mat frame = grayRamp(480, 640);
  cv::Mat reference;
  // A 640x480 frame with size (20, 40) is stored as a 320x240 reference.
  EXPECT_TRUE(makeChangeMask(reference, fromMat(frame), cv::Size(20, 40), 3).empty());
  ASSERT_EQ(reference.size(), cv::Size(320, 240));
  ASSERT_EQ(reference.type(), CV_8UC1);
  // Nearest neighbour: reduced pixel (x, y) is frame pixel (2x, 2y).
  for (const cv::Point p : {cv::Point(0, 0), cv::Point(5, 7), cv::Point(319, 239), cv::Point(100, 3)})
    EXPECT_EQ(reference.at<uchar>(p), frame.at<uchar>(2 * p.y, 2 * p.x)) << p;
  // The same frame again gives a mask of the reference's size with no marks.
  const cv::Mat mask = makeChangeMask(reference, fromMat(frame), cv::Size(20, 40), 3);
  ASSERT_EQ(mask.size(), cv::Size(320, 240));
  EXPECT_EQ(cv::countNonZero(mask), 0);
  // Another reduced size restarts the reference.
  EXPECT_TRUE(makeChangeMask(reference, fromMat(frame), cv::Size(40, 40), 3).empty());
  EXPECT_EQ(reference.size(), cv::Size(160, 120));
}

// With size (5, 5) the frame is not reduced. Its 640 BGR pixels become 1920 single-channel
// columns.
TEST(ChangeMaskTest, UnreducedColourFrameIsComparedPerComponentOnACopy) {
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
  const imaget::ImagePtr image = fromMat(frame);
  cv::Mat reference;
  EXPECT_TRUE(makeChangeMask(reference, image, cv::Size(5, 5), 4).empty());
  ASSERT_EQ(reference.size(), cv::Size(1920, 480));
  // The reference is a copy, not a view of the image's own buffer.
  EXPECT_NE(reference.data, image->getBgr().data);
  cv::Mat next = frame.clone();
  next.at<cv::Vec3b>(2, 3) = cv::Vec3b(10, 25, 30);
  const cv::Mat mask = makeChangeMask(reference, fromMat(next), cv::Size(5, 5), 4);
  ASSERT_EQ(mask.size(), cv::Size(1920, 480));
  EXPECT_EQ(cv::countNonZero(mask), 1);
  // Pixel (x = 3, y = 2) had its second component changed from 20 to 25. The difference of 5 is
  // above 4 and lands at column 3*3+1 = 10.
  EXPECT_EQ(mask.at<uchar>(2, 3 * 3 + 1), 1);
  EXPECT_EQ(cv::norm(image->getBgr(), frame, cv::NORM_INF), 0.0);  // the image is untouched
}

// With threshold 10 against a reference of 100: 110 and 90 differ by exactly 10 and are not
// marked, while 111 and 89 differ by 11 and are marked and stored.
TEST(ChangeMaskTest, ThresholdIsStrictAndOnlyMarkedValuesUpdateTheReference) {
  cv::Mat frame(8, 8, CV_8UC1, cv::Scalar(100));
  cv::Mat reference;
  makeChangeMask(reference, fromMat(frame), cv::Size(5, 5), 10);
  struct Case {
    int value;
    uchar mark;
    uchar reference;
  };
  const Case cases[] = {{110, 0, 100}, {111, 1, 111}, {90, 0, 100}, {89, 1, 89}};
  cv::Mat next = frame.clone();
  for (int i = 0; i < 4; ++i) next.at<uchar>(1, i) = static_cast<uchar>(cases[i].value);
  const cv::Mat mask = makeChangeMask(reference, fromMat(next), cv::Size(5, 5), 10);
  ASSERT_EQ(mask.size(), cv::Size(8, 8));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mask.at<uchar>(1, i), cases[i].mark) << cases[i].value;
    EXPECT_EQ(reference.at<uchar>(1, i), cases[i].reference) << cases[i].value;
  }
  EXPECT_EQ(cv::countNonZero(mask), 2);
}
