/*
 * Checks that colorPattern learns colour clusters from the masked pixels of a patch. Per cluster
 * it keeps a pixel count, a colour and a box of offsets from the given centre. The colour is a
 * min/max range per channel, or each channel's top three bits when quantised. It also derives a
 * pixel-count threshold from keepLargest. Vote maps are compared with a brute-force recount: for
 * each output pixel, how many image pixels inside the cluster's box, shifted by the output
 * position plus origin, match the cluster colour. Further cases cover rotated boxes, clusters too
 * small to vote, reuse of output maps and type checks on the inputs.
 */
#include "trackers/color_pattern.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::messageOf;

namespace {

// Patch: cluster A (colour 10) at rows 1..4, columns 0..5 of an 8 x 8 patch,
// cluster B (colour 200) elsewhere in the lower rows; the rest is unmasked.
colorPattern makePattern(cv::Point centre, int keepLargest, bool quantised = false) {
  // The base colour fills the whole patch and only masked pixels count. Cluster A is therefore the
  // 6 x 4 = 24 masked pixels of rows 1..4, and cluster B the 8 x 2 = 16 pixels of rows 6..7.
  cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat mask = cv::Mat::zeros(8, 8, CV_8UC1);
  mask(cv::Rect(0, 1, 6, 4)).setTo(255);
  image(cv::Rect(0, 6, 8, 2)).setTo(cv::Scalar(200, 100, 50));
  mask(cv::Rect(0, 6, 8, 2)).setTo(255);
  return colorPattern(image, mask, centre, 5, keepLargest, 1000, true, 0.0f, quantised);
}

// Mirrors the pattern's matching rule. In quantised mode each channel's top three bits (px >> 5)
// must equal the stored cell; otherwise each channel must lie in the inclusive range v[ch]..v[ch +
// 3].
bool matches(const colorPattern& p, int c, const cv::Vec3b& px) {
  const ClusterColor& d = p.clusterColors[c];
  if (p.quantisedColors)
    return (px[0] >> 5) == d.v[0] && (px[1] >> 5) == d.v[1] && (px[2] >> 5) == d.v[2];
  for (int ch = 0; ch < 3; ++ch)
    if (px[ch] < d.v[ch] || px[ch] > d.v[ch + 3]) return false;
  return true;
}

// Rectangle counts by brute force.
cv::Mat bruteVotes(const colorPattern& p, int c, const cv::Mat& image, const cv::Mat& mask,
                   cv::Size size, cv::Point origin) {
  // A mask of another size is ignored entirely, as in the mask mode 2 cases below.
  const bool useMask = !mask.empty() && mask.size() == image.size();
  cv::Mat out(size, CV_32SC1, cv::Scalar(0));
  for (int Y = 0; Y < size.height; ++Y)
    for (int X = 0; X < size.width; ++X) {
      int n = 0;
      // Window rows and columns run inclusively from boxMin to boxMax, offset by the output
      // position plus origin. Pixels falling outside the image add nothing rather than being
      // clamped to the border.
      for (int y = Y + origin.y + p.boxMin[c].y; y <= Y + origin.y + p.boxMax[c].y; ++y)
        for (int x = X + origin.x + p.boxMin[c].x; x <= X + origin.x + p.boxMax[c].x; ++x) {
          if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) continue;
          if (useMask && mask.at<std::uint8_t>(y, x) == 0) continue;
          if (matches(p, c, image.at<cv::Vec3b>(y, x))) ++n;
        }
      out.at<int>(Y, X) = n;
    }
  return out;
}

}  // namespace

