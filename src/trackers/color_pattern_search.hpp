#pragma once
// Finding a colour patch of one frame in another frame by the counts of its
// colour clusters around candidate positions, with an optional random local
// refinement of scale, rotation and shift.
#include <opencv2/core.hpp>

#include <cstdint>

namespace facetrackerscommon {

// Returns the 2 x 3 single-precision affine matrix mapping the patch frame
// to the search frame. The candidate reference points are searchOrigin +
// (X, Y) for X < searchSize.width, Y < searchSize.height. patternMask is
// consumed. The final cost goes to *costOut when costOut is not null; it is
// 1e20 when no candidate could be measured (an empty window or no voting
// cluster), and the result is then the shift to the window's first candidate.
cv::Mat findColorPattern(const cv::Mat& pattern_image, cv::Mat& patternMask,
                         cv::Point patternCentre, const cv::Mat& search_image,
                         cv::Point searchOrigin, cv::Size searchSize, int tolerance,
                         int keepLargest, double angle, int maxSegmentSize, int maxDiameter,
                         bool connectedOnly, bool quantised, bool votesFromPatternImage,
                         bool translationOnly, float* costOut);

// The refinement draws from a generator of its own per thread, uniform over
// 0 .. 2^31 - 1. Seeds the calling thread's generator.
void seedColorPatternSearch(std::uint32_t seed);

// The number of refinement candidates evaluated so far on the calling thread.
std::uint64_t colorPatternSearchCandidates();

}  // namespace facetrackerscommon
