/*
 * Learns a colour pattern from a patch and turns it into vote maps for finding that patch in
 * another image. The constructor segments the masked patch into colour clusters, counts each
 * cluster's pixels, records each cluster's extent around the centre, and fixes the smallest
 * cluster size allowed to vote. updateClusterBoxes may then turn those extents.
 * computeClusterVotes reads the current boxes, so it must run after any turn that should apply.
 */
#include "trackers/color_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "utils/error.hpp"

namespace facetrackerscommon {

colorPattern::colorPattern(const cv::Mat& image, cv::Mat& mask, cv::Point centre_,
                           int tolerance, int keepLargest, int maxSegmentSize,
                           bool connectedOnly, float maxDiameter, bool quantised)
    : quantisedColors(quantised), clusterMap(0, 0, CV_32SC1), centre(centre_) {
  color_segmentation(image, mask, clusterMap, clusterColors, tolerance, maxSegmentSize,
                     connectedOnly, quantised, maxDiameter);
  clustersCount = static_cast<int>(clusterColors.size());
  clusterPixels.assign(clustersCount, 0);
  for (int r = 0; r < clusterMap.rows; ++r) {
    const int* row = clusterMap.ptr<int>(r);
    for (int c = 0; c < clusterMap.cols; ++c) {
      const int cluster = row[c];
      if (cluster < 0) continue;
      NYX_ASSERT(cluster < clustersCount, 0x00000000);
      ++clusterPixels[cluster];
    }
  }
  updateClusterBoxes(0.0);

  if (clustersCount == 0 || keepLargest == 0) {
    // No k-th largest count exists: no cluster votes.
    minClusterPixels = std::numeric_limits<int>::max();
    return;
  }
  // Here keepLargest is either at least 1 or negative. A negative value cast to an unsigned 64-bit
  // number exceeds any cluster count, so k becomes clustersCount, as it does for a positive value
  // above the count.
  const std::uint64_t k =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(keepLargest)) <=
              static_cast<std::uint64_t>(clustersCount)
          ? static_cast<std::uint64_t>(keepLargest)
          : static_cast<std::uint64_t>(clustersCount);
  std::vector<int> counts = clusterPixels;
  // The descending partial sort puts the k-th largest count at index k - 1, and every cluster with
  // at least that many pixels votes, ties included. Example: with counts {12, 5, 5, 2} and
  // keepLargest 2, the threshold is 5 and three clusters vote. With keepLargest 4, the threshold 2
  // is raised to 3.
  std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(k - 1),
                   counts.end(), std::greater<int>());
  minClusterPixels = std::max(counts[k - 1], 3);
}

void colorPattern::updateClusterBoxes(double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // Sentinel extremes let the first pixel of a cluster set both corners.
  boxMin.assign(clustersCount, cv::Point(1000000000, 1000000000));
  boxMax.assign(clustersCount, cv::Point(-1000000000, -1000000000));
  for (int r = 0; r < clusterMap.rows; ++r) {
    const int* row = clusterMap.ptr<int>(r);
    for (int col = 0; col < clusterMap.cols; ++col) {
      const int v = row[col];
      if (v < 0) continue;
      const int cluster = v;
      NYX_ASSERT(cluster < clustersCount, 0x00000000);
      const double dx = static_cast<double>(col) - centre.x;
      const double dy = static_cast<double>(r) - centre.y;
      // The offset from the centre is turned by the angle, X = dx cos + dy sin and Y = dy cos - dx
      // sin, and each is rounded half up.
      const int X = static_cast<int>(std::floor(dx * c + dy * s + 0.5));
      const int Y = static_cast<int>(std::floor(dy * c - dx * s + 0.5));
      boxMin[v].x = std::min(boxMin[v].x, X);
      boxMin[v].y = std::min(boxMin[v].y, Y);
      boxMax[v].x = std::max(boxMax[v].x, X);
      boxMax[v].y = std::max(boxMax[v].y, Y);
    }
  }
}