TEST(ColorPatternTest, LearnsClustersBoxesAndThreshold) {
  const colorPattern p = makePattern(cv::Point(2, 0), 1);
  ASSERT_EQ(p.clustersCount, 2);
  EXPECT_EQ(p.clusterPixels, (std::vector<int>{24, 16}));
  // With centre (2, 0), cluster A's columns 0..5 and rows 1..4 become offsets x -2..3 and y 1..4.
  // Cluster B's columns 0..7 and rows 6..7 become -2..5 and 6..7.
  EXPECT_EQ(p.boxMin[0], cv::Point(-2, 1));
  EXPECT_EQ(p.boxMax[0], cv::Point(3, 4));
  EXPECT_EQ(p.boxMin[1], cv::Point(-2, 6));
  EXPECT_EQ(p.boxMax[1], cv::Point(5, 7));
  // keepLargest 1 makes the threshold the count of the largest cluster, 24, so only cluster A
  // votes.
  EXPECT_EQ(p.minClusterPixels, 24);
  // A negative or too large keepLargest: every cluster votes.
  EXPECT_EQ(makePattern(cv::Point(2, 0), -1).minClusterPixels, 16);
  EXPECT_EQ(makePattern(cv::Point(2, 0), 9).minClusterPixels, 16);
  // No k-th largest count: nobody votes.
  const colorPattern none = makePattern(cv::Point(2, 0), 0);
  cv::Mat votes;
  // With keepLargest 0, computeClusterVotes returns false even for cluster 0.
  EXPECT_FALSE(none.computeClusterVotes(0, cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(10)),
                                        cv::Mat(), votes, cv::Size(3, 3), cv::Point()));
  cv::Mat image(4, 4, CV_8UC3, cv::Scalar::all(1));
  cv::Mat emptyMask = cv::Mat::zeros(4, 4, CV_8UC1);
  // An all-zero mask yields no clusters, and computeVotes then shrinks the three-element map
  // vector to zero entries, so stale maps do not survive.
  const colorPattern empty(image, emptyMask, cv::Point(), 5, 1, 100, true, 0.0f, false);
  EXPECT_EQ(empty.clustersCount, 0);
  std::vector<cv::Mat> maps(3);
  empty.computeVotes(image, cv::Mat(), maps, cv::Size(2, 2), cv::Point());
  EXPECT_TRUE(maps.empty());
}

TEST(ColorPatternTest, QuarterTurnBoxes) {
  // Single cluster pixel at offset (1, 0) from the centre.
  cv::Mat image(3, 3, CV_8UC3, cv::Scalar::all(9));
  cv::Mat mask = cv::Mat::zeros(3, 3, CV_8UC1);
  mask.at<std::uint8_t>(1, 2) = 1;
  colorPattern p(image, mask, cv::Point(1, 1), 0, 1, 100, true, 0.0f, false);
  // The single offset (1, 0) becomes (0, -1) under a quarter turn, and with one pixel the box
  // collapses to that point.
  p.updateClusterBoxes(M_PI / 2);
  EXPECT_EQ(p.boxMin[0], cv::Point(0, -1));
  EXPECT_EQ(p.boxMax[0], cv::Point(0, -1));
}

TEST(ColorPatternTest, TinyClustersNeverVote) {
  // Clusters of 1 and 2 pixels.
  cv::Mat image(1, 3, CV_8UC3, cv::Scalar(0, 0, 0));
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(250, 250, 250);
  cv::Mat mask(1, 3, CV_8UC1, cv::Scalar(1));
  colorPattern p(image, mask, cv::Point(), 0, -1, 100, true, 0.0f, false);
  ASSERT_EQ(p.clustersCount, 2);
  // keepLargest -1 should let every cluster qualify, yet the threshold is 3, above both counts of
  // 1 and 2, so a floor keeps these tiny clusters from voting.
  EXPECT_EQ(p.minClusterPixels, 3);
  cv::Mat votes(2, 2, CV_32SC1, cv::Scalar(77));
  // Indices -1 and 2 are out of range. All four calls return false and leave the pre-filled 77s
  // untouched.
  for (int c : {-1, 0, 1, 2})
    EXPECT_FALSE(p.computeClusterVotes(c, image, cv::Mat(), votes, cv::Size(2, 2), cv::Point()));
  EXPECT_EQ(cv::countNonZero(votes != 77), 0);
}

