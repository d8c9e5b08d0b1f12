#pragma once
// Corner boxes of the CNN face detectors, their overlap tests and the online
// suppression the detectors apply while decoding.
#include <cstddef>
#include <vector>

namespace nyx {
namespace detector {

struct CornerBox {
  float x1, y1, x2, y2;
};

// One candidate: score, corner box, then its points as (x, y) pairs.
template <int PointCount>
struct ScoredCandidate {
  float score;
  float x1, y1, x2, y2;
  float points[2 * PointCount];

  CornerBox box() const { return CornerBox{x1, y1, x2, y2}; }
};

using RetinafaceCandidate = ScoredCandidate<5>;
using BlfCandidate = ScoredCandidate<6>;
static_assert(sizeof(RetinafaceCandidate) == 15 * sizeof(float), "15 floats");
static_assert(sizeof(BlfCandidate) == 17 * sizeof(float), "17 floats");

// Whether two valid boxes overlap or touch; an invalid box (x2 < x1 or
// y2 < y1) intersects nothing.
bool boxesIntersect(const CornerBox& a, const CornerBox& b);
// Intersection over union; 0 for boxes that do not intersect.
float boxIoU(const CornerBox& a, const CornerBox& b);

// Online suppression: kept is the result of every candidate inserted so far.
// Entries the candidate overlaps above iou_threshold are dropped when weaker;
// the candidate is dropped when some overlapping entry is at least as strong.
// Kept entries stay in insertion order.
template <int PointCount>
void insertWithSuppression(const ScoredCandidate<PointCount>& candidate,
                           std::vector<ScoredCandidate<PointCount>>& kept, float iou_threshold) {
  if (kept.empty()) {
    kept.push_back(candidate);
    return;
  }
  const CornerBox c = candidate.box();
  bool suppressed = false;
  std::size_t w = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const CornerBox e = kept[i].box();
    if (boxesIntersect(c, e) && boxIoU(c, e) > iou_threshold) {
      if (candidate.score > kept[i].score) continue;
      suppressed = true;
    }
    if (w != i) kept[w] = kept[i];
    ++w;
  }
  kept.resize(w);
  if (!suppressed) kept.push_back(candidate);
}

}  // namespace detector
}  // namespace nyx
