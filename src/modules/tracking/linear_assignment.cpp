/*
 * Solves minimum-cost assignment over a dense square matrix of doubles in three phases: column
 * reduction with reduction transfer, at most two passes of augmenting row reduction, then a
 * shortest augmenting path for each row still free. The assignment lives in x (row to column) and
 * y (column to row), next to the column prices v, which every phase reads and lowers. jvSolve
 * copies a float matrix and pads it to a square one when extending or limited. It then runs the
 * square solver and maps padded indices back to -1, and assignByCost turns that result into pairs
 * and unmatched lists.
 */
#include "modules/tracking/linear_assignment.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "utils/error.hpp"

namespace nyx {
namespace modules {
namespace object_tracking {

namespace {

// Column reduction and reduction transfer; returns the number of free rows
// written to free_rows.
std::int32_t jvColumnReduction(std::int32_t n, double* const* cost, std::int32_t* free_rows, std::int32_t* x,
                               std::int32_t* y, double* v) {
  // Prices start at JV_LARGE so that any smaller cost in the column replaces them.
  for (std::int32_t i = 0; i < n; ++i) {
    x[i] = -1;
    v[i] = JV_LARGE;
    y[i] = 0;
  }
  // v[j] becomes the column minimum and y[j] the first row holding it; the test is strict, so the
  // lowest row wins a tie.
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = 0; j < n; ++j) {
      const double c = cost[i][j];
      if (c < v[j]) {
        v[j] = c;
        y[j] = i;
      }
    }
  }
  std::vector<char> unique(static_cast<std::size_t>(n), 1);
  // Scanning columns from the last, a row that is the minimum of several columns keeps the
  // highest-numbered one. The other columns are left without a row, and the row is marked as not
  // unique.
  for (std::int32_t j = n - 1; j >= 0; --j) {
    const std::int32_t i = y[j];
    if (x[i] < 0) {
      x[i] = j;
    } else {
      unique[static_cast<std::size_t>(i)] = 0;
      y[j] = -1;
    }
  }
  std::int32_t n_free = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (x[i] < 0) {
      free_rows[n_free++] = i;
    } else if (unique[static_cast<std::size_t>(i)]) {
      const std::int32_t j = x[i];
      double min = JV_LARGE;
      for (std::int32_t k = 0; k < n; ++k) {
        if (k == j) continue;
        const double c = cost[i][k] - v[k];
        if (c < min) min = c;
      }
      v[j] -= min;
    }
  }
  return n_free;
}

// One pass of augmenting row reduction over the free rows; the list is
// rewritten in place and the new number of free rows returned.
std::int32_t jvAugmentingRowReduction(std::int32_t n, double* const* cost, std::int32_t n_free,
                                      std::int32_t* free_rows, std::int32_t* x, std::int32_t* y, double* v) {
  // current walks the free list while new_free writes the rows that stay free into its front;
  // new_free never passes current.
  std::int64_t current = 0;
  std::int32_t new_free = 0;
  std::int64_t rr_count = 0;
  while (current < n_free) {
    ++rr_count;
    const std::int32_t i = free_rows[current++];
    std::int32_t j1 = 0;
    double u1 = cost[i][0] - v[0];
    std::int32_t j2 = -1;
    double u2 = JV_LARGE;
    // u1/j1 end as the smallest reduced cost of row i and its column, and u2/j2 as the second
    // smallest.
    for (std::int32_t j = 1; j < n; ++j) {
      const double c = cost[i][j] - v[j];
      if (c < u2) {
        if (c >= u1) {
          u2 = c;
          j2 = j;
        } else {
          u2 = u1;
          u1 = c;
          j2 = j1;
          j1 = j;
        }
      }
    }
    std::int32_t i0 = y[j1];
    // Lowering j1's price by the gap u2 - u1 makes j1 and j2 equally cheap for row i; on a tie
    // (gap 0) nothing is lowered.
    const double v1_new = v[j1] - (u2 - u1);
    const bool lowers = v1_new < v[j1];
    // rr_count bounds the work. Once the steps reach current * n, displaced rows go straight to
    // the new free list and prices stay put.
    if (rr_count < current * n) {
      if (lowers) {
        v[j1] = v1_new;
      } else if (i0 >= 0 && j2 >= 0) {
        j1 = j2;
        i0 = y[j2];
      }
      if (i0 >= 0) {
        // A row displaced after a price drop is processed again at once (written just before
        // current); a row displaced on a tie waits for the next pass.
        if (lowers) {
          free_rows[--current] = i0;
        } else {
          free_rows[new_free++] = i0;
        }
      }
    } else if (i0 >= 0) {
      free_rows[new_free++] = i0;
    }
    // Row i takes j1 whether or not a row was displaced from it.
    x[i] = j1;
    y[j1] = i;
  }
  return new_free;
}

// Moves the columns of the current minimum distance (from cols[lo]) to
// cols[lo] .. cols[hi-1]; returns hi.
std::int32_t jvFindMinColumns(std::int32_t n, std::int32_t lo, const double* d, std::int32_t* cols) {
  // cols[lo..hi) collects the columns at the smallest d, and a strictly smaller d restarts the run
  // at lo. Example: d = 3, 2, 2 from lo ends with the two columns at 2 first and hi = lo + 2.
  std::int32_t hi = lo + 1;
  double dmin = d[cols[lo]];
  for (std::int32_t k = lo + 1; k < n; ++k) {
    const std::int32_t j = cols[k];
    if (d[j] <= dmin) {
      if (d[j] < dmin) {
        hi = lo;
        dmin = d[j];
      }
      cols[k] = cols[hi];
      cols[hi++] = j;
    }
  }
  return hi;
}

// Scans the columns cols[lo] .. cols[hi-1]; returns a free column reached at
// the minimum distance, or -1 after storing lo and hi back.
std::int32_t jvScanColumns(std::int32_t n, double* const* cost, std::int32_t& plo, std::int32_t& phi, double* d,
                           std::int32_t* cols, std::int32_t* pred, const std::int32_t* y, const double* v) {
  std::int32_t lo = plo;
  std::int32_t hi = phi;
  while (lo != hi) {
    const std::int32_t j = cols[lo++];
    const std::int32_t i = y[j];
    const double dmin = d[j];
    // h is the reduced cost of (i, j) minus dmin, so c below is the distance of reaching column j2
    // by moving row i off column j.
    const double h = cost[i][j] - v[j] - dmin;
    for (std::int32_t k = hi; k < n; ++k) {
      const std::int32_t j2 = cols[k];
      const double c = cost[i][j2] - v[j2] - h;
      if (c < d[j2]) {
        d[j2] = c;
        pred[j2] = i;
        // A column reached at exactly dmin joins the set to scan; if it has no row, the path ends
        // there.
        if (c == dmin) {
          if (y[j2] < 0) return j2;
          cols[k] = cols[hi];
          cols[hi++] = j2;
        }
      }
    }
  }
  plo = lo;
  phi = hi;
  return -1;
}

// Shortest augmenting path from row s over reduced costs; fills pred and
// returns the free column that ends the path.
std::int32_t jvShortestPath(std::int32_t n, double* const* cost, std::int32_t s, const std::int32_t* y, double* v,
                            std::int32_t* pred) {
  // Dijkstra-style search: d[j] is the shortest reduced-cost distance from row s to column j, and
  // pred[j] is the row just before j on that path.
  std::vector<std::int32_t> cols(static_cast<std::size_t>(n));
  std::vector<double> d(static_cast<std::size_t>(n));
  for (std::int32_t j = 0; j < n; ++j) {
    cols[j] = j;
    pred[j] = s;
    d[j] = cost[s][j] - v[j];
  }
  std::int32_t lo = 0;
  std::int32_t hi = 0;
  // cols[0..ready) holds the columns whose distance is final; cols[lo..hi) holds those at the
  // current minimum that are waiting to be scanned.
  std::int32_t ready = 0;
  std::int32_t end = -1;
  while (end == -1) {
    if (lo == hi) {
      ready = lo;
      // When the scan set is empty, the next run of minimum columns is gathered; a free column in
      // that run ends the search.
      hi = jvFindMinColumns(n, lo, d.data(), cols.data());
      for (std::int32_t k = lo; k < hi; ++k) {
        const std::int32_t j = cols[k];
        if (y[j] < 0) end = j;
      }
    }
    if (end == -1) end = jvScanColumns(n, cost, lo, hi, d.data(), cols.data(), pred, y, v);
  }
  // Each finalized column's price changes by d[j] - dmin, which is zero or negative because those
  // columns were reached at or before dmin.
  const double dmin = d[cols[lo]];
  for (std::int32_t k = 0; k < ready; ++k) {
    const std::int32_t j = cols[k];
    v[j] += d[j] - dmin;
  }
  return end;
}

// For each remaining free row, finds the shortest augmenting path and flips it along pred. Each
// column takes its predecessor row, and swap hands that row's old column to the next step, until
// the start row is reached.
void jvAugment(std::int32_t n, double* const* cost, std::int32_t n_free, const std::int32_t* free_rows,
               std::int32_t* x, std::int32_t* y, double* v) {
  std::vector<std::int32_t> pred(static_cast<std::size_t>(n));
  for (std::int32_t f = 0; f < n_free; ++f) {
    const std::int32_t row = free_rows[f];
    std::int32_t j = jvShortestPath(n, cost, row, y, v, pred.data());
    std::int32_t i = -1;
    while (i != row) {
      i = pred[j];
      y[j] = i;
      std::swap(j, x[i]);
    }
  }
}

}  // namespace

