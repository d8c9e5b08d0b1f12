/*
 * Estimates the in-plane rotation between two views of a roughly round region. polarPattern
 * averages an 8-bit image over rings and angular bins around a centre into a CV_32F pattern whose
 * columns are angle steps. matchRotationCoarse tries whole-column shifts of -2 to 2, and
 * refineRotation improves a start angle with damped fractional steps. Both score by a trimmed sum
 * that keeps only the smallest three quarters of the per-cell differences, so partly covered
 * regions count less, and checkPatternPair requires both patterns to share shape and channels.
 * intensityCentroidDirection gives an orientation from intensity-weighted first moments of pixels
 * around a rounded point.
 */
#include "trackers/polar_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace facetrackerscommon {

namespace {

// Start cost for the searches; a NaN cost never beats it.
constexpr float kNoCost = 1e9f;

// Orders NaN after every number so partial sorts stay well defined.
bool lessNanLast(float a, float b) {
  // Makes NaN compare greater than every number, which nth_element needs for a well-defined order.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

void checkPatternPair(const cv::Mat& from, const cv::Mat& to) {
  const int m = from.rows, n = from.cols, cn = from.channels();
  NYX_ASSERT_T(cn > 0 && n > 1 && to.rows == m && to.cols == n && to.channels() == cn &&
                   from.depth() == CV_32F && to.depth() == CV_32F,
               "cn > 0 && n > 1 && to.rows == m && to.cols == n && to.channels() == cn && "
               "from.depth() == 5 && to.depth() == 5",
               0x00000000);
}

// Value of channel c of `row` at the fractional column pos, linear between the
// two neighbouring columns taken cyclically; NaN when pos is not finite.
float sampleCyclic(const float* row, int n, int cn, int c, float pos) {
  if (!std::isfinite(pos)) return std::numeric_limits<float>::quiet_NaN();
  // Wraps cyclically, e.g. n = 8 and pos = -0.5 give 7.5, half column 7 and half column 0.
  float p = std::fmod(pos, static_cast<float>(n));
  if (p < 0.0f) p += static_cast<float>(n);
  float base = std::floor(p);
  float frac = p - base;
  int i0 = static_cast<int>(base);
  // A tiny negative p plus n can round to exactly n.
  if (i0 >= n) i0 = n - 1;  // p rounded up to n
  if (i0 < 0) i0 = 0;
  const int i1 = (i0 + 1) % n;
  return row[i0 * cn + c] * (1.0f - frac) + row[i1 * cn + c] * frac;
}

}  // namespace

cv::Mat polarPattern(const cv::Mat& image, cv::Point2f centre, int bins, int rings, int smoothing,
                     float innerRadius, float outerRadius) {
  NYX_ASSERT_T(!image.empty() && image.depth() == CV_8U && image.dims == 2 && bins > 0 && rings > 0 &&
                   smoothing > 0 && smoothing <= bins && std::isfinite(centre.x) &&
                   std::isfinite(centre.y) && std::isfinite(innerRadius) &&
                   std::isfinite(outerRadius) && innerRadius >= 0 && outerRadius > innerRadius,
               "!image.empty() && image.depth() == 0 && bins > 0 && rings > 0 && smoothing > 0 && "
               "smoothing <= bins && outer > inner >= 0",
               0x00000000);
  const int cn = image.channels();
  const double cx = centre.x, cy = centre.y, outer = outerRadius;
  std::vector<float> sums(static_cast<std::size_t>(rings) * bins * cn, 0.0f);
  std::vector<std::int32_t> counts(static_cast<std::size_t>(rings) * bins, 0);

  cv::Size whole;
  cv::Point offset;
  image.locateROI(whole, offset);
  // locateROI lets a region sample pixels of its parent image around it; limits are relative to
  // the region origin.
  const double yLo = std::max<double>(-offset.y, std::ceil(cy - outer));
  const double yHi = std::min<double>(whole.height - offset.y - 1, std::floor(cy + outer));
  const float twoPi = static_cast<float>(2.0 * CV_PI);
  const float pi = static_cast<float>(CV_PI);
  const std::size_t pixelSize = image.elemSize();
  for (double yd = yLo; yd <= yHi; yd += 1.0) {
    const int y = static_cast<int>(yd);
    const double dy = yd - cy;
    // Half width of the outer circle on this row.
    const double h = std::sqrt(std::max(0.0, outer * outer - dy * dy));
    const double xLo = std::max<double>(-offset.x, std::ceil(cx - h));
    const double xHi = std::min<double>(whole.width - offset.x - 1, std::floor(cx + h));
    // Rows and columns may lie outside the region but inside its parent.
    const std::uint8_t* rowPtr = image.data + static_cast<std::ptrdiff_t>(y) *
                                                  static_cast<std::ptrdiff_t>(image.step[0]);
    for (double xd = xLo; xd <= xHi; xd += 1.0) {
      const int x = static_cast<int>(xd);
      const float fdx = static_cast<float>(xd - cx), fdy = static_cast<float>(dy);
      const float d2 = fdx * fdx + fdy * fdy;
      if (d2 < innerRadius * innerRadius) continue;
      // atan2 + π lies in [0, 2π]; e.g. with 8 bins angle 0 gives ceil(4) = 4, and angle π gives
      // 8, which wraps to 0.
      int bin = static_cast<int>(std::ceil(static_cast<float>(bins) * (std::atan2(fdy, fdx) + pi) / twoPi));
      if (bin >= bins) bin -= bins;
      if (bin < 0) bin += bins;
      // Ring is linear in radius, e.g. inner 10, outer 30 and 4 rings put radius 25 in ring 15 * 4
      // / 20 = 3; radius exactly outer is clamped to the last ring.
      int ring = static_cast<int>((std::sqrt(d2) - innerRadius) * static_cast<float>(rings) /
                                  (outerRadius - innerRadius));
      if (ring >= rings) ring = rings - 1;
      if (ring < 0) ring = 0;
      const std::size_t cell = static_cast<std::size_t>(ring) * bins + bin;
      counts[cell] += 1;
      const std::uint8_t* px = rowPtr + static_cast<std::ptrdiff_t>(x) * static_cast<std::ptrdiff_t>(pixelSize);
      for (int c = 0; c < cn; ++c) sums[cell * cn + c] += px[c];
    }
  }

  cv::Mat result(rings, bins, CV_32FC(cn), cv::Scalar::all(0));
  std::vector<float> acc(cn);
  for (int i = 0; i < rings; ++i) {
    float* out = result.ptr<float>(i);
    for (int j = 0; j < bins; ++j) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      std::int64_t total = 0;
      // Output column j pools pixel sums and counts of bins j to j + smoothing - 1 cyclically,
      // e.g. smoothing 3 averages bins j, j+1 and j+2.
      for (int k = 0; k < smoothing; ++k) {
        const std::size_t cell = static_cast<std::size_t>(i) * bins + (j + k) % bins;
        total += counts[cell];
        for (int c = 0; c < cn; ++c) acc[c] += sums[cell * cn + c];
      }
      // Windows with no pixels stay zero.
      if (total == 0) continue;
      for (int c = 0; c < cn; ++c) out[j * cn + c] = acc[c] / static_cast<float>(total);
    }
  }
  return result;
}

