/*
 * Tests cropFace and FaceComparator. cropFace uses a 3 x 3 head transform to cut a square crop
 * from a frame, with a mask and two upper regions plus their centres. FaceComparator learns two
 * patterns with their vote lists and a few colour boxes from a frame and head. Later it checks
 * whether another frame's face still matches. Learning must come before checking, can be repeated
 * to replace the old state, and leaves the frame unchanged. isLearned asserts that the stored vote
 * lists agree in size with the patterns.
 */
#include "trackers/face_comparator.hpp"

#include <gtest/gtest.h>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::messageOf;

namespace {

// A square head of side 20 at (10, 10) in a 60 x 60 frame.
cv::Mat squareHead() { return (cv::Mat_<float>(3, 3) << 20, 0, 10, 0, 20, 10, 0, 0, 1); }

// Upper-left quadrant of the head in colours a | b, upper-right in c | d, the
// lower half in e; the rest of the frame grey.
cv::Mat headFrame(const cv::Scalar& a, const cv::Scalar& b, const cv::Scalar& c,
                  const cv::Scalar& d, const cv::Scalar& e) {
  // The matrix from squareHead maps the unit square to columns and rows 10..30 (scale 20, offset
  // 10). Columns 10..29 of rows 10..19 form the upper half, split into four 5-wide stripes.
  cv::Mat frame(60, 60, CV_8UC3, cv::Scalar(128, 128, 128));
  frame(cv::Rect(10, 10, 5, 10)).setTo(a);
  frame(cv::Rect(15, 10, 5, 10)).setTo(b);
  frame(cv::Rect(20, 10, 5, 10)).setTo(c);
  frame(cv::Rect(25, 10, 5, 10)).setTo(d);
  // The lower half, rows 20..29, is a single colour.
  frame(cv::Rect(10, 20, 20, 10)).setTo(e);
  return frame;
}

cv::Mat learnedFrame() {
  return headFrame(cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0), cv::Scalar(0, 0, 255),
                   cv::Scalar(255, 255, 0), cv::Scalar(60, 120, 200));
}

}  // namespace

TEST(FaceComparatorTest, CropOfASquareHead) {
  // The crop is 28 x 28, which equals 24 + 2 * 2. Its two regions are the upper-left and
  // upper-right 14 x 14 quarters, each centred at its middle.
  const FaceCrop fc = cropFace(learnedFrame(), squareHead(), 24, 2);
  EXPECT_EQ(fc.crop.type(), CV_8UC3);
  EXPECT_EQ(fc.crop.size(), cv::Size(28, 28));
  EXPECT_EQ(fc.mask.type(), CV_8UC1);
  EXPECT_EQ(fc.mask.size(), cv::Size(28, 28));
  // The mask is set at the centre but clear at the corner, so it does not cover the whole square.
  EXPECT_EQ(fc.mask.at<std::uint8_t>(14, 14), 255);
  EXPECT_EQ(fc.mask.at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(fc.regions[0], cv::Rect(0, 0, 14, 14));
  EXPECT_EQ(fc.regions[1], cv::Rect(14, 0, 14, 14));
  EXPECT_EQ(fc.centres[0], cv::Point(7, 7));
  EXPECT_EQ(fc.centres[1], cv::Point(21, 7));
}

TEST(FaceComparatorTest, LearnThenCheck) {
  FaceComparator comparator;
  const cv::Mat frame = learnedFrame();
  EXPECT_FALSE(comparator.isLearned());
  EXPECT_EQ(messageOf([&] { comparator.check(frame, squareHead()); }),
            "FaceComparator error: check before learn");
  const cv::Mat before = frame.clone();
  comparator.learn(frame, squareHead());
  EXPECT_TRUE(comparator.isLearned());
  // frame != before gives a three-channel mask, and reshape(1) flattens the channels so
  // countNonZero accepts it.
  EXPECT_EQ(cv::countNonZero(cv::Mat(frame != before).reshape(1)), 0);  // frame unchanged
  ASSERT_EQ(comparator.patterns.size(), 2u);
  ASSERT_EQ(comparator.originalVotes.size(), 2u);
  // At most three colour boxes are kept, each with its own count.
  EXPECT_LE(comparator.colorBoxes.size(), 3u);
  EXPECT_EQ(comparator.colorBoxes.size(), comparator.colorBoxCounts.size());
  EXPECT_TRUE(comparator.check(frame, squareHead()));

  const cv::Mat recoloured = headFrame(cv::Scalar(0, 128, 255), cv::Scalar(128, 0, 128),
                                       cv::Scalar(255, 128, 0), cv::Scalar(0, 0, 0),
                                       cv::Scalar(250, 250, 250));
  // Changing the colours of every part of the head makes the check fail.
  EXPECT_FALSE(comparator.check(recoloured, squareHead()));
  // A new learn replaces what was learned.
  comparator.learn(recoloured, squareHead());
  EXPECT_TRUE(comparator.check(recoloured, squareHead()));
  // After relearning on the recoloured frame, the first frame no longer matches.
  EXPECT_FALSE(comparator.check(frame, squareHead()));
}

TEST(FaceComparatorTest, InvariantsAreChecked) {
  FaceComparator comparator;
  // One vote list against an empty pattern list breaks the first invariant; the next step shows a
  // size of 2 passes it.
  comparator.originalVotes.resize(1);
  EXPECT_EQ(messageOf([&] { comparator.isLearned(); }),
            "Assertion 'originalVotes.size() == patternsCnt || originalVotes.size() == 0' failed, "
            "error code: 0x00000000.");
  // Two vote lists satisfy the count check but not equality with the still-empty patterns vector.
  comparator.originalVotes.resize(2);
  EXPECT_EQ(messageOf([&] { comparator.isLearned(); }),
            "Assertion 'originalVotes.size() == patterns.size()' failed, error code: 0x00000000.");
}
