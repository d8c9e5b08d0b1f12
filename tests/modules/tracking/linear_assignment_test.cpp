/*
 * Checks the two assignment entry points. assignByCost pairs rows with columns whose cost is under
 * a limit and lists the unmatched rows and columns. jvSolve fills a column per row and a row per
 * column and returns a total. Results are compared with hand-worked answers, and for random
 * matrices with a brute-force search over permutations. Each solve is also checked for consistency
 * between the two vectors, colsol[rowsol[i]] == i, and jvSolve is shown refusing a non-square
 * matrix when extension is off.
 */
#include "modules/tracking/linear_assignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "utils/error.hpp"

namespace ot = nyx::modules::object_tracking;
using Ints = std::vector<std::int32_t>;
using Pairs = std::vector<std::vector<std::int32_t>>;

namespace {

// One table case. The row and column counts are passed apart from the matrix, so "no rows" pairs
// an empty matrix with 2 rows and 3 columns and expects every index unmatched. Expected pairs are
// {row, column}.
struct AssignCase {
  const char* name;
  ot::CostMatrix cost;
  std::int32_t rows;
  std::int32_t cols;
  Pairs matches;
  Ints unmatched_rows;
  Ints unmatched_cols;
};

// Smallest total cost over all permutations of a small square matrix.
double bruteForceMinimum(const ot::CostMatrix& cost) {
  // Needs a square matrix, since column perm[i] is taken for each row. Starting from the sorted
  // order, next_permutation visits all n! orderings once, 720 for n = 6.
  std::vector<int> perm(cost.size());
  std::iota(perm.begin(), perm.end(), 0);
  double best = 1e300;
  do {
    double sum = 0.0;
    for (std::size_t i = 0; i < perm.size(); ++i) sum += cost[i][static_cast<std::size_t>(perm[i])];
    best = std::min(best, sum);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

}  // namespace

// The limit is 0.5, so a single 0.7 cost leaves its row and column unmatched. In the greedy case,
// taking 0.1 first forces 0.45, a total of 0.55, while the crossed pairs cost 0.2 + 0.2 = 0.4 and
// are the ones expected.
TEST(LinearAssignment, AssignByCostTable) {
  const std::vector<AssignCase> cases = {
      {"one cheap pair", {{0.3f}}, 1, 1, {{0, 0}}, {}, {}},
      {"one pair above the limit", {{0.7f}}, 1, 1, {}, {0}, {0}},
      {"two by three", {{0.1f, 0.7f, 0.9f}, {0.7f, 0.2f, 0.9f}}, 2, 3, {{0, 0}, {1, 1}}, {}, {2}},
      {"no rows", {}, 2, 3, {}, {0, 1}, {0, 1, 2}},
      {"empty first row", {{}}, 1, 2, {}, {0}, {0, 1}},
      {"cheaper total wins over greedy", {{0.1f, 0.2f}, {0.2f, 0.45f}}, 2, 2, {{0, 1}, {1, 0}}, {}, {}},
      {"three rows one column", {{0.4f}, {0.1f}, {0.3f}}, 3, 1, {{1, 0}}, {0, 2}, {}},
  };
  for (const auto& c : cases) {
    Pairs matches;
    Ints rows;
    Ints cols;
    ot::assignByCost(c.cost, c.rows, c.cols, 0.5f, matches, rows, cols);
    EXPECT_EQ(matches, c.matches) << c.name;
    EXPECT_EQ(rows, c.unmatched_rows) << c.name;
    EXPECT_EQ(cols, c.unmatched_cols) << c.name;
  }
}

// A 2 by 3 matrix with extension off throws, yet the outputs are already sized to 2 rows and 3
// columns, as the checks after the catch show.
TEST(LinearAssignment, NonSquareWithoutExtensionFails) {
  Ints rowsol;
  Ints colsol;
  try {
    ot::jvSolve({{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}}, rowsol, colsol, false);
    FAIL() << "expected an error";
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x4b4bbff9u);
    EXPECT_STREQ(e.what(), "Assertion failed (ERROR: extend_cost=false), error code: 0x4b4bbff9.");
  }
  EXPECT_EQ(rowsol.size(), 2u);
  EXPECT_EQ(colsol.size(), 3u);
}

// The optimum is row 0 to column 1 (1), row 1 to column 0 (2) and row 2 to column 2 (2), total 5.
// colsol equals rowsol because this swap is its own inverse.
TEST(LinearAssignment, SquareWithoutExtensionOrLimit) {
  Ints rowsol;
  Ints colsol;
  const double total = ot::jvSolve({{4.f, 1.f, 3.f}, {2.f, 0.f, 5.f}, {3.f, 2.f, 2.f}}, rowsol, colsol, false,
                                   ot::kNoCostLimit, true);
  EXPECT_EQ(rowsol, (Ints{1, 0, 2}));
  EXPECT_EQ(colsol, (Ints{1, 0, 2}));
  EXPECT_DOUBLE_EQ(total, 5.0);
  // With the trailing arguments left at their defaults, the same matrix returns 0.0 instead of 5.
  EXPECT_DOUBLE_EQ(ot::jvSolve({{4.f, 1.f, 3.f}, {2.f, 0.f, 5.f}, {3.f, 2.f, 2.f}}, rowsol, colsol), 0.0);
}

TEST(LinearAssignment, ExtensionWithoutLimitAssignsEveryRowOfNegativeCosts) {
  // The fill value is 0 here: every row still takes a column of its own.
  Ints rowsol;
  Ints colsol;
  const double total = ot::jvSolve({{-3.f, -1.f, -2.f}, {-1.f, -4.f, -2.f}}, rowsol, colsol, true,
                                   ot::kNoCostLimit, true);
  // The rows take columns 0 and 1 for -3 + -4 = -7, and column 2 is left with -1 in colsol.
  EXPECT_EQ(rowsol, (Ints{0, 1}));
  EXPECT_EQ(colsol, (Ints{0, 1, -1}));
  EXPECT_DOUBLE_EQ(total, -7.0);
}

// All costs are equal, so any permutation is optimal. Only the total and the fact that the two
// vectors form a matched permutation are checked.
TEST(LinearAssignment, EqualCostsAreSolvedConsistently) {
  Ints rowsol;
  Ints colsol;
  const double total =
      ot::jvSolve({{1.f, 1.f, 1.f}, {1.f, 1.f, 1.f}, {1.f, 1.f, 1.f}}, rowsol, colsol, false, ot::kNoCostLimit, true);
  EXPECT_DOUBLE_EQ(total, 3.0);
  Ints sorted = rowsol;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Ints{0, 1, 2}));
  for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(colsol[rowsol[i]], i);
}

TEST(LinearAssignment, RandomSquareMatricesReachTheOptimum) {
  // The fixed seed makes a failing trial repeat. Sizes cycle from 1 to 6 and costs are whole
  // numbers from 0 to 9, so float sums are exact and an exact double comparison holds.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> value(0, 9);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial % 6);
    ot::CostMatrix cost(n, std::vector<float>(n));
    for (auto& row : cost)
      for (auto& c : row) c = static_cast<float>(value(rng));
    Ints rowsol;
    Ints colsol;
    const double total = ot::jvSolve(cost, rowsol, colsol, false, ot::kNoCostLimit, true);
    ASSERT_DOUBLE_EQ(total, bruteForceMinimum(cost)) << "trial " << trial;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(colsol[static_cast<std::size_t>(rowsol[i])], static_cast<int>(i));
  }
}