cv::Vec2f matchRotationCoarse(const cv::Mat& from, const cv::Mat& to) {
  checkPatternPair(from, to);
  const int m = from.rows, n = from.cols, cn = from.channels();
  // keep = 3n/4 + 1 capped at n, e.g. n = 16 keeps 13 columns.
  const int keep = static_cast<int>(std::min<std::int64_t>(n, (3 * static_cast<std::int64_t>(n)) / 4 + 1));
  std::vector<float> d(n);
  float bestCost = kNoCost;
  int bestShift = 0;
  for (int s = -2; s <= 2; ++s) {
    // Negative shifts wrap, so -1 becomes n - 1 and the returned angle 2π f / n lies in [0, 2π).
    const int f = ((s % n) + n) % n;
    float cost = 0.0f;
    for (int row = 0; row < m; ++row) {
      const float* a = from.ptr<float>(row);
      const float* b = to.ptr<float>(row);
      for (int k = 0; k < n; ++k) {
        const int k2 = (k + f) % n;
        float largest = std::fabs(a[k * cn] - b[k2 * cn]);
        for (int c = 1; c < cn; ++c) {
          const float v = std::fabs(a[k * cn + c] - b[k2 * cn + c]);
          // NaN needs its own test because v > largest is false for NaN; it then makes the column
          // sort last.
          if (v > largest || std::isnan(v)) largest = v;
        }
        d[k] = largest;
      }
      // The first keep entries become the smallest, and a NaN among them makes the cost NaN so
      // that shift cannot win.
      std::nth_element(d.begin(), d.begin() + (keep - 1), d.end(), lessNanLast);
      for (int k = 0; k < keep; ++k) cost += d[k];
    }
    if (cost < bestCost) {
      bestCost = cost;
      bestShift = f;
    }
  }
  return cv::Vec2f(static_cast<float>(2.0 * CV_PI * bestShift / n), bestCost);
}