TEST(ColorPatternTest, VoteMapsEqualBruteForceCounts) {
  std::mt19937 rng(97);
  std::uniform_int_distribution<int> colour(0, 2);
  const cv::Scalar palette[3] = {cv::Scalar(10, 20, 30), cv::Scalar(200, 100, 50),
                                 cv::Scalar(90, 90, 90)};
  // Cases mix masks that are absent, matching or of another size with windows partly or wholly
  // outside the 11 x 13 image. Origin (-20, 30), for example, puts every window outside, so every
  // count is zero.
  struct Case {
    cv::Size size;
    cv::Point origin;
    bool quantised;
    int maskMode;  // 0 none, 1 same size, 2 other size (ignored)
  } cases[] = {
      {cv::Size(1, 1), cv::Point(2, 0), false, 0},  {cv::Size(12, 10), cv::Point(-4, -9), false, 1},
      {cv::Size(5, 7), cv::Point(6, 3), true, 2},    {cv::Size(20, 20), cv::Point(-10, -12), true, 1},
      {cv::Size(3, 15), cv::Point(9, -6), false, 0}, {cv::Size(9, 2), cv::Point(-20, 30), false, 1},
  };
  // keepLargest -1 lets both clusters vote, so both maps can be checked.
  const colorPattern range = makePattern(cv::Point(2, 0), -1, false);
  const colorPattern quant = makePattern(cv::Point(2, 0), -1, true);
  for (const Case& c : cases) {
    cv::Mat image(11, 13, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
      for (int x = 0; x < image.cols; ++x) {
        const cv::Scalar s = palette[colour(rng)];
        image.at<cv::Vec3b>(y, x) = cv::Vec3b(s[0], s[1], s[2]);
      }
    cv::Mat mask;
    if (c.maskMode == 1) {
      mask.create(image.size(), CV_8UC1);
      // For an integer matrix randu draws 0 or 1, so roughly half the pixels are masked out.
      cv::randu(mask, 0, 2);
    } else if (c.maskMode == 2) {
      mask = cv::Mat::zeros(3, 3, CV_8UC1);
    }
    const colorPattern& p = c.quantised ? quant : range;
    std::vector<cv::Mat> maps;
    p.computeVotes(image, mask, maps, c.size, c.origin);
    ASSERT_EQ(maps.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(maps[k].size(), c.size);
      const cv::Mat expected = bruteVotes(p, k, image, mask, c.size, c.origin);
      EXPECT_EQ(cv::countNonZero(maps[k] != expected), 0)
          << c.size << c.origin << c.quantised << c.maskMode << k;
    }
    // A map of the right shape is reused.
    const uchar* data = maps[0].data;
    p.computeVotes(image, mask, maps, c.size, c.origin);
    EXPECT_EQ(maps[0].data, data);
  }
}

TEST(ColorPatternTest, QuantisedCellsMatch) {
  cv::Mat image(3, 3, CV_8UC3, cv::Scalar(37, 64, 255));
  cv::Mat mask(3, 3, CV_8UC1, cv::Scalar(1));
  const colorPattern p(image, mask, cv::Point(1, 1), 0, 1, 100, true, 0.0f, true);
  ASSERT_EQ(p.clustersCount, 1);
  // 37 >> 5 = 1, 64 >> 5 = 2 and 255 >> 5 = 7, so quantised colours store each channel's top three
  // bits.
  EXPECT_EQ(p.clusterColors[0].v[0], 1);
  EXPECT_EQ(p.clusterColors[0].v[1], 2);
  EXPECT_EQ(p.clusterColors[0].v[2], 7);
  cv::Mat votes;
  // With centre (1, 1) the box spans offsets -1..1. Output (0, 0) at origin (1, 1) therefore
  // covers the whole 3 x 3 image, and all nine pixels match.
  ASSERT_TRUE(p.computeClusterVotes(0, image, cv::Mat(), votes, cv::Size(1, 1), cv::Point(1, 1)));
  EXPECT_EQ(votes.at<int>(0, 0), 9);
}

TEST(ColorPatternTest, VoteImageTypesAreChecked) {
  const colorPattern p = makePattern(cv::Point(2, 0), -1);
  cv::Mat votes;
  // The expected text contains the expanded type macro for CV_8UC3; a four-channel image is
  // rejected.
  EXPECT_EQ(messageOf([&] {
              p.computeClusterVotes(0, cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(1)), cv::Mat(), votes,
                                    cv::Size(2, 2), cv::Point());
            }),
            "Assertion 'image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))' failed, "
            "error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] {
              p.computeClusterVotes(0, cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)),
                                    cv::Mat(8, 8, CV_32FC1, cv::Scalar(1)), votes, cv::Size(2, 2),
                                    cv::Point());
            }),
            "Assertion 'mask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, "
            "error code: 0x00000000.");
  // Both checks fire before the output is allocated, so votes stays empty.
  EXPECT_TRUE(votes.empty());
}
