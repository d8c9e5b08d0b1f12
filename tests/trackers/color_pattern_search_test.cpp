/*
 * Checks findColorPattern, which finds where a masked colour patch lies in a search window and
 * returns a 2x3 float affine matrix mapping patch coordinates into search coordinates, with an
 * optional cost. The mask passed in is zeroed by the call. When the window is empty or no cluster
 * is kept, the cost is 1e20 and the matrix is a pure translation of the search origin minus the
 * patch anchor. With the last boolean argument false, a refinement pass runs; it is seeded through
 * seedColorPatternSearch and counted by colorPatternSearchCandidates.
 */
#include "trackers/color_pattern_search.hpp"

#include <gtest/gtest.h>

using namespace facetrackerscommon;

namespace {

// A 20 x 20 grey patch with four 6 x 6 colour blocks in its middle; only the
// blocks are masked.
cv::Mat makePatch() {
  // Grey 90 surrounds the blocks so that they alone carry the colour.
  cv::Mat patch(20, 20, CV_8UC3, cv::Scalar(90, 90, 90));
  patch(cv::Rect(4, 4, 6, 6)).setTo(cv::Scalar(200, 20, 20));
  patch(cv::Rect(10, 4, 6, 6)).setTo(cv::Scalar(20, 200, 20));
  patch(cv::Rect(4, 10, 6, 6)).setTo(cv::Scalar(20, 20, 200));
  patch(cv::Rect(10, 10, 6, 6)).setTo(cv::Scalar(200, 200, 20));
  return patch;
}

cv::Mat blockMask() {
  cv::Mat mask = cv::Mat::zeros(20, 20, CV_8UC1);
  // This 12x12 square at (4, 4) covers exactly the four blocks.
  mask(cv::Rect(4, 4, 12, 12)).setTo(255);
  return mask;
}

// The patch moved by (5, -3), the uncovered border grey.
cv::Mat movedPatch(const cv::Mat& patch) {
  // Patch rows 3 to 19 go to search rows 0 to 16 at column offset 5, so patch point (x, y) lands
  // at (x + 5, y - 3) in a 26-wide window.
  cv::Mat search(20, 26, CV_8UC3, cv::Scalar(90, 90, 90));
  patch(cv::Rect(0, 3, 20, 17)).copyTo(search(cv::Rect(5, 0, 20, 17)));
  return search;
}

cv::Mat fullMask() { return cv::Mat(12, 12, CV_8UC1, cv::Scalar(255)); }

void expectMatrix(const cv::Mat& m, const float (&expected)[6]) {
  ASSERT_EQ(m.type(), CV_32FC1);
  ASSERT_EQ(m.size(), cv::Size(3, 2));
  // The matrix is read in row-major order: k = 2 is row 0, column 2, the x translation.
  for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(m.at<float>(k / 3, k % 3), expected[k]) << k;
}

}  // namespace

TEST(ColorPatternSearchTest, FindsAShiftedPatch) {
  const cv::Mat patch = makePatch();
  const cv::Mat search = movedPatch(patch);
  cv::Mat mask = blockMask();
  float cost = -1.0f;
  const cv::Mat m = findColorPattern(patch, mask, cv::Point(10, 10), search, cv::Point(0, 0),
                                     search.size(), 10, 30, 0.0, 1000000, 0, true, false, true,
                                     true, &cost);
  // The shift by (5, -3) is found exactly, with zero cost.
  expectMatrix(m, {1, 0, 5, 0, 1, -3});
  EXPECT_EQ(cost, 0.0f);
  EXPECT_EQ(cv::countNonZero(mask), 0);  // consumed
  // Without costOut the result is the same.
  cv::Mat mask2 = blockMask();
  expectMatrix(findColorPattern(patch, mask2, cv::Point(10, 10), search, cv::Point(0, 0),
                                search.size(), 10, 30, 0.0, 1000000, 0, true, false, true, true,
                                nullptr),
               {1, 0, 5, 0, 1, -3});
}

TEST(ColorPatternSearchTest, EmptyWindowOrNoVotingClusterCostsTheMost) {
  const cv::Mat patch = makePatch();
  struct Case {
    cv::Size size;
    int keepLargest;
    bool translationOnly;
  } cases[] = {{cv::Size(0, 0), 30, true},
               {cv::Size(5, 4), 0, true},
               {cv::Size(5, 4), 0, false}};
  for (const Case& c : cases) {
    cv::Mat mask = blockMask();
    float cost = -1.0f;
    const cv::Mat m = findColorPattern(patch, mask, cv::Point(10, 10), patch, cv::Point(2, 3),
                                       c.size, 10, c.keepLargest, 0.0, 1000000, 0, true, false,
                                       true, c.translationOnly, &cost);
    // The fallback translation is origin (2, 3) minus anchor (10, 10), which gives (-8, -7).
    EXPECT_EQ(cost, 1e20f) << c.size << c.keepLargest;
    expectMatrix(m, {1, 0, -8, 0, 1, -7});
  }
}

// With the anchor and search origin both at (6, 6), the identity is a perfect match. Refinement
// cannot improve on it and must stop after exactly 100 candidates.
TEST(ColorPatternSearchTest, RefinementOfAnUnimprovablePoseStopsAfter100Candidates) {
  // A uniform search image: every pose has the same cost.
  const cv::Mat patch(12, 12, CV_8UC3, cv::Scalar(40, 80, 120));
  const cv::Mat search(30, 30, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::Mat mask = fullMask();
  // A fixed seed makes the candidate sequence repeat from run to run.
  seedColorPatternSearch(97);
  const std::uint64_t before = colorPatternSearchCandidates();
  float cost = -1.0f;
  const cv::Mat m = findColorPattern(patch, mask, cv::Point(6, 6), search, cv::Point(6, 6),
                                     cv::Size(18, 18), 10, 30, 0.0, 1000000, 0, true, false, true,
                                     false, &cost);
  EXPECT_EQ(colorPatternSearchCandidates() - before, 100u);
  expectMatrix(m, {1, 0, 0, 0, 1, 0});
  EXPECT_EQ(cost, 0.0f);
}

// Refinement starting from the exact shift keeps it and its zero cost.
TEST(ColorPatternSearchTest, RefinementKeepsAPerfectShift) {
  const cv::Mat patch = makePatch();
  const cv::Mat search = movedPatch(patch);
  cv::Mat mask = blockMask();
  seedColorPatternSearch(1);
  float cost = -1.0f;
  const cv::Mat m = findColorPattern(patch, mask, cv::Point(10, 10), search, cv::Point(0, 0),
                                     search.size(), 10, 30, 0.0, 1000000, 0, true, false, true,
                                     false, &cost);
  EXPECT_EQ(cost, 0.0f);
  expectMatrix(m, {1, 0, 5, 0, 1, -3});
}
