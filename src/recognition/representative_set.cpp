/*
 * Chooses set_size templates by partitioning around medoids. Every pairwise distance goes once
 * into an n x n matrix. A greedy build then adds, one at a time, the template whose addition gives
 * the lowest setCost. A swap phase follows: each round makes the single exchange of a chosen
 * template for an unchosen one that lowers the cost most, and it stops when no exchange lowers it.
 * Templates flagged inviolable are chosen at the start and are never swapped out. setCost is
 * recomputed from scratch for every candidate, so one call costs O(n^2) and the build costs O(k
 * n^3).
 */
#include "recognition/representative_set.hpp"

#include <cstddef>
#include <vector>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// Sum over the templates outside the set, in increasing i, of the distance to
// the nearest chosen template.
double setCost(const std::vector<double>& matrix, const std::vector<std::uint8_t>& chosen, std::size_t n) {
  // With nothing chosen, every outside template would add its initial nearest of 0, and the cost
  // would be 0 whatever the set. At least one chosen template is therefore required.
  bool any = false;
  for (std::size_t j = 0; j < n && !any; ++j) any = chosen[j] != 0;
  NYX_ASSERT_ANON(any, 0x44f84573);
  double cost = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (chosen[i]) continue;
    const double* row = matrix.data() + i * n;
    bool found = false;
    double nearest = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (!chosen[j]) continue;
      // found seeds nearest with the first chosen distance. After that, only smaller distances
      // replace it.
      if (!found || row[j] < nearest) nearest = row[j];
      found = true;
    }
    cost += nearest;
  }
  return cost;
}

}  // namespace

void chooseRepresentativeTemplatesSet(TemplateDistanceFn distance, const Template* const* templates,
                                      const std::uint8_t* templates_inviolable_flags, std::int32_t templates_count,
                                      std::int32_t* choosen_set_indexes_out, std::int32_t set_size) {
  NYX_ASSERT(templates, 0xc88918e3);
  NYX_ASSERT(templates_inviolable_flags, 0x940c452f);
  NYX_ASSERT(templates_count > 0, 0xa363aa3a);
  NYX_ASSERT(choosen_set_indexes_out, 0x768a8b55);
  NYX_ASSERT(set_size > 0, 0x7c36a266);
  NYX_ASSERT(set_size <= templates_count, 0xb18c4fdc);
  for (std::int32_t i = 0; i < templates_count; ++i) NYX_ASSERT(templates[i], 0x99002bcd);

  // When every template is wanted, the result is the identity list and no distances are computed.
  if (set_size == templates_count) {
    for (std::int32_t i = 0; i < set_size; ++i) choosen_set_indexes_out[i] = i;
    return;
  }

  const std::size_t n = static_cast<std::size_t>(templates_count);
  const std::size_t k = static_cast<std::size_t>(set_size);
  std::vector<std::uint8_t> inviolable(n, 0);
  std::vector<std::uint8_t> chosen(n, 0);
  std::size_t inviolable_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (templates_inviolable_flags[i]) {
      inviolable[i] = 1;
      chosen[i] = 1;
      ++inviolable_count;
    }
  }
  // There must be no more inviolable templates than the set can hold. If they exactly fill it,
  // they are returned in increasing index order.
  NYX_ASSERT_T(k >= inviolable_count, "set_size >= inviolable_count", 0xd4a22fd9);
  if (inviolable_count == k) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (inviolable[i]) choosen_set_indexes_out[w++] = static_cast<std::int32_t>(i);
    return;
  }

  // n x n in size_t: no 32-bit product can wrap into a short matrix.
  std::vector<double> matrix(n * n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Pairs of two inviolable templates keep distance 0. setCost only reads rows of unchosen
      // templates, and inviolable ones are always chosen, so those entries are never read. The
      // distance is called once per unordered pair and stored both ways.
      if (inviolable[i] && inviolable[j]) continue;
      const double d = distance(templates[i], templates[j]);
      matrix[i * n + j] = d;
      matrix[j * n + i] = d;
    }
  }

  // Build phase.
  for (std::size_t count = inviolable_count; count < k; ++count) {
    bool found = false;
    std::size_t best = 0;
    double best_cost = 0;
    for (std::size_t m = 0; m < n; ++m) {
      if (chosen[m]) continue;
      chosen[m] = 1;
      const double cost = setCost(matrix, chosen, n);
      chosen[m] = 0;
      // Only a strictly lower cost replaces the best, so on ties the lowest index m wins.
      if (!found || cost < best_cost) {
        found = true;
        best = m;
        best_cost = cost;
      }
    }
    // An unchosen template always exists here because k < n after the early return.
    NYX_ASSERT_ANON(found, 0xad1c7162);
    chosen[best] = 1;
  }

  // Swap phase.
  double current = setCost(matrix, chosen, n);
  for (;;) {
    double best_cost = current;
    bool found = false;
    std::size_t best_c = 0, best_e = 0;
    for (std::size_t c = 0; c < n; ++c) {
      // Inviolable templates are never taken out. For example, with n = 5, k = 2 and template 0
      // inviolable, only the second member can be exchanged.
      if (!chosen[c] || inviolable[c]) continue;
      for (std::size_t e = 0; e < n; ++e) {
        if (chosen[e]) continue;
        chosen[c] = 0;
        chosen[e] = 1;
        const double cost = setCost(matrix, chosen, n);
        chosen[e] = 0;
        chosen[c] = 1;
        if (cost < best_cost) {
          best_cost = cost;
          best_c = c;
          best_e = e;
          found = true;
        }
      }
    }
    // Every round that continues lowers the cost strictly, so no set repeats and the loop ends.
    if (!found || !(current > best_cost)) break;
    chosen[best_c] = 0;
    chosen[best_e] = 1;
    current = best_cost;
  }

  std::vector<std::int32_t> result;
  result.reserve(k);
  for (std::size_t i = 0; i < n; ++i) {
    if (inviolable[i]) NYX_ASSERT_ANON(chosen[i], 0xba414a13);
    // Walking i upward writes the k indexes in increasing order, inviolable ones included.
    if (inviolable[i] || chosen[i]) result.push_back(static_cast<std::int32_t>(i));
  }
  NYX_ASSERT_ANON(result.size() == k, 0x9bcb7ed5);
  for (std::size_t i = 0; i < k; ++i) choosen_set_indexes_out[i] = result[i];
}

}  // namespace lumivex
}  // namespace zorb
