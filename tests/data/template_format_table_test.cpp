/*
 * Checks the template format table against the method table. Its eight formats, in order, match
 * the eight method12 methods, sharing their labels, feature counts and scales. Its ROC blocks hold
 * the listed points and keep the evenly spaced, rising shape that the helper below checks.
 * Thresholds are compared as %g text and the other columns as exact floats.
 */
#include "data/template_format_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/method_table.hpp"

using zorb::lumivex::TemplateFormatTable;
using zorb::lumivex::templateFormatTable;

namespace {

// %g keeps six significant digits, so a threshold compares as short text such as 1.51268.
std::string shortest(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
  return text;
}

// The loading check of the ROC blocks: thresholds evenly spaced within 1e-5
// (relative above 1), far, tar and score complement never falling.
bool evenlySpacedAndRising(const float (&roc)[64][4]) {
  const float first = roc[0][0];
  // The step spreads the first-to-last threshold range over 63 gaps and must be positive.
  const float step = (roc[63][0] - first) / 63.0f;
  if (!(step > 0.0f)) return false;
  for (int i = 0; i < 64; ++i) {
    // fma computes step * i + first with a single rounding.
    const float expected = std::fma(step, static_cast<float>(i), first);
    const double difference = std::fabs(roc[i][0] - expected);
    // Below 1 the tolerance is absolute; above it, it scales with the value, so for example a
    // threshold of 12152.1 allows about 0.12.
    const double tolerance = std::fabs(roc[i][0]) < 1 ? 1e-5 : 1e-5 * std::fabs(roc[i][0]);
    if (!(difference < tolerance)) return false;
    // From the second row on, far, tar and score complement may stay equal but never drop.
    if (i > 0)
      for (int c = 1; c < 4; ++c)
        if (roc[i][c] < roc[i - 1][c]) return false;
  }
  return true;
}

}  // namespace

TEST(TemplateFormatTableTest, RowsAreThoseOfTheMethodTable) {
  const TemplateFormatTable& t = templateFormatTable();
  const char* names[8] = {"1000_1", "100_1", "50_1", "30_1", "1000m_1", "100m_1", "50m_1", "30m_1"};
  const char* methods[8] = {"method12v1000",  "method12v100",  "method12v50",  "method12v30",
                            "method12v1000m", "method12v100m", "method12v50m", "method12v30m"};
  // Exactly eight formats are indexed, numbered 0 to 7 in the order of names.
  ASSERT_EQ(t.format_index.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(t.format_index.at(names[k]), k);
    const auto* m = zorb::lumivex::findMethodByImplName(methods[k]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(t.begin_label[k], m->begin_label);
    EXPECT_EQ(t.end_label[k], m->end_label);
    // Each format has 512 features and none stores floats.
    EXPECT_EQ(t.feature_count[k], 512);
    EXPECT_EQ(static_cast<std::uint32_t>(t.small_feature_count[k]), m->small_feature_size);
    EXPECT_EQ(static_cast<std::uint32_t>(t.feature_scale[k]), m->feature_scale);
    EXPECT_EQ(static_cast<std::uint32_t>(t.small_feature_scale[k]), m->small_feature_scale);
    EXPECT_FALSE(t.is_float[k]);
  }
  // Spot values of the published table.
  EXPECT_EQ(t.begin_label[2], 0xdfad2449u);
  EXPECT_EQ(t.small_feature_count[2], 48);
  EXPECT_EQ(t.feature_scale[2], 120);
  EXPECT_EQ(t.small_feature_scale[0], 10);
}

TEST(TemplateFormatTableTest, RocTablesHoldTheListedPointsAndTheirShape) {
  const TemplateFormatTable& t = templateFormatTable();
  struct Point {
    int i;
    const char* threshold;
    float far, tar, sc;
  };
  const Point listed[] = {
      {0, "1.51268", 0, 0.0174188f, 0},           {1, "244.525", 0, 0.0369213f, 0.000145137f},
      {10, "2431.64", 0, 0.353263f, 0.0154718f},  {20, "4861.76", 0, 0.925056f, 0.0663812f},
      {30, "7291.89", 2.36003e-06f, 0.993352f, 0.168763f},
      {40, "9722.01", 0.0153612f, 0.996944f, 0.817886f},
      {50, "12152.1", 0.941512f, 0.999959f, 0.973328f}, {60, "14582.3", 1, 1, 0.998284f},
      {63, "15311.3", 1, 1, 0.999949f}};
  for (const Point& p : listed) {
    SCOPED_TRACE(p.i);
    // Row 0 is the first ROC block, and p.i picks a point within it.
    EXPECT_EQ(shortest(t.roc_points[0][p.i][0]), p.threshold);
    EXPECT_EQ(t.roc_points[0][p.i][1], p.far);
    EXPECT_EQ(t.roc_points[0][p.i][2], p.tar);
    EXPECT_EQ(t.roc_points[0][p.i][3], p.sc);
  }
  const char* bounds[4][2] = {{"1.51268", "15311.3"}, {"1.5014", "15314.3"}, {"2.45259", "24471.9"},
                              {"1.45461", "14650.8"}};
  // There are eight blocks, and their threshold bounds repeat every four.
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(evenlySpacedAndRising(t.roc_points[k]));
    EXPECT_EQ(shortest(t.roc_points[k][0][0]), bounds[k % 4][0]);
    EXPECT_EQ(shortest(t.roc_points[k][63][0]), bounds[k % 4][1]);
    EXPECT_EQ(t.roc_points[k][63][1], 1.0f);
    EXPECT_EQ(t.roc_points[k][0][1], 0.0f);
    if (k >= 4) {
      // Blocks 4 to 7, the m formats, repeat blocks 0 to 3 byte for byte.
      EXPECT_EQ(std::memcmp(t.roc_points[k], t.roc_points[k - 4], sizeof t.roc_points[k]), 0);
    }
  }
  // 8 blocks * 64 points * 4 floats * 4 bytes = 8192.
  EXPECT_EQ(sizeof t.roc_points, 8192u);
}
