#pragma once
// Region growing of the masked pixels of a small colour image into colour
// segments, each described by the colour box of its pixels.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace facetrackerscommon {

// One segment's colour: the lower bounds of channels 0, 1, 2 and then their
// upper bounds. In quantised mode the first three hold the seed's channels
// shifted right by 5 and the last three are 0.
struct ClusterColor {
  std::uint8_t v[6];
};

// Splits the non-zero pixels of `mask` (8-bit, one channel, image size) of an
// 8-bit three-channel `image` into segments. `labels` becomes a 32-bit signed
// matrix of the image size with -1 outside every segment and the segment's
// index inside; one box per segment is appended to `boxes`; every labelled
// pixel is cleared in `mask`. In range mode a segment's spread per channel
// stays within `tolerance`; in quantised mode its pixels share the seed's
// colour shifted right by 5. A segment holds at most `maxSegmentSize` pixels.
// With `connectedOnly` false growth also passes through non-matching and
// unmasked pixels. When 0 < maxDiameter < rows + cols a pixel is reached only
// within maxDiameter / 2 of the segment's running centre.
void color_segmentation(const cv::Mat& image, cv::Mat& mask, cv::Mat& labels,
                        std::vector<ClusterColor>& boxes, int tolerance, int maxSegmentSize,
                        bool connectedOnly, bool quantised, float maxDiameter);

}  // namespace facetrackerscommon
