/*
 * Decides whether a detection's box size lies within optional minimum and maximum bounds; each
 * bound becomes a predicate that both width and height must pass.
 */
#include "modules/detection/object_size_filter.hpp"

#include <functional>
#include <vector>

namespace nyx {
namespace modules {

bool sizeAtLeast(double w, double h, double bound) { return w >= bound && h >= bound; }
bool sizeAtMost(double w, double h, double bound) { return w <= bound && h <= bound; }

bool filterObjectsBySize(const nyx::data::context::v2::Context& object, std::int64_t width, std::int64_t height,
                         double min_size, double max_size) {
  using namespace std::placeholders;
  std::vector<std::function<bool(double, double)>> predicates;
  // A bound of 0 disables that test, and with neither bound set every object passes.
  if (min_size != 0) predicates.push_back(std::bind(sizeAtLeast, _1, _2, min_size));
  if (max_size != 0) predicates.push_back(std::bind(sizeAtMost, _1, _2, max_size));
  const auto& bbox = object["bbox"];
  double x1 = bbox[0].retype_as<double>();
  double y1 = bbox[1].retype_as<double>();
  double x2 = bbox[2].retype_as<double>();
  double y2 = bbox[3].retype_as<double>();
  // Either bound above 1 switches the box to pixels, so a minimum of 0.5 with a maximum of 200
  // then means half a pixel.
  if (min_size > 1 || max_size > 1) {
    x1 *= static_cast<double>(width);
    x2 *= static_cast<double>(width);
    y1 *= static_cast<double>(height);
    y2 *= static_cast<double>(height);
  }
  const double w = x2 - x1, h = y2 - y1;
  for (const auto& p : predicates)
    if (!p(w, h)) return false;
  return true;
}

}  // namespace modules
}  // namespace nyx
