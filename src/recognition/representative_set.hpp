#pragma once
// Choice of a representative subset of templates: k-medoids by partitioning
// around medoids (a greedy build phase, then best-improvement swaps) over the
// method's template distance, with some templates forced into the set.
#include <cstdint>

#include "recognition/template.hpp"

namespace zorb {
namespace lumivex {

using TemplateDistanceFn = double (*)(const Template* a, const Template* b);

// Writes set_size increasing indexes into choosen_set_indexes_out: every
// template whose flag byte is nonzero, completed by the medoids that keep the
// sum of each left-out template's distance to its nearest chosen one lowest.
// Failures are thrown before the output is written.
void chooseRepresentativeTemplatesSet(TemplateDistanceFn distance, const Template* const* templates,
                                      const std::uint8_t* templates_inviolable_flags, std::int32_t templates_count,
                                      std::int32_t* choosen_set_indexes_out, std::int32_t set_size);

}  // namespace lumivex
}  // namespace zorb
