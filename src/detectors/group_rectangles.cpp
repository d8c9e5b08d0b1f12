/*
 * Merges detection windows that lie close together. cv::partition clusters them with SimilarRects,
 * and every class is reduced to its mean box, mean score and mean shape. Classes that are too
 * small or sit inside a stronger class are dropped. The optional weights, scores and shapes
 * vectors run parallel to rectList on input and on output; weights is only written, with each kept
 * class's member count. An empty rectList returns at once and leaves every output as it was.
 */
#include "detectors/group_rectangles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "utils/error.hpp"

namespace nyx {
namespace detector {

namespace {

// Each edge within eps of the mean of the two smaller sides.
struct SimilarRects {
  explicit SimilarRects(double eps_) : eps(eps_) {}
  bool operator()(const cv::Rect& r1, const cv::Rect& r2) const {
    // With eps 0.2 and boxes of 100 x 100 and 90 x 110, delta is 0.2 * (90 + 100) / 2 = 19 pixels
    // for each edge.
    const double delta = eps * (std::min(r1.width, r2.width) + std::min(r1.height, r2.height)) * 0.5;
    return std::abs(r1.x - r2.x) <= delta && std::abs(r1.y - r2.y) <= delta &&
           std::abs(r1.x + r1.width - r2.x - r2.width) <= delta && std::abs(r1.y + r1.height - r2.y - r2.height) <= delta;
  }
  double eps;
};

}  // namespace

void groupRectangles(std::vector<cv::Rect>& rectList, int groupThreshold, std::vector<int>* weights,
                     std::vector<float>* scores, std::vector<std::vector<cv::Point2f>>* shapes, double eps) {
  NYX_ASSERT_T(!scores || rectList.size() == scores->size(), "!scores || rectList.size() == scores->size()",
               0x00000000);
  NYX_ASSERT_T(!weights || rectList.size() == weights->size(), "!weights || rectList.size() == weights->size()",
               0x00000000);
  NYX_ASSERT_T(!shapes || rectList.size() == shapes->size(), "!shapes || rectList.size() == shapes->size()",
               0x00000000);
  if (rectList.empty()) return;
  // Only the first shape's point count is averaged, so longer shapes have their extra points
  // dropped.
  const std::size_t points = shapes ? (*shapes)[0].size() : 0;
  if (shapes) {
    for (const auto& shape : *shapes)
      NYX_ASSERT_ANON_D(shape.size() >= points, 0x6e2b0f14, "a shape has fewer points than the first");
  }

  std::vector<int> labels;
  const int classes = cv::partition(rectList, labels, SimilarRects(eps));
  std::vector<cv::Rect> sums(static_cast<std::size_t>(classes), cv::Rect(0, 0, 0, 0));
  std::vector<int> counts(static_cast<std::size_t>(classes), 0);
  std::vector<float> score_sums(static_cast<std::size_t>(classes), 0.f);
  std::vector<std::vector<cv::Point2f>> shape_sums(static_cast<std::size_t>(shapes ? classes : 0),
                                                   std::vector<cv::Point2f>(points, cv::Point2f(0.f, 0.f)));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::size_t c = static_cast<std::size_t>(labels[i]);
    sums[c].x += rectList[i].x;
    sums[c].y += rectList[i].y;
    sums[c].width += rectList[i].width;
    sums[c].height += rectList[i].height;
    ++counts[c];
    if (scores) score_sums[c] += (*scores)[i];
    if (shapes)
      for (std::size_t k = 0; k < points; ++k) shape_sums[c][k] += (*shapes)[i][k];
  }
  std::vector<cv::Rect> boxes(static_cast<std::size_t>(classes));
  for (std::size_t c = 0; c < boxes.size(); ++c) {
    // cv::partition gives every class at least one member, so counts[c] is never zero.
    const float s = 1.f / static_cast<float>(counts[c]);
    // Sums of 101 and 104 over two members average to 102.5, which lrintf rounds to the even 102
    // under the default rounding mode.
    boxes[c] = cv::Rect(static_cast<int>(std::lrintf(static_cast<float>(sums[c].x) * s)),
                        static_cast<int>(std::lrintf(static_cast<float>(sums[c].y) * s)),
                        static_cast<int>(std::lrintf(static_cast<float>(sums[c].width) * s)),
                        static_cast<int>(std::lrintf(static_cast<float>(sums[c].height) * s)));
    score_sums[c] *= s;
    if (shapes)
      for (cv::Point2f& p : shape_sums[c]) p *= s;
  }

  rectList.clear();
  if (weights) weights->clear();
  if (scores) scores->clear();
  if (shapes) shapes->clear();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const int ni = counts[i];
    if (ni < groupThreshold) continue;
    const cv::Rect& ri = boxes[i];
    bool enclosed = false;
    for (std::size_t j = 0; j < boxes.size() && !enclosed; ++j) {
      const int nj = counts[j];
      // Only a class with strictly more members than groupThreshold can enclose another.
      if (j == i || nj <= groupThreshold) continue;
      const cv::Rect& rj = boxes[j];
      const int dx = static_cast<int>(std::lrint(rj.width * eps));
      const int dy = static_cast<int>(std::lrint(rj.height * eps));
      // ri counts as enclosed when it fits inside rj grown by eps of rj's size on every side, and
      // rj either has more than max(3, ni) members or ri has fewer than 3. With eps 0.35 and rj
      // 100 wide, ri may reach 35 pixels beyond each side.
      if (ri.x >= rj.x - dx && ri.y >= rj.y - dy && ri.x + ri.width <= rj.x + rj.width + dx &&
          ri.y + ri.height <= rj.y + rj.height + dy && (nj > std::max(3, ni) || ni < 3))
        enclosed = true;
    }
    if (enclosed) continue;
    rectList.push_back(ri);
    if (weights) weights->push_back(ni);
    if (scores) scores->push_back(score_sums[i]);
    if (shapes) shapes->push_back(shape_sums[i]);
  }
}

}  // namespace detector
}  // namespace nyx
