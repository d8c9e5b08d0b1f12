#pragma once
// The size test detection blocks apply to each detection before they keep it.
#include <cstdint>

#include "data/context.hpp"

namespace nyx {
namespace modules {

bool sizeAtLeast(double w, double h, double bound);
bool sizeAtMost(double w, double h, double bound);

// True when the object's bbox (fractions x1, y1, x2, y2) passes the bounds:
// 0 means no bound; a bound above 1 puts both bounds in pixels.
bool filterObjectsBySize(const nyx::data::context::v2::Context& object, std::int64_t width, std::int64_t height,
                         double min_size, double max_size);

}  // namespace modules
}  // namespace nyx
