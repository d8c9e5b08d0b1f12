/*
 * Tests calculateRigidTransformation_M_estimator and selectGoodPoints. The first fits a similarity
 * from the first points to the second, with a, b in the top row, -b, a below it and a shift, by
 * iteratively reweighted least squares. The second flags which errors count as good. A dense
 * reference solver written here checks the fit after 0, 1 and 10 reweighting rounds. Further cases
 * check exact fits, one outlier, mismatched point sets and the good-point rule.
 */
#include "trackers/m_estimator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::messageOf;

namespace {

// Independent reference: the weighted normal equations accumulated pair by
// pair and solved by Gaussian elimination with partial pivoting.
std::array<double, 4> referenceFit(const std::vector<cv::Point2f>& f, const std::vector<cv::Point2f>& s,
                                   int iterations) {
  // All weights start at 1, so round 0 is a plain least-squares fit.
  std::vector<double> w(f.size(), 1.0);
  std::array<double, 4> p{};
  for (int k = 0;; ++k) {
    double N[4][5] = {};
    for (size_t i = 0; i < f.size(); ++i) {
      // Each pair gives two rows of the model s.x = p0 x + p1 y + p2 and s.y = p0 y - p1 x + p3.
      // The fifth column holds the target, so N accumulates the augmented normal matrix with
      // weights squared.
      const double rows[2][5] = {{f[i].x, f[i].y, 1, 0, s[i].x}, {f[i].y, -f[i].x, 0, 1, s[i].y}};
      for (const auto& r : rows)
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 5; ++b) N[a][b] += w[i] * w[i] * r[a] * r[b];
    }
    // Gauss-Jordan elimination with row swaps for the largest pivot leaves the first four columns
    // diagonal, so each parameter is its right-hand side divided by its diagonal entry.
    for (int col = 0; col < 4; ++col) {
      int piv = col;
      for (int r = col + 1; r < 4; ++r)
        if (std::fabs(N[r][col]) > std::fabs(N[piv][col])) piv = r;
      for (int b = 0; b < 5; ++b) std::swap(N[col][b], N[piv][b]);
      for (int r = 0; r < 4; ++r) {
        if (r == col) continue;
        const double m = N[r][col] / N[col][col];
        for (int b = 0; b < 5; ++b) N[r][b] -= m * N[col][b];
      }
    }
    for (int a = 0; a < 4; ++a) p[a] = N[a][4] / N[a][a];
    // Returns after the given number of reweightings: 0 gives the unweighted fit, 10 gives eleven
    // solves.
    if (k >= iterations) return p;
    for (size_t i = 0; i < f.size(); ++i) {
      const double ex = s[i].x - (p[0] * f[i].x + p[1] * f[i].y + p[2]);
      const double ey = s[i].y - (p[0] * f[i].y - p[1] * f[i].x + p[3]);
      // Each weight is the inverse of the residual length plus 0.0001, so an exact pair gets
      // weight 10000 instead of dividing by zero.
      w[i] = 1.0 / (std::sqrt(ex * ex + ey * ey) + 0.0001);
    }
  }
}

// Uses the same layout the tests expect in the result: a and b in the first row, -b and a in the
// second.
cv::Point2f apply(double a, double b, double tx, double ty, cv::Point2f q) {
  return cv::Point2f(static_cast<float>(a * q.x + b * q.y + tx), static_cast<float>(-b * q.x + a * q.y + ty));
}

}  // namespace

TEST(MEstimatorTest, MatchesDenseReference) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coord(0.f, 200.f), noise(-1.5f, 1.5f);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<cv::Point2f> f, s;
    // 12 to 16 points per trial with coordinates in 0..200, mapped by a 0.9, b 0.2 and shift (5,
    // -7), plus up to 1.5 px of noise per coordinate.
    for (int i = 0; i < 12 + trial; ++i) {
      f.emplace_back(coord(rng), coord(rng));
      s.push_back(apply(0.9, 0.2, 5, -7, f.back()) + cv::Point2f(noise(rng), noise(rng)));
    }
    for (int iterations : {0, 1, 10}) {
      const std::array<double, 4> ref = referenceFit(f, s, iterations);
      const cv::Matx33f m = calculateRigidTransformation_M_estimator(f, s, iterations, nullptr, nullptr);
      // The shift gets the looser 1e-3 tolerance, since it absorbs rounding from coordinates up to
      // 200. The second row must equal -b and a exactly, and the bottom row must be exact.
      EXPECT_NEAR(m(0, 0), ref[0], 1e-5);
      EXPECT_NEAR(m(0, 1), ref[1], 1e-5);
      EXPECT_NEAR(m(0, 2), ref[2], 1e-3);
      EXPECT_NEAR(m(1, 2), ref[3], 1e-3);
      EXPECT_EQ(m(1, 0), -m(0, 1));
      EXPECT_EQ(m(1, 1), m(0, 0));
      EXPECT_EQ(m(2, 0), 0.f);
      EXPECT_EQ(m(2, 2), 1.f);
    }
  }
}

