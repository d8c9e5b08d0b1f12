#pragma once
// Merging of overlapping detection windows into one box per cluster.
#include <vector>

#include <opencv2/core.hpp>

namespace nyx {
namespace detector {

// Clusters rectList by similarity (each edge within eps of the mean of the
// smaller sides), replaces it by the mean box of every class with at least
// groupThreshold members that no larger class encloses, and fills the
// optional parallel outputs: member counts, mean scores and mean shapes.
// Every shape must have at least as many points as the first (else
// 0x6e2b0f14 before anything changes).
void groupRectangles(std::vector<cv::Rect>& rectList, int groupThreshold, std::vector<int>* weights,
                     std::vector<float>* scores, std::vector<std::vector<cv::Point2f>>* shapes, double eps);

}  // namespace detector
}  // namespace nyx
