/*
 * Tests loading and lookup of a 64-point ROC table whose points are {threshold, far, tar,
 * score_complement}. Lookup holds the first point's values below the first threshold and the last
 * point's values above the last. Between points it interpolates linearly from the lower point.
 * load also accepts an index into the shipped template format table, and it refuses point sets
 * whose thresholds are not evenly stepped or not strictly rising.
 */
#include "modules/recognition/roc_table.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "data/template_format_table.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::modules::RocTable;

namespace {

// 64 points at thresholds 10 + 5 i, rates rising with i.
struct Points {
  float p[64][4];
  Points() {
    for (int i = 0; i < 64; ++i) {
      // Thresholds run 10..325 in steps of 5; far and score_complement rise 0..1, and tar rises
      // 0.5..1.
      p[i][0] = 10.f + 5.f * static_cast<float>(i);
      p[i][1] = static_cast<float>(i) / 63.f;
      p[i][2] = 0.5f + static_cast<float>(i) / 126.f;
      p[i][3] = static_cast<float>(i) / 63.f;
    }
  }
};

}  // namespace

TEST(RocTableTest, LookupInterpolatesBetweenPointsAndHoldsTheEnds) {
  Points points;
  RocTable table;
  table.load(points.p);
  const auto below = table.lookup(3.f);
  EXPECT_EQ(below.far, points.p[0][1]);
  EXPECT_EQ(below.tar, points.p[0][2]);
  const auto above = table.lookup(1e9f);
  EXPECT_EQ(above.far, points.p[63][1]);
  EXPECT_EQ(above.score_complement, points.p[63][3]);
  const auto middle = table.lookup(12.5f);  // half way between points 0 and 1
  const float slope = (points.p[1][1] - points.p[0][1]) / 5.f;
  // The far slope is (1/63) / 5 per unit of threshold, so the expectation is about 2.5 / 315 =
  // 0.0079. Exact equality holds only if lookup forms offset * slope + start as a fused
  // multiply-add.
  EXPECT_EQ(middle.far, std::fma(2.5f, slope, points.p[0][1]));

  RocTable shipped;
  shipped.load(0);
  const auto& format = zorb::lumivex::templateFormatTable().roc_points[0];
  EXPECT_EQ(shipped.lookup(0.f).tar, format[0][2]);
  EXPECT_EQ(shipped.lastThreshold(), format[63][0]);
}

TEST(RocTableTest, LoadingChecks) {
  Points uneven;
  // Steps of 6 and 4 around point 10 replace a step of 5, and the table is refused although the
  // thresholds still rise.
  uneven.p[10][0] += 1.f;  // still rising
  RocTable table;
  EXPECT_EQ(messageOf([&] { table.load(uneven.p); }),
            "Assertion failed (check if conf/lumivex directory is updated), error code: 0xa67072e8.");
  Points equal;
  // The steps here are uniform (0, and -5 below), so what fails is the strictly-rising assertion,
  // not the spacing check.
  for (auto& point : equal.p) point[0] = 7.f;
  EXPECT_EQ(messageOf([&] { table.load(equal.p); }),
            "Assertion 'roc[i + 1].threshold > roc[i].threshold' failed, error code: 0xbd82a6b5.");
  Points falling;
  for (int i = 0; i < 64; ++i) falling.p[i][0] = 400.f - 5.f * static_cast<float>(i);
  EXPECT_EQ(codeOf([&] { table.load(falling.p); }), 0xbd82a6b5u);
}
