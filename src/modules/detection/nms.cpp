/*
 * Geometry helpers for axis-aligned boxes and a greedy non-maximum suppression over them. nms
 * drops NaN-scored boxes and sorts the rest by descending score. Each box not yet absorbed then
 * leads a group of later free boxes whose IoU with it exceeds the threshold, and the group yields
 * its leader or a softmax-weighted mean. The caller's vector is left filtered and sorted, and
 * results are appended to output without clearing it.
 */
#include "modules/detection/nms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "utils/error.hpp"

namespace nyx {
namespace modules {

ScoredBox makeBox(float x1, float y1, float x2, float y2) {
  ScoredBox b{};
  b.x1 = x1;
  b.y1 = y1;
  b.x2 = x2;
  b.y2 = y2;
  return b;
}

// A box is empty only when a corner is inverted; x1 == x2 is not empty, just zero-wide, so width,
// height and area give 0 in both cases.
bool isEmpty(const ScoredBox& b) { return b.x1 > b.x2 || b.y1 > b.y2; }
float width(const ScoredBox& b) { return isEmpty(b) ? 0.f : b.x2 - b.x1; }
float height(const ScoredBox& b) { return isEmpty(b) ? 0.f : b.y2 - b.y1; }
float area(const ScoredBox& b) { return width(b) * height(b); }

bool intersects(const ScoredBox& a, const ScoredBox& b) {
  if (isEmpty(a) || isEmpty(b)) return false;
  return !(b.x2 < a.x1 || a.x2 < b.x1 || b.y2 < a.y1 || a.y2 < b.y1);
}

float iou(const ScoredBox& a, const ScoredBox& b) {
  if (!intersects(a, b)) return 0.f;
  const float inter = (std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) *
                      (std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  // Example: (0,0,2,2) and (1,1,3,3) overlap in a 1 x 1 square with union 4 + 4 - 1 = 7, so IoU is
  // 1/7, about 0.14.
  return inter / (area(a) + area(b) - inter);
}

namespace {

// Softmax-weighted mean of a group. The largest score is subtracted before
// exponentiation, which leaves the weights unchanged but keeps large scores
// from overflowing to infinity (and the weights from becoming NaN).
ScoredBox weightedMean(const std::vector<const ScoredBox*>& group) {
  float maxScore = -std::numeric_limits<float>::infinity();
  for (const ScoredBox* b : group) maxScore = std::max(maxScore, b->score);
  if (!std::isfinite(maxScore)) maxScore = 0.f;
  float sum = 0.f;
  for (const ScoredBox* b : group)
    sum = static_cast<float>(static_cast<double>(sum) + std::exp(static_cast<double>(b->score - maxScore)));
  ScoredBox r{};
  for (const ScoredBox* b : group) {
    // Example: scores 2 and 1 give weights 1/(1+e^-1) ≈ 0.73 and e^-1/(1+e^-1) ≈ 0.27, so the mean
    // sits nearer the leader.
    const float w = static_cast<float>(std::exp(static_cast<double>(b->score - maxScore)) / sum);
    r.x1 = std::fmaf(w, b->x1, r.x1);
    r.y1 = std::fmaf(w, b->y1, r.y1);
    r.x2 = std::fmaf(w, b->x2, r.x2);
    r.y2 = std::fmaf(w, b->y2, r.y2);
    r.score = std::fmaf(w, b->score, r.score);
  }
  return r;
}

}  // namespace

void nms(std::vector<ScoredBox>& boxes, std::vector<ScoredBox>& output, int nmsType,
         float threshold) {
  if (boxes.empty()) return;
  if (boxes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("cannot create std::vector larger than max_size()");
  // "a.score > b.score" is a strict weak order only without NaN.
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(), [](const ScoredBox& b) { return std::isnan(b.score); }),
              boxes.end());
  if (boxes.empty()) return;
  std::sort(boxes.begin(), boxes.end(),
            [](const ScoredBox& a, const ScoredBox& b) { return a.score > b.score; });
  const std::int32_t n = static_cast<std::int32_t>(boxes.size());
  std::vector<std::int32_t> taken(static_cast<std::size_t>(n), 0);
  for (std::int32_t i = 0; i < n; ++i) {
    // A box absorbed into a higher-scoring group never leads a group of its own.
    if (taken[i]) continue;
    taken[i] = 1;
    std::vector<const ScoredBox*> group{&boxes[i]};
    for (std::int32_t j = i + 1; j < n; ++j) {
      if (taken[j]) continue;
      // Members are compared with the leader only, not with each other, and must exceed the
      // threshold strictly; a pair whose IoU equals the threshold stays separate.
      if (intersects(boxes[i], boxes[j]) && iou(boxes[i], boxes[j]) > threshold) {
        taken[j] = 1;
        group.push_back(&boxes[j]);
      }
    }
    if (nmsType == 1) {
      output.push_back(boxes[i]);
    } else if (nmsType == 2) {
      output.push_back(weightedMean(group));
    } else {
      NYX_ASSERT_ANON_D(false, 0x51e2d84d, "Wrong nmsType");
    }
  }
}

}  // namespace modules
}  // namespace nyx