cv::Vec2f refineRotation(const cv::Mat& from, const cv::Mat& to, float startAngle) {
  checkPatternPair(from, to);
  const int m = from.rows, n = from.cols, cn = from.channels();
  const float nf = static_cast<float>(n);
  const float twoPi = static_cast<float>(2.0 * CV_PI);
  const std::int64_t cells = static_cast<std::int64_t>(m) * n;
  const std::int64_t keep = std::min<std::int64_t>(cells, (3 * cells) / 4 + 1);
  // The start angle is converted from radians to fractional columns.
  float g = nf * startAngle / twoPi;
  float damping = 1.0f, bestCost = kNoCost, best = 0.0f;
  std::vector<std::pair<float, float>> pairs(static_cast<std::size_t>(cells));
  const auto pairLess = [](const std::pair<float, float>& a, const std::pair<float, float>& b) {
    if (lessNanLast(a.first, b.first)) return true;
    if (lessNanLast(b.first, a.first)) return false;
    if (std::isnan(a.first) != std::isnan(b.first)) return false;
    return lessNanLast(a.second, b.second);
  };
  for (int round = 0; round < 5; ++round) {
    for (int row = 0; row < m; ++row) {
      const float* a = from.ptr<float>(row);
      const float* b = to.ptr<float>(row);
      for (int j = 0; j < n; ++j) {
        const float pos = static_cast<float>(j) + g;
        const int jNext = (j + 1) % n;
        float bestM = 0.0f, bestStep = 0.0f;
        for (int c = 0; c < cn; ++c) {
          const float l = sampleCyclic(b, n, cn, c, pos);
          const float k = a[j * cn + c];
          const float mDiff = std::fabs(k - l);
          // The channel with the largest mismatch decides the cell: channel 0 always, later ones
          // only when strictly larger.
          if (c > 0 && !(mDiff > bestM)) continue;
          const float lNext = sampleCyclic(b, n, cn, c, pos + 1.0f);
          // Difference of the local slopes of the two rows; (l - k) / q is the linear step that
          // would close the gap, and 0 when the slopes nearly agree or are NaN.
          const float q = (a[jNext * cn + c] - k) - (lNext - l);
          bestM = mDiff;
          bestStep = (std::isnan(q) || std::fabs(q) < 0.01f) ? 0.0f : (l - k) / q;
        }
        pairs[static_cast<std::size_t>(row) * n + j] = {bestM, bestStep};
      }
    }
    // Cells are trimmed by mismatch, with ties broken by step.
    std::nth_element(pairs.begin(), pairs.begin() + (keep - 1), pairs.end(), pairLess);
    float cost = 0.0f, stepSum = 0.0f;
    for (std::int64_t i = 0; i < keep; ++i) {
      cost += pairs[static_cast<std::size_t>(i)].first;
      stepSum += pairs[static_cast<std::size_t>(i)].second;
    }
    // Only the best g seen is returned; a worse round shrinks damping by 0.7 but the search still
    // moves on from the current g.
    if (cost < bestCost) {
      bestCost = cost;
      best = g;
    } else {
      damping = 0.7f * damping;
    }
    // Moves by the damped mean step of the kept cells, wrapped into [0, n); the g reached after
    // the fifth round is never scored.
    g = std::fmod(g + damping * (stepSum / static_cast<float>(keep)), nf);
    if (g < 0.0f) g += nf;
  }
  return cv::Vec2f(twoPi * best / nf, bestCost);
}

