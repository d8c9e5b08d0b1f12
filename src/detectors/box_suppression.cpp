/*
 * Overlap tests behind the header's online suppression: an intersection check that rejects
 * inverted boxes, then intersection over union.
 */
#include "detectors/box_suppression.hpp"

#include <algorithm>

namespace nyx {
namespace detector {

bool boxesIntersect(const CornerBox& a, const CornerBox& b) {
  if (a.x2 < a.x1 || a.y1 > a.y2 || b.x2 < b.x1 || b.y1 > b.y2) return false;
  return a.x1 <= b.x2 && a.x2 >= b.x1 && a.y1 <= b.y2 && a.y2 >= b.y1;
}

float boxIoU(const CornerBox& a, const CornerBox& b) {
  if (!boxesIntersect(a, b)) return 0.f;
  // Example: (0,0,10,10) and (5,0,15,10) overlap by 5*10 = 50 over a union of 100 + 100 - 50 =
  // 150, giving 0.33; boxes that only touch pass the intersection test but score 0.
  const float intersection = (std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) * (std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const float area_a = (a.x2 - a.x1) * (a.y2 - a.y1);
  const float area_b = (b.x2 - b.x1) * (b.y2 - b.y1);
  return intersection / (area_a + area_b - intersection);
}

}  // namespace detector
}  // namespace nyx
