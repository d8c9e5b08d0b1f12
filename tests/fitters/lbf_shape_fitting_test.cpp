// Point selection by index table and the similarity fit of two shapes.
#include <gtest/gtest.h>

#include <cmath>

#include "fitters/lbf_shape_fitting.hpp"
#include "support/error_capture.hpp"

namespace nyx {
namespace detector {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using Shape = std::vector<cv::Point2f>;

// Tests two shape helpers. selectPointsByIndices builds its output from the source points named by
// an index list. lbfSimilarityTransform fits a scale-and-rotation matrix from one point set to
// another. The selection tests cover list order, skipped negative indices, in-place use, an empty
// source, and an index that is too large, which throws before the output is touched. The fit tests
// use translated copies, so only the linear part remains, and check the forward and inverse 2x3
// matrices and the all-zero result of a singular system.
TEST(SelectPointsByIndices, PicksInListOrderSkippingNegatives) {
  const Shape src = {{1, 1}, {2, 2}, {3, 3}};
  Shape dst = {{9, 9}};
  selectPointsByIndices(src, dst, {2, -1, 0});
  // Index 2 gives (3, 3), -1 is dropped and 0 gives (1, 1). The old (9, 9) is gone, so the output
  // is replaced rather than appended to.
  EXPECT_EQ(dst, (Shape{{3, 3}, {1, 1}}));

  // In place, as the model readers call it.
  Shape same = src;
  // The same vector is both source and output, and both picks read point 1. The result shows that
  // writing the output does not disturb the reads.
  selectPointsByIndices(same, same, {1, 1});
  EXPECT_EQ(same, (Shape{{2, 2}, {2, 2}}));
}

TEST(SelectPointsByIndices, EmptySourceLeavesOutputAlone) {
  Shape dst = {{5, 6}};
  selectPointsByIndices({}, dst, {0, 1});
  EXPECT_EQ(dst, (Shape{{5, 6}}));
}

TEST(SelectPointsByIndices, IndexPastTheSourceIsRefusedBeforeTheOutputChanges) {
  const Shape src = {{1, 1}, {2, 2}};
  Shape dst = {{7, 7}};
  EXPECT_EQ(codeOf([&] { selectPointsByIndices(src, dst, {0, 2}); }), 0x3b7d19e4u);
  EXPECT_EQ(messageOf([&] { selectPointsByIndices(src, dst, {0, 2}); }),
            "Assertion 'index < src.size()' failed (index 2 of a shape of 2 points ), error code: "
            "0x3b7d19e4.");
  // The throw happens before any write, so the old single point is still there.
  EXPECT_EQ(dst, (Shape{{7, 7}}));
}

// Checks that the matrix is 2x3 of doubles, then compares each element within 1e-9. The ASSERTs
// return only from this helper, not from the test.
void expectMatrix(const cv::Mat& m, const double (&want)[2][3]) {
  ASSERT_EQ(m.type(), CV_64F);
  ASSERT_EQ(m.rows, 2);
  ASSERT_EQ(m.cols, 3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.at<double>(r, c), want[r][c], 1e-9) << r << "," << c;
}

TEST(LbfSimilarityTransform, ScaleAndQuarterTurnOfCentredShapes) {
  const Shape src = {{0, 0}, {4, 1}, {3, 5}, {-1, 2}};
  Shape scaled, turned;
  // Translated copies: the centring removes the offset.
  for (const auto& p : src) {
    scaled.emplace_back(2 * p.x + 10, 2 * p.y - 3);
    // (x, y) becomes (-y + 7, x + 1), a quarter turn plus an offset. After centring, the fit is
    // [[0, -1], [1, 0]].
    turned.emplace_back(-p.y + 7, p.x + 1);
  }
  cv::Mat forward, backward;
  lbfSimilarityTransform(src, scaled, &forward, &backward);
  // The third column stays zero: the offsets of 10 and -3 never reach the matrix.
  expectMatrix(forward, {{2, 0, 0}, {0, 2, 0}});
  expectMatrix(backward, {{0.5, 0, 0}, {0, 0.5, 0}});

  cv::Mat rot;
  lbfSimilarityTransform(src, turned, &rot, nullptr);
  expectMatrix(rot, {{0, -1, 0}, {1, 0, 0}});
}

TEST(LbfSimilarityTransform, SingularSystemGivesZerosAndSizesMustMatch) {
  // One point: centred it is the origin, the normal matrix is singular.
  cv::Mat m(2, 3, CV_64F, cv::Scalar(5.0));
  // m starts full of 5s. The check shows that every element is overwritten with zero.
  lbfSimilarityTransform({{3, 4}}, {{1, 2}}, nullptr, &m);
  expectMatrix(m, {{0, 0, 0}, {0, 0, 0}});

  EXPECT_EQ(messageOf([] { lbfSimilarityTransform({{0, 0}}, {}, nullptr, nullptr); }),
            "Assertion 'src_shape.size() == dst_shape.size()' failed, error code: 0x00000000.");
}

}  // namespace
}  // namespace detector
}  // namespace nyx