cv::Vec2f intensityCentroidDirection(const cv::Mat& image, int radius, cv::Point2f point) {
  NYX_ASSERT_T(image.depth() == CV_8U, "image.depth() == 0", 0x00000000);
  NYX_ASSERT_T(image.dims == 2 && radius >= 0 && std::isfinite(point.x) && std::isfinite(point.y) &&
                   std::fabs(point.x) < 1e9f && std::fabs(point.y) < 1e9f,
               "radius >= 0 && the point is finite", 0x00000000);
  // Round to nearest, ties to even (the default rounding mode).
  const double rx = std::nearbyint(static_cast<double>(point.x));
  const double ry = std::nearbyint(static_cast<double>(point.y));
  // Every pixel that the loops below read lies inside the image.
  NYX_ASSERT_T(rx - radius >= 0 && ry - radius >= 0 && rx + radius < image.cols && ry + radius < image.rows,
               "the disc lies inside the image", 0x00000000);
  const int cx = static_cast<int>(rx), cy = static_cast<int>(ry), r = radius, cn = image.channels();
  // A pixel's value is the sum of all its channels.
  const auto value = [&](int x, int y) {
    const std::uint8_t* px = image.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * cn;
    std::int64_t v = 0;
    for (int c = 0; c < cn; ++c) v += px[c];
    return v;
  };
  std::int64_t m10 = 0, m01 = 0;
  // The centre row adds only to m10, since its vertical offset is zero.
  for (int u = -r; u <= r; ++u) m10 += u * value(cx + u, cy);
  for (int j = 1; j <= r; ++j) {
    // Columns are taken while u squared does not exceed r squared minus j squared; for j = r this
    // is 0 and the row pair is skipped.
    const std::int64_t l = static_cast<std::int64_t>(r) * r - static_cast<std::int64_t>(j) * j;
    if (l <= 0) continue;
    std::int64_t rowSum = 0;
    // Row cy + j is read from u = 1 upward; row cy - j below is read from u = -1 upward.
    for (int u = 1; static_cast<std::int64_t>(u) * u <= l; ++u) {
      const std::int64_t v = value(cx + u, cy + j);
      m10 += u * v;
      rowSum += v;
    }
    for (int u = -1; static_cast<std::int64_t>(u) * u <= l; ++u) {
      const std::int64_t v = value(cx + u, cy - j);
      m10 += u * v;
      rowSum -= v;
    }
    // Upper row minus lower row, weighted by the offset j, forms the vertical moment.
    m01 += j * rowSum;
  }
  // fastAtan2 returns degrees, converted here to radians before building the unit direction
  // vector.
  const float theta = cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10)) *
                      static_cast<float>(CV_PI / 180.0);
  return cv::Vec2f(std::cos(theta), std::sin(theta));
}

}  // namespace facetrackerscommon
