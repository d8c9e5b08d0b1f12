#pragma once
// Linear assignment by the shortest augmenting path method of Jonker and
// Volgenant: a dense square solver, a rectangular front end that extends a
// matrix to a square one under an optional cost limit, and the matching
// operation of the multi-object tracker. No state; every call allocates its
// own working memory.
#include <cstdint>
#include <vector>

namespace nyx {
namespace modules {
namespace object_tracking {

// Start value of the column prices and of the minimum searches.
constexpr double JV_LARGE = 1000000.0;

// A cost limit at or above this value (2^63) means no limit.
constexpr float kNoCostLimit = 9.223372036854775807e18f;

using CostMatrix = std::vector<std::vector<float>>;

// Pairs [row, column] in ascending row order and the unmatched rows and
// columns, ascending. row_count and col_count give the set sizes when the
// matrix is empty (no rows or an empty first row); pairs above threshold are
// never matched.
void assignByCost(const CostMatrix& cost, std::int32_t row_count, std::int32_t col_count, float threshold,
                  std::vector<std::vector<std::int32_t>>& matches, std::vector<std::int32_t>& unmatched_rows,
                  std::vector<std::int32_t>& unmatched_cols);

// Rectangular solver: rowsol (column of each row or -1), colsol (row of each
// column or -1); returns the total cost of the assigned pairs when
// want_total_cost, otherwise 0. Rows must have equal lengths (the first row's).
// A non-square matrix without extend_cost fails with the error 0x4b4bbff9; a
// square solver that cannot get its memory, with 0x6816619e.
double jvSolve(const CostMatrix& cost, std::vector<std::int32_t>& rowsol, std::vector<std::int32_t>& colsol,
               bool extend_cost = false, float cost_limit = kNoCostLimit, bool want_total_cost = false);

// Square solver over n row pointers of n costs each: fills x (column of each
// row) and y (row of each column); 0 on success, -1 when working memory cannot
// be had.
int jvSolveSquare(std::int32_t n, double* const* cost, std::int32_t* x, std::int32_t* y);

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
