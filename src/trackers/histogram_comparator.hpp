#pragma once
// The appearance record of a tracked head for the lost-face check: colour
// saturation histograms of the head's inscribed ellipse in a 3 x 3 grid.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>

namespace facetrackerscommon {

class HistogramComparator {
 public:
  struct Cell {
    std::array<std::int64_t, 6> bins{};
    std::int64_t count = 0;
  };

  HistogramComparator() = default;
  // Samples about 2000 pixels of the 8-bit three-channel image inside the
  // head's bounding box, keeps those inside the head ellipse.
  HistogramComparator(const cv::Mat& image, const cv::Mat& position);

  // The median of the nine cell distances.
  static float distance(const HistogramComparator& stored, const HistogramComparator& fresh);

  bool empty = true;
  std::array<Cell, 9> cells{};
};

float cellHistogramDistance(const HistogramComparator::Cell& p, const HistogramComparator::Cell& q);
std::array<float, 6> smoothSaturationBins(const std::array<float, 6>& h);
// 0 for black, else (3 * ((max - min) * 255 / max)) / 128: 0 to 5.
int saturationLevel(int c1, int c2, int c3);

}  // namespace facetrackerscommon