bool colorPattern::computeClusterVotes(int cluster, const cv::Mat& image, const cv::Mat& mask,
                                       cv::Mat& votes, cv::Size size, cv::Point origin) const {
  if (cluster < 0 || cluster >= clustersCount) return false;
  // The pixels are read as three bytes and the mask as one byte per pixel.
  NYX_ASSERT_T(image.type() == CV_8UC3,
               "image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))", 0x00000000);
  const bool useMask = !mask.empty() && mask.rows == image.rows && mask.cols == image.cols;
  if (useMask)
    NYX_ASSERT_T(mask.type() == CV_8UC1,
                 "mask.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);
  if (clusterPixels[cluster] < minClusterPixels) return false;
  const int W = std::max(size.width, 0);
  const int H = std::max(size.height, 0);
  // The votes matrix is reused when its shape and type already fit. It is zeroed in every case,
  // even for an empty window.
  if (!(votes.dims == 2 && votes.type() == CV_32SC1 && votes.rows == H && votes.cols == W &&
        votes.data != nullptr))
    votes.create(H, W, CV_32SC1);
  votes.setTo(cv::Scalar(0));
  if (W == 0 || H == 0) return true;

  // 64-bit arithmetic: origins and boxes come from the caller.
  const std::int64_t x0 = boxMin[cluster].x, y0 = boxMin[cluster].y;
  const std::int64_t x1 = boxMax[cluster].x, y1 = boxMax[cluster].y;
  const std::int64_t ox = origin.x, oy = origin.y;
  const ClusterColor& d = clusterColors[cluster];
  // A pixel at column x counts for candidate X when x - ox - X lies within [x0, x1], that is, X in
  // [x - ox - x1, x - ox - x0]. Only columns whose range overlaps [0, W) are visited.
  const std::int64_t xBegin = std::max<std::int64_t>(0, ox + x0);
  const std::int64_t xEnd = std::min<std::int64_t>(image.cols, W + ox + x1);
  for (int y = 0; y < image.rows; ++y) {
    // Rows follow the same rule: Y is in [y - oy - y1, y - oy - y0], and rows whose range misses
    // [0, H) are skipped.
    const std::int64_t rowEnd = y - oy - y0 + 1;
    if (rowEnd <= 0) continue;
    const std::int64_t rowStart = std::max<std::int64_t>(y - oy - y1, 0);
    if (rowStart >= H) continue;
    const std::uint8_t* px = image.ptr<std::uint8_t>(y);
    const std::uint8_t* mk = useMask ? mask.ptr<std::uint8_t>(y) : nullptr;
    int* startRow = votes.ptr<int>(static_cast<int>(rowStart));
    int* endRow = rowEnd < H ? votes.ptr<int>(static_cast<int>(rowEnd)) : nullptr;
    for (std::int64_t x = xBegin; x < xEnd; ++x) {
      if (mk != nullptr && mk[x] == 0) continue;
      const std::uint8_t p0 = px[3 * x], p1 = px[3 * x + 1], p2 = px[3 * x + 2];
      bool match;
      if (quantisedColors)
        match = (p0 >> 5) == d.v[0] && (p1 >> 5) == d.v[1] && (p2 >> 5) == d.v[2];
      else
        match = d.v[0] <= p0 && p0 <= d.v[3] && d.v[1] <= p1 && p1 <= d.v[4] && d.v[2] <= p2 &&
                p2 <= d.v[5];
      if (!match) continue;
      // The candidate rectangle is marked at its four corners in a difference array, and corners
      // at W or H are dropped. Example: with x0 -2, x1 2, ox 10 and a pixel at x 15, the
      // candidates are X 3 to 7, which are reference columns 13 to 17.
      const std::int64_t colStart = std::max<std::int64_t>(x - ox - x1, 0);
      const std::int64_t colEnd = x - ox - x0 + 1;
      // Within the window: x < W + ox + x1 gives colStart < W, x >= ox + x0
      // gives colEnd >= 1.
      startRow[colStart] += 1;
      if (colEnd < W) startRow[colEnd] -= 1;
      if (endRow != nullptr) {
        endRow[colStart] -= 1;
        if (colEnd < W) endRow[colEnd] += 1;
      }
    }
  }
  // Running sums along each row, followed by adding the already summed row above, turn the corner
  // marks into the count for every candidate.
  for (int Y = 0; Y < H; ++Y) {
    int* row = votes.ptr<int>(Y);
    for (int X = 1; X < W; ++X) row[X] += row[X - 1];
    if (Y > 0) {
      const int* above = votes.ptr<int>(Y - 1);
      for (int X = 0; X < W; ++X) row[X] += above[X];
    }
  }
  return true;
}

void colorPattern::computeVotes(const cv::Mat& image, const cv::Mat& mask,
                                std::vector<cv::Mat>& voteMaps, cv::Size size,
                                cv::Point origin) const {
  voteMaps.resize(static_cast<std::size_t>(clustersCount));
  for (int i = 0; i < clustersCount; ++i)
    computeClusterVotes(i, image, mask, voteMaps[i], size, origin);
}

}  // namespace facetrackerscommon