int jvSolveSquare(std::int32_t n, double* const* cost, std::int32_t* x, std::int32_t* y) {
  try {
    std::vector<std::int32_t> free_rows(static_cast<std::size_t>(n));
    std::vector<double> v(static_cast<std::size_t>(n));
    std::int32_t n_free = jvColumnReduction(n, cost, free_rows.data(), x, y, v.data());
    if (n_free < 0) return n_free;
    // Rows that stay free after the reduction passes go to shortest-path augmentation.
    for (int pass = 0; n_free > 0 && pass < 2; ++pass)
      n_free = jvAugmentingRowReduction(n, cost, n_free, free_rows.data(), x, y, v.data());
    if (n_free > 0) jvAugment(n, cost, n_free, free_rows.data(), x, y, v.data());
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

double jvSolve(const CostMatrix& cost_in, std::vector<std::int32_t>& rowsol, std::vector<std::int32_t>& colsol,
               bool extend_cost, float cost_limit, bool want_total_cost) {
  // The input is copied because the padded square matrix may replace it.
  CostMatrix cost = cost_in;
  const std::int32_t n_rows = static_cast<std::int32_t>(cost.size());
  // Row lengths come from the first row; with no rows, both sides are empty.
  const std::int32_t n_cols = n_rows > 0 ? static_cast<std::int32_t>(cost[0].size()) : 0;
  rowsol.resize(static_cast<std::size_t>(n_rows));
  colsol.resize(static_cast<std::size_t>(n_cols));
  if (n_rows != n_cols && !extend_cost)
    throw NYX_FAIL_D(0x4b4bbff9, "ERROR: extend_cost=false");

  const bool limited = cost_limit < kNoCostLimit;
  // A cost limit forces padding even for a square matrix, because the dummy rows and columns are
  // what let a row stay unassigned.
  const bool extended = extend_cost || limited;
  std::int32_t n = n_rows;
  if (extended) {
    // The padded size is rows + cols. For a 2 x 3 matrix, n = 5: real costs top-left, fill in the
    // two mixed blocks, and zeros where dummy rows meet dummy columns.
    n = n_rows + n_cols;
    float fill;
    if (limited) {
      // Half the limit per side means leaving a row and a column unmatched costs fill + fill =
      // limit. A real pair is therefore preferred below the limit and loses above it. With limit
      // 0.8, a pair costing 0.9 loses to 0.4 + 0.4.
      fill = cost_limit / 2.0f;
    } else {
      float largest = -1.0f;
      for (const auto& row : cost)
        for (const float c : row) largest = std::max(largest, c);
      // Without a limit, the fill exceeds every real cost, so any real pair costs less than the
      // two fill entries that would replace it.
      fill = largest + 1.0f;
    }
    CostMatrix ext(static_cast<std::size_t>(n), std::vector<float>(static_cast<std::size_t>(n), fill));
    for (std::int32_t i = n_rows; i < n; ++i)
      for (std::int32_t j = n_cols; j < n; ++j) ext[i][j] = 0.0f;
    for (std::int32_t i = 0; i < n_rows; ++i)
      for (std::int32_t j = 0; j < n_cols; ++j) ext[i][j] = cost[i][j];
    cost = std::move(ext);
  }

  // One contiguous block of doubles plus row pointers, which is the layout the square solver
  // reads.
  std::vector<double> data(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  std::vector<double*> rows(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    rows[i] = data.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
    for (std::int32_t j = 0; j < n; ++j) rows[i][j] = static_cast<double>(cost[i][j]);
  }
  std::vector<std::int32_t> x(static_cast<std::size_t>(n));
  std::vector<std::int32_t> y(static_cast<std::size_t>(n));
  // n is zero only for a matrix without rows, which then yields empty solutions.
  if (n > 0 && jvSolveSquare(n, rows.data(), x.data(), y.data()) != 0)
    throw NYX_FAIL_D(0x6816619e, "ERROR: Out of memory");

  if (extended) {
    // Indices that point into the padding mean unassigned and become -1; only the first n_rows and
    // n_cols entries are returned.
    for (std::int32_t i = 0; i < n; ++i)
      if (x[i] >= n_cols) x[i] = -1;
    for (std::int32_t j = 0; j < n; ++j)
      if (y[j] >= n_rows) y[j] = -1;
    for (std::int32_t i = 0; i < n_rows; ++i) rowsol[i] = x[i];
    for (std::int32_t j = 0; j < n_cols; ++j) colsol[j] = y[j];
  } else {
    rowsol = x;
    colsol = y;
  }

  double total = 0.0;
  if (want_total_cost) {
    // Summed from the double copy over real rows only; a row assigned to a dummy column adds
    // nothing.
    for (std::int32_t i = 0; i < n_rows; ++i)
      if (rowsol[i] != -1) total += rows[i][rowsol[i]];
  }
  return total;
}

void assignByCost(const CostMatrix& cost, std::int32_t row_count, std::int32_t col_count, float threshold,
                  std::vector<std::vector<std::int32_t>>& matches, std::vector<std::int32_t>& unmatched_rows,
                  std::vector<std::int32_t>& unmatched_cols) {
  matches.clear();
  unmatched_rows.clear();
  unmatched_cols.clear();
  // An empty matrix cannot show the set sizes, so row_count and col_count decide which rows and
  // columns are listed as unmatched.
  if (cost.empty() || cost[0].empty()) {
    for (std::int32_t i = 0; i < row_count; ++i) unmatched_rows.push_back(i);
    for (std::int32_t j = 0; j < col_count; ++j) unmatched_cols.push_back(j);
    return;
  }
  std::vector<std::int32_t> rowsol;
  std::vector<std::int32_t> colsol;
  // threshold is passed as the cost limit, which adds padding even to a square matrix.
  jvSolve(cost, rowsol, colsol, true, threshold, true);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(rowsol.size()); ++i) {
    if (rowsol[i] >= 0) {
      matches.push_back({i, rowsol[i]});
    } else {
      unmatched_rows.push_back(i);
    }
  }
  for (std::int32_t j = 0; j < static_cast<std::int32_t>(colsol.size()); ++j)
    if (colsol[j] < 0) unmatched_cols.push_back(j);
}

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