TEST(MEstimatorTest, ExactCasesAndOutlier) {
  // Two distinct pairs are mapped exactly.
  std::vector<cv::Point2f> f = {{0, 0}, {10, 0}}, s = {{5, 5}, {5, 15}};
  std::vector<bool> good;
  // moved starts with 7 elements and comes back with 2, so the output is resized to the number of
  // pairs, not appended to.
  std::vector<cv::Point2f> moved(7);
  // (0, 0) to (5, 5) and (10, 0) to (5, 15) give a 0, b -1 and shift (5, 5) in the layout used by
  // apply.
  cv::Matx33f m = calculateRigidTransformation_M_estimator(f, s, 10, &good, &moved);
  ASSERT_EQ(moved.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(moved[i].x, s[i].x, 1e-3);
    EXPECT_NEAR(moved[i].y, s[i].y, 1e-3);
  }
  EXPECT_EQ(good, std::vector<bool>({true, true}));
  // Whole-pixel shift (no target coordinate is 0, where a residual of 1e-13
  // would stay visible in single precision).
  f = {{1, 5}, {7, 4}, {3, 3}, {9, 9}, {4, 8}, {2, 6}};
  s.clear();
  for (auto q : f) s.push_back(q + cv::Point2f(3, -2));
  m = calculateRigidTransformation_M_estimator(f, s, 10, &good, nullptr);
  EXPECT_NEAR(m(0, 0), 1.f, 1e-5);
  EXPECT_NEAR(m(0, 1), 0.f, 1e-5);
  EXPECT_NEAR(m(0, 2), 3.f, 1e-4);
  EXPECT_NEAR(m(1, 2), -2.f, 1e-4);
  EXPECT_EQ(good, std::vector<bool>(6, true));
  // Nine consistent pairs and one 50 px off.
  f.clear();
  s.clear();
  for (int i = 0; i < 9; ++i) {
    f.emplace_back(static_cast<float>(10 * (i % 3)), static_cast<float>(13 * (i / 3)) + 0.5f * i);
    s.push_back(apply(1.1, -0.3, 12, 4, f.back()));
  }
  f.emplace_back(15.f, 15.f);
  s.push_back(apply(1.1, -0.3, 12, 4, f.back()) + cv::Point2f(50, 0));
  m = calculateRigidTransformation_M_estimator(f, s, 10, &good, nullptr);
  EXPECT_NEAR(m(0, 0), 1.1f, 1e-3);
  EXPECT_NEAR(m(0, 1), -0.3f, 1e-3);
  EXPECT_NEAR(m(0, 2), 12.f, 1e-3);
  EXPECT_NEAR(m(1, 2), 4.f, 1e-3);
  ASSERT_EQ(good.size(), 10u);
  EXPECT_FALSE(good[9]);
  // The consistent pairs' errors are rounding noise, so the rule keeps at
  // least the lower half of them.
  EXPECT_GE(std::count(good.begin(), good.end(), true), 6);
}

TEST(MEstimatorTest, WrongPointSets) {
  const std::vector<cv::Point2f> one = {{1, 1}}, three(3), four(4);
  std::vector<bool> good = {true};
  // One pair, and three first points against four second points, both fail with the same message.
  for (auto* pair : {&one, &three}) {
    const auto& second = pair == &one ? one : four;
    EXPECT_EQ(messageOf([&] { calculateRigidTransformation_M_estimator(*pair, second, 10, &good, nullptr); }),
              "M_estimator got wrong points set");
  }
  EXPECT_EQ(good, std::vector<bool>({true}));  // untouched
  // Coinciding first points: no error, the least-norm solution.
  const std::vector<cv::Point2f> same = {{2, 2}, {2, 2}}, targets = {{4, 4}, {6, 6}};
  const cv::Matx33f m = calculateRigidTransformation_M_estimator(same, targets, 10, nullptr, nullptr);
  EXPECT_TRUE(std::isfinite(m(0, 0)) && std::isfinite(m(0, 2)));
}

TEST(MEstimatorTest, SelectGoodPoints) {
  std::vector<bool> good;
  // Errors 1, 2 and 3 are good and 10 is not. In the second list both the NaN and the largest
  // error 10 are rejected, while 1 is kept.
  selectGoodPoints({1, 2, 3, 10}, good);
  EXPECT_EQ(good, std::vector<bool>({true, true, true, false}));
  std::vector<float> errors = {10, std::nanf(""), 1, 2, 3};
  const std::vector<float> copy = errors;
  selectGoodPoints(errors, good);
  EXPECT_FALSE(good[1]);
  EXPECT_FALSE(good[0]);
  EXPECT_TRUE(good[2]);
  EXPECT_EQ(errors[0], copy[0]);  // not reordered
  EXPECT_EQ(errors[4], copy[4]);
  // An empty error list fails the assertion with code 0.
  EXPECT_EQ(messageOf([&] { selectGoodPoints({}, good); }),
            "Assertion '!errors.empty()' failed, error code: 0x00000000.");
}
