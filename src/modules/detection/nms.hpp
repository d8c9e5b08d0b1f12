#pragma once
// Non-maximum suppression of scored boxes.
#include <vector>

namespace nyx {
namespace modules {

struct ScoredBox {
  float x1;
  float y1;
  float x2;
  float y2;
  float score;
};

ScoredBox makeBox(float x1, float y1, float x2, float y2);

bool isEmpty(const ScoredBox& b);
float width(const ScoredBox& b);
float height(const ScoredBox& b);
float area(const ScoredBox& b);
bool intersects(const ScoredBox& a, const ScoredBox& b);
float iou(const ScoredBox& a, const ScoredBox& b);

// Sorts `boxes` by descending score and appends one box per overlap group to
// `output`: type 1 keeps the group's leader, type 2 its softmax-weighted mean.
// Boxes whose score is NaN are removed from `boxes` first (they have no place
// in a descending order) and take no part.
void nms(std::vector<ScoredBox>& boxes, std::vector<ScoredBox>& output, int nmsType,
         float threshold);

}  // namespace modules
}  // namespace nyx
