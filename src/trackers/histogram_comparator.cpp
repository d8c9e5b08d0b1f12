/*
 * Builds a colour signature of a head and compares two of them. The constructor samples rows of
 * the head's bounding box, about 2000 pixels once the box is larger than that. It keeps the pixels
 * inside the head's ellipse and counts them into six saturation bins in each cell of a 3x3 grid
 * over the head. distance compares matching cells by a smoothed, weighted histogram difference and
 * returns the median of the nine results.
 */
#include "trackers/histogram_comparator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "trackers/head_geometry.hpp"

namespace facetrackerscommon {

namespace {

// Weights exp(−n·1806.25/6050) for n from 0, kept while they are at least 0.01 and built once
// under std::call_once. That gives 16 entries, n = 0 to 15.
const std::vector<float>& smoothingKernel() {
  static std::vector<float> table;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int n = 0;; ++n) {
      const float v = static_cast<float>(std::exp(-n * 1806.25 / 6050.0));
      if (v < 0.01f) break;
      table.push_back(v);
    }
  });
  return table;
}

}  // namespace

// Saturation (max − min)·255/max, reduced to a bin from 0 to 5. (200, 100, 50) gives 191 and bin
// 4, and black or grey pixels give bin 0.
int saturationLevel(int c1, int c2, int c3) {
  const int mx = std::max(c1, std::max(c2, c3));
  const int mn = std::min(c1, std::min(c2, c3));
  if (mx == 0) return 0;
  const int s = (mx - mn) * 255 / mx;
  return (3 * s) / 128;
}

HistogramComparator::HistogramComparator(const cv::Mat& image, const cv::Mat& position) {
  empty = false;
  const cv::Rect b = headBoundingRect(position);
  const double w = b.width, h = b.height;
  // Rows are taken step apart from a random start inside the first step, so about 2000/width
  // full-width rows are read. A 200x100 box gives step 10 and about 2000 pixels.
  const double step = std::max(w * h / 2000.0, 1.0);
  std::vector<cv::Point2f> points;
  std::vector<cv::Vec3b> pixels;
  points.reserve(2400);
  pixels.reserve(2400);
  const bool three = image.type() == CV_8UC3;
  double row_coordinate = b.y + (static_cast<double>(std::rand()) / 2147483648.0) * step;
  while (row_coordinate - b.y < h) {
    const double row_floor = std::floor(row_coordinate);
    if (row_floor >= 0 && row_floor < image.rows) {
      const int row = static_cast<int>(row_floor);
      const int first = std::max(b.x, 0);
      const int last = static_cast<int>(std::min<long long>(static_cast<long long>(b.x) + b.width, image.cols));
      for (int c = first; c < last; ++c) {
        points.emplace_back(static_cast<float>(c), static_cast<float>(row));
        // Grey images are copied into three equal channels, so all their pixels fall into
        // saturation bin 0.
        if (three) {
          pixels.push_back(image.at<cv::Vec3b>(row, c));
        } else {
          const std::uint8_t g = image.at<std::uint8_t>(row, c);
          pixels.emplace_back(g, g, g);
        }
      }
    }
    row_coordinate += step;
  }
  if (points.empty()) {
    empty = true;
    return;
  }
  const std::vector<cv::Point2f> unit = imageToHead(position, points);
  bool counted = false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const float u = unit[i].x, v = unit[i].y;
    // Only points inside the circle of radius 0.5 about (0.5, 0.5) of the head's unit square, that
    // is inside the head's ellipse, are counted.
    if (!((u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f) <= 0.25f)) continue;
    const int a = std::min(2, std::max(0, static_cast<int>(3 * v)));
    const int bcol = std::min(2, std::max(0, static_cast<int>(3 * u)));
    // Cells are row-major, with the row taken from v and the column from u, each clamped to 0–2.
    // (u, v) = (0.9, 0.4) falls in cell 1·3 + 2 = 5.
    Cell& cell = cells[static_cast<std::size_t>(a * 3 + bcol)];
    ++cell.bins[static_cast<std::size_t>(saturationLevel(pixels[i][0], pixels[i][1], pixels[i][2]))];
    ++cell.count;
    counted = true;
  }
  // empty is also set when samples existed but none fell inside the ellipse.
  empty = !counted;
}

std::array<float, 6> smoothSaturationBins(const std::array<float, 6>& h) {
  const std::vector<float>& K = smoothingKernel();
  // 16 entries give radius ⌊√15⌋ = 3, and K is read at m², giving weights 1, 0.742, 0.303 and
  // 0.068. Each bin adds only itself and up to three higher bins.
  const int radius = static_cast<int>(std::sqrt(static_cast<double>(K.size() - 1)));
  std::array<float, 6> out{};
  for (int k = 0; k < 6; ++k) {
    float sum = 0;
    for (int m = 0; m <= radius && k + m <= 5; ++m) sum += K[static_cast<std::size_t>(m * m)] * h[k + m];
    out[k] = sum;
  }
  return out;
}

float cellHistogramDistance(const HistogramComparator::Cell& p, const HistogramComparator::Cell& q) {
  // A cell with no samples yields the sentinel 1e9.
  if (p.count == 0 || q.count == 0) return 1e9f;
  std::array<float, 6> P{}, Q{}, sum{};
  for (int k = 0; k < 6; ++k) {
    P[k] = static_cast<float>(static_cast<double>(p.bins[k]) / static_cast<double>(p.count));
    Q[k] = static_cast<float>(static_cast<double>(q.bins[k]) / static_cast<double>(q.count));
    sum[k] = P[k] + Q[k];
  }
  // Differences of the normalised histograms are weighted by their smoothed combined mass. They
  // are then scored as D·smooth(D), whose square root is returned; a negative sum gives 0.
  std::array<float, 6> Z = smoothSaturationBins(sum);
  std::array<float, 6> D{};
  for (int k = 0; k < 6; ++k) {
    if (Z[k] < 1e-9f) Z[k] = 0;
    D[k] = (P[k] - Q[k]) * Z[k];
  }
  const std::array<float, 6> E = smoothSaturationBins(D);
  float s = 0;
  for (int k = 0; k < 6; ++k) s += D[k] * E[k];
  return s < 0 ? 0.0f : std::sqrt(s);
}

float HistogramComparator::distance(const HistogramComparator& stored, const HistogramComparator& fresh) {
  std::array<float, 9> d{};
  for (std::size_t k = 0; k < 9; ++k) d[k] = cellHistogramDistance(stored.cells[k], fresh.cells[k]);
  // Takes the median of the nine cell distances, so up to four empty cells (1e9 each) cannot
  // decide the result; five or more return 1e9.
  std::nth_element(d.begin(), d.begin() + 4, d.end());
  return d[4];
}

}  // namespace facetrackerscommon
