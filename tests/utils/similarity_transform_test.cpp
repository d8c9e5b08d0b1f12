/*
 * Tests similarityTransformBy2Points, which returns a 2x3 matrix of rotation, uniform scale and
 * translation mapping the source pair onto the destination pair. It checks two exact cases, that
 * swapping both pairs gives the same matrix, and that coincident source points still give a finite
 * result.
 */
#include "utils/similarity_transform.hpp"

#include <gtest/gtest.h>

#include <cmath>

TEST(SimilarityTransformTest, TwoPointCases) {
  struct Case {
    cv::Point2d s1, s2, d1, d2;
    cv::Matx23f expected;
  };
  // Case 1 is a pure scale by 2. Case 2 turns the unit x step into a unit y step at (10,5), a
  // 90-degree rotation plus a shift.
  const Case cases[] = {
      {{0, 0}, {1, 0}, {0, 0}, {2, 0}, {2, 0, 0, 0, 2, 0}},
      {{0, 0}, {1, 0}, {10, 5}, {10, 6}, {0, -1, 10, 1, 0, 5}},
  };
  for (const auto& c : cases) {
    const cv::Matx23f m = similarityTransformBy2Points(c.s1, c.s2, c.d1, c.d2);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.val[i], c.expected.val[i], 1e-5) << i;
    const cv::Matx23f swapped = similarityTransformBy2Points(c.s2, c.s1, c.d2, c.d1);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(swapped.val[i], m.val[i], 1e-5) << i;
  }
}

// When both source points coincide, the matrix stays finite and sends (3,4) to the midpoint of the
// destinations, (5,10).
TEST(SimilarityTransformTest, CoincidentSourcesGiveMidpoint) {
  const cv::Matx23f m = similarityTransformBy2Points({3, 4}, {3, 4}, {0, 0}, {10, 20});
  for (float v : m.val) EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(m(0, 0) * 3 + m(0, 1) * 4 + m(0, 2), 5.f, 1e-3);
  EXPECT_NEAR(m(1, 0) * 3 + m(1, 1) * 4 + m(1, 2), 10.f, 1e-3);
}
