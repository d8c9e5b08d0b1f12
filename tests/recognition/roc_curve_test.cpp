/*
 * Tests ROCCurve, which holds rows of four floats: threshold, far, tar and score complement. Rows
 * are read from a flat value list or from a cv::FileStorage node, and the checks require at least
 * two rows, rising thresholds and even spacing. lookup and pointByDistance interpolate between
 * rows for a distance; pointByFar, pointByFrr and pointByScore go the other way, from a wanted
 * value to a distance. setScoreSettings, called before building, decides how the fourth column is
 * formed. The reported frr and score are 1 minus tar and 1 minus the complement.
 */
#include "recognition/roc_curve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::messageOf;

using zorb::lumivex::util::ROCCurve;

namespace {

// thresholds 0..3, far rising, tar rising, score complement rising
const std::vector<float> kTable = {0, 0.0f, 0.2f, 0.0f,  //
                                   1, 0.1f, 0.6f, 0.2f,  //
                                   2, 0.4f, 0.9f, 0.5f,  //
                                   3, 1.0f, 1.0f, 1.0f};

cv::FileStorage storageWith(const std::string& yaml) {
  // The YAML header is prepended, and MEMORY makes FileStorage parse the string itself as content.
  return cv::FileStorage("%YAML:1.0\n" + yaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

}  // namespace

TEST(ROCCurveTest, BuildChecks) {
  struct Case {
    std::vector<float> values;
    const char* expected;
  };
  // Cases in order: no values, a length not divisible by four, a single row, falling or repeated
  // thresholds, and spacing off by about 2e-5 or 3e-5. By contrast, an offset of 5e-6 is accepted
  // below.
  const Case cases[] = {
      {{}, "Assertion 'node.size() > 0' failed, error code: 0x3e4d4fe3."},
      {{0, 0, 0, 0, 1, 1}, "Assertion 'node.size() % 4 == 0' failed, error code: 0xbf684f22."},
      {{0, 0, 0, 0}, "Assertion failed (check if conf/lumivex directory is updated), error code: 0x5100ffa9."},
      {{1, 0, 0, 0, 1, 0, 0, 0}, "Assertion 'roc[i + 1].threshold > roc[i].threshold' failed, error code: 0x7b08304a."},
      {{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       "Assertion 'roc[i + 1].threshold > roc[i].threshold' failed, error code: 0x7b08304a."},
      {{0, 0, 0, 0, 1.00002f, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
       "Assertion failed (check if conf/lumivex directory is updated), error code: 0x5100ffa9."},
      {{0, 0, 0, 0, 1, 0, 0, 0, 2.00003f, 0, 0, 0},
       "Assertion failed (check if conf/lumivex directory is updated), error code: 0x5100ffa9."},
  };
  for (const auto& c : cases) {
    ROCCurve roc;
    EXPECT_EQ(messageOf([&] { roc.fromValues(c.values); }), c.expected);
  }
  ROCCurve ok;
  EXPECT_NO_THROW(ok.fromValues({0, 0, 0, 0, 1.000005f, 0.1f, 0.1f, 0.1f, 2, 0.2f, 0.2f, 0.2f, 3, 0.3f, 0.3f, 0.3f}));
}

TEST(ROCCurveTest, FromConfigurationNode) {
  cv::FileStorage fs = storageWith("roc: [0, 0.0, 0.2, 0.0, 1, 0.1, 0.6, 0.2]\nother: 1\n");
  ROCCurve roc;
  roc.fromNode(fs["roc"]);
  EXPECT_EQ(roc.rows().size(), 2u);
  ROCCurve missing;
  EXPECT_EQ(messageOf([&] { missing.fromNode(fs["absent"]); }),
            "Assertion 'node.size() > 0' failed, error code: 0x3e4d4fe3.");
}

TEST(ROCCurveTest, LookupByDistance) {
  ROCCurve roc;
  roc.fromValues(kTable);
  // Distances outside the table clamp to the first or the last row.
  EXPECT_EQ(roc.lookup(-5.f), cv::Vec3f(0.0f, 0.2f, 0.0f));
  EXPECT_EQ(roc.lookup(7.f), cv::Vec3f(1.0f, 1.0f, 1.0f));
  // 1.5 is halfway between rows 1 and 2: far (0.1+0.4)/2 = 0.25, tar (0.6+0.9)/2 = 0.75, and
  // complement (0.2+0.5)/2 = 0.35.
  const cv::Vec3f half = roc.lookup(1.5f);
  EXPECT_NEAR(half[0], 0.25f, 1e-6);
  EXPECT_NEAR(half[1], 0.75f, 1e-6);
  EXPECT_NEAR(half[2], 0.35f, 1e-6);

  const auto p = roc.pointByDistance(1.5);
  EXPECT_EQ(p.distance, 1.5);
  EXPECT_NEAR(p.far, 0.25, 1e-6);
  EXPECT_NEAR(p.frr, 0.25, 1e-6);
  // The frr is 1 - 0.75 and the score is 1 - 0.35.
  EXPECT_NEAR(p.score, 0.65, 1e-6);
  // A NaN distance yields zeros instead of interpolated values.
  const auto nan = roc.pointByDistance(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan.far, 0.0);
  EXPECT_EQ(nan.frr, 0.0);
  EXPECT_EQ(nan.score, 0.0);
}

TEST(ROCCurveTest, InverseQueries) {
  ROCCurve roc;
  roc.fromValues(kTable);
  // Inverting far 0.25 gives distance 1.5 again, with frr taken from the interpolated tar.
  const auto byFar = roc.pointByFar(0.25);
  EXPECT_NEAR(byFar.distance, 1.5, 1e-6);
  EXPECT_EQ(byFar.far, 0.25);
  EXPECT_NEAR(byFar.frr, 0.25, 1e-6);

  const auto zero = roc.pointByFar(0.0);
  EXPECT_EQ(zero.distance, 0.0);
  EXPECT_EQ(zero.far, 0.0);
  // A far of 0 is met at row 0, threshold 0, where tar is 0.2, so frr is 0.8.
  EXPECT_NEAR(zero.frr, 0.8, 1e-6);
  EXPECT_NO_THROW(roc.pointByFar(1.0));

  const auto frr0 = roc.pointByFrr(0.0);
  // An frr of 0 needs tar 1, which only the last row has.
  EXPECT_EQ(frr0.distance, 3.0);
  EXPECT_EQ(frr0.frr, 0.0);

  const auto s1 = roc.pointByScore(1.0);  // score complement 0: the first row
  EXPECT_EQ(s1.distance, 0.0);
  // A score of 0 means a complement of 1, which is the last row.
  const auto s0 = roc.pointByScore(0.0);
  EXPECT_EQ(s0.distance, 3.0);

  EXPECT_EQ(messageOf([&] { roc.pointByFar(1.5); }), "Assertion 'desired_far <= 1.0' failed, error code: 0xb1fe42d2.");
  // NaN fails the first range check.
  EXPECT_EQ(messageOf([&] { roc.pointByFar(std::nan("")); }),
            "Assertion 'desired_far >= 0' failed, error code: 0x1eec854f.");
  EXPECT_EQ(messageOf([&] { roc.pointByFrr(-0.1); }), "Assertion 'desired_frr >= 0' failed, error code: 0x9cbc883e.");
  EXPECT_EQ(messageOf([&] { roc.pointByFrr(1.1); }), "Assertion 'desired_frr <= 1.0' failed, error code: 0xa2da4e5c.");
  EXPECT_EQ(messageOf([&] { roc.pointByScore(-1); }),
            "Assertion 'score_threshold >= 0' failed, error code: 0xa5df8880.");
  EXPECT_EQ(messageOf([&] { roc.pointByScore(2); }),
            "Assertion 'score_threshold <= 1.0' failed, error code: 0x07c74ee2.");
}

TEST(ROCCurveTest, FlatRunsGiveLowestThreshold) {
  ROCCurve roc;
  roc.fromValues({0, 0.0f, 0.1f, 0.1f, 1, 0.2f, 0.2f, 0.2f, 2, 0.2f, 0.3f, 0.3f, 3, 0.2f, 0.4f, 0.4f, 4, 0.5f, 0.5f, 0.5f});
  // far 0.2 holds from threshold 1 to 3, and the first threshold of the run is returned.
  EXPECT_EQ(roc.pointByFar(0.2).distance, 1.0);
  ROCCurve endRun;
  endRun.fromValues({0, 0.0f, 0.1f, 0.1f, 1, 0.5f, 0.2f, 0.2f, 2, 0.5f, 0.3f, 0.3f});
  // When the run reaches the last row, the test expects the last threshold, 2, instead of the
  // run's first threshold, 1.
  EXPECT_EQ(endRun.pointByFar(0.5).distance, 2.0);
}

TEST(ROCCurveTest, ScoreColumnSettings) {
  ROCCurve formula;
  formula.setScoreSettings(true, true, "1 - far");
  formula.fromValues(kTable);
  // With the formula 1 - far as the score, the complement equals far.
  for (const auto& r : formula.rows()) EXPECT_NEAR(r.score_complement, r.far, 1e-6);

  ROCCurve constant;
  constant.setScoreSettings(true, false, "1.5");
  constant.fromValues(kTable);
  // The constant score 1.5 is above 1, and the test expects the complement to end at 0.
  for (const auto& r : constant.rows()) EXPECT_EQ(r.score_complement, 0.f);

  ROCCurve bad;
  bad.setScoreSettings(true, false, "x + 1");
  // The formula may use only far, tar and distance, so the unknown name x fails the parse.
  EXPECT_EQ(messageOf([&] { bad.fromValues(kTable); }),
            "Assertion 'fparser.Parse(custom_score_function, \"far,tar,distance\") < 0' failed, error code: "
            "0x051d9475.");
  // Formulas shorter than two characters are refused before parsing.
  for (const char* shortFormula : {"", "1"}) {
    ROCCurve s;
    s.setScoreSettings(true, false, shortFormula);
    EXPECT_EQ(messageOf([&] { s.fromValues(kTable); }),
              "Assertion 'custom_score_function.length() > 1' failed, error code: 0xf40c8364.");
  }

  ROCCurve fit;
  fit.setScoreSettings(false, true, "ignored(");
  // The formula is ignored here, even though it cannot be parsed. Far values 0, 1e-4 and 1 give
  // complements 0, 0.5 and 1, and the read column of 0.9 is replaced.
  fit.fromValues({0, 0.0f, 0.5f, 0.9f, 1, 1e-4f, 0.6f, 0.9f, 2, 1.0f, 0.7f, 0.9f});
  EXPECT_EQ(fit.rows()[0].score_complement, 0.f);
  EXPECT_NEAR(fit.rows()[1].score_complement, 0.5f, 1e-6);
  EXPECT_EQ(fit.rows()[2].score_complement, 1.f);

  ROCCurve asRead;
  // With no settings the column is used as read: a complement of 0.2 gives score 0.8, and 1.5
  // gives score 0.
  asRead.fromValues({0, 0, 0, 0.2f, 1, 0.1f, 0.1f, 1.5f});
  EXPECT_NEAR(asRead.pointByDistance(0).score, 0.8, 1e-6);
  EXPECT_EQ(asRead.pointByDistance(1).score, 0.0);
}

// Distances a few ulps below the last threshold map to the last segment, on
// random valid tables (the row index from the even spacing can round up to
// the last row).
TEST(ROCCurveTest, DistancesJustBelowTheLastThreshold) {
  // The fixed seed makes the 20000 random tables repeatable.
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> firsts(-50.f, 50.f), steps(1e-3f, 10.f);
  std::uniform_int_distribution<int> rowCounts(2, 60);
  int tables = 0;
  for (int t = 0; t < 20000; ++t) {
    const float first = firsts(rng), step = steps(rng);
    const int rows = rowCounts(rng);
    std::vector<float> values;
    for (int j = 0; j < rows; ++j) {
      const float v = static_cast<float>(j) / static_cast<float>(rows - 1);
      // fmaf computes j*step + first with a single rounding. far, tar and complement rise evenly
      // from 0 to 1.
      values.insert(values.end(), {std::fmaf(static_cast<float>(j), step, first), v, v, v});
    }
    ROCCurve roc;
    try {
      roc.fromValues(values);
    } catch (const nyx::utils::rassert::Error&) {
      continue;  // rounding broke the spacing: not a valid table
    }
    ++tables;
    const auto& r = roc.rows();
    float x = roc.last_threshold;
    for (int ulps = 0; ulps < 4; ++ulps) {
      // Steps down one ulp at a time from the last threshold.
      x = std::nextafter(x, -1e30f);
      if (x <= roc.first_threshold) break;
      cv::Vec3f v;
      ASSERT_NO_THROW(v = roc.lookup(x)) << "table " << t << ", " << ulps + 1 << " ulps";
      const float low = r[r.size() - 2].far, high = r.back().far;
      EXPECT_GE(v[0], low - 1e-4f);
      EXPECT_LE(v[0], high + 1e-4f);
    }
  }
  // Most tables must survive the spacing check so that enough cases are covered.
  EXPECT_GT(tables, 15000);
}

// A formula value that is not a number gives score 0.
TEST(ROCCurveTest, FormulaNotANumberGivesScoreZero) {
  ROCCurve roc;
  // Both products overflow to infinity, so their difference is NaN; that gives a complement of 1
  // in every row and a score of 0.
  roc.setScoreSettings(true, false, "(far + 1) * 1e300 * 1e300 - (tar + 1) * 1e300 * 1e300");
  roc.fromValues(kTable);
  for (const auto& r : roc.rows()) EXPECT_EQ(r.score_complement, 1.f);
  EXPECT_EQ(roc.pointByDistance(1.5).score, 0.0);
}
