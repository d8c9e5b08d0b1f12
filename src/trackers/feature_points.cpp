/*
 * Finds FAST corners in a grey image and turns them into head-tracking features. The detector
 * scans the 16-pixel radius-3 circle around each pixel for a contiguous arc of 9 pixels that are
 * all brighter or all darker than the centre by the threshold. It scores each candidate and keeps
 * only strict local maxima. detectFeatures runs this on the head's clipped bounding rectangle and
 * keeps the corners inside the head ellipse. getFeatures merges these with the head's existing
 * points in head coordinates.
 */
#include "trackers/feature_points.hpp"

#include <algorithm>
#include <cstdint>

#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"
#include "trackers/utility.hpp"

namespace facetrackerscommon {

namespace {

// Offsets of the 16 circle pixels, clockwise from the top, each at distance about 3 from the
// centre.
constexpr int kCircle[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},  {3, 1},  {2, 2},  {1, 3},
                                {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};
constexpr int kArc = 9;
constexpr int kMaxFeatures = 25;
constexpr float kMinDistance = 0.105f;

// True when the 16-bit circular mask holds kArc contiguous set bits.
bool hasArc(std::uint32_t mask) {
  // Copying the mask into the upper 16 bits lets an arc that wraps from bit 15 to bit 0 appear as
  // one run. For example, bits 12..15 and 0..4 become bits 12..20.
  std::uint32_t m = mask | (mask << 16);
  std::uint32_t run = m;
  // After ANDing the shifts 0..8, bit i stays set only when bits i..i+8 are all set, so testing
  // the low 16 bits covers every start.
  for (int i = 1; i < kArc; ++i) run &= m >> i;
  return (run & 0xffffu) != 0;
}

int cornerScore(const int* d) {
  int best = -128;
  for (int start = 0; start < 16; ++start) {
    int lo = 127, hi = -127;
    for (int i = 0; i < kArc; ++i) {
      const int v = d[(start + i) & 15];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // A positive lo means the whole arc is darker than the centre by at least lo; a positive -hi
    // means it is brighter by at least -hi. For example, an arc whose smallest difference is 20
    // scores 19.
    best = std::max(best, std::max(lo, -hi));
  }
  return best - 1;
}

}  // namespace

std::vector<cv::KeyPoint> detectFastCorners(const cv::Mat& gray, int threshold) {
  CV_Assert(gray.type() == CV_8UC1);
  const int t = std::min(255, std::max(0, threshold));
  std::vector<cv::KeyPoint> keys;
  // The circle needs a 3-pixel margin on every side, so smaller images give no corners.
  if (gray.rows < 7 || gray.cols < 7) return keys;
  cv::Mat scores = cv::Mat::zeros(gray.size(), CV_32SC1);
  cv::Mat corner = cv::Mat::zeros(gray.size(), CV_8UC1);
  int offsets[16];
  // step1 counts elements per row, so the offsets index the 8-bit rows directly, even for
  // submatrix views.
  const int step = static_cast<int>(gray.step1());
  for (int i = 0; i < 16; ++i) offsets[i] = kCircle[i][0] + kCircle[i][1] * step;
  for (int y = 3; y < gray.rows - 3; ++y) {
    const std::uint8_t* row = gray.ptr<std::uint8_t>(y);
    int* out = scores.ptr<int>(y);
    std::uint8_t* flag = corner.ptr<std::uint8_t>(y);
    for (int x = 3; x < gray.cols - 3; ++x) {
      const std::uint8_t* c = row + x;
      const int centre = *c;
      std::uint32_t brighter = 0, darker = 0;
      for (int i = 0; i < 16; ++i) {
        const int v = c[offsets[i]];
        if (v > centre + t) brighter |= 1u << i;
        if (v < centre - t) darker |= 1u << i;
      }
      if (!hasArc(brighter) && !hasArc(darker)) continue;
      int d[16];
      for (int i = 0; i < 16; ++i) d[i] = std::min(127, std::max(-127, centre - static_cast<int>(c[offsets[i]])));
      out[x] = cornerScore(d);
      flag[x] = 1;
    }
  }
  for (int y = 3; y < gray.rows - 3; ++y) {
    const std::uint8_t* flag = corner.ptr<std::uint8_t>(y);
    for (int x = 3; x < gray.cols - 3; ++x) {
      if (!flag[x]) continue;
      const int s = scores.at<int>(y, x);
      bool is_max = true;
      for (int dy = -1; dy <= 1 && is_max; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          // Non-corners hold 0 in scores, and the 3-pixel border rows and columns are never
          // flagged. A corner that ties a neighbour is dropped along with that neighbour.
          if ((dx != 0 || dy != 0) && scores.at<int>(y + dy, x + dx) >= s) {
            is_max = false;
            break;
          }
        }
      if (is_max)
        keys.emplace_back(cv::Point2f(static_cast<float>(x), static_cast<float>(y)), 7.0f, -1.0f,
                          static_cast<float>(s));
    }
  }
  return keys;
}

std::vector<cv::Point2f> detectFeatures(const cv::Mat& image, const cv::Mat& headTransform, int threshold) {
  std::vector<cv::Point2f> points;
  if (image.empty()) return points;
  const cv::Rect r = headBoundingRect(headTransform);
  // Long long keeps x + width from overflowing before clamping.
  auto clampTo = [](long long v, int hi) { return static_cast<int>(std::min<long long>(std::max<long long>(v, 0), hi)); };
  const int left = clampTo(r.x, image.cols - 1);
  const int right = clampTo(static_cast<long long>(r.x) + r.width - 1, image.cols - 1);
  const int top = clampTo(r.y, image.rows - 1);
  const int bottom = clampTo(static_cast<long long>(r.y) + r.height - 1, image.rows - 1);
  const cv::Rect work(left, top, right - left + 1, bottom - top + 1);
  // The clamped far edge can land left of or above the near edge; such a rectangle is rejected.
  if (work.area() <= 0) return points;
  const cv::Mat gray = getGray(image(work), false, cv::Size(0, 0));
  std::vector<cv::KeyPoint> keys = detectFastCorners(gray, threshold);
  // A stable sort keeps raster order among corners of equal strength.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
  std::vector<cv::Point2f> candidates;
  candidates.reserve(keys.size());
  for (const cv::KeyPoint& k : keys)
    candidates.emplace_back(k.pt.x + static_cast<float>(left), k.pt.y + static_cast<float>(top));
  const std::vector<bool> inside = imageInsideHeadEllipse(headTransform, candidates);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (inside[i]) points.push_back(candidates[i]);
  return points;
}

void getFeatures(const FaceHead& head, const cv::Mat& image, std::vector<cv::Point2f>& points) {
  // Detection runs on a single-precision copy, because imageToHead inside detectFeatures requires
  // a float transform.
  const cv::Mat H = cloneAsFloat(head.transform);
  const std::vector<cv::Point2f> candidates = detectFeatures(image, H, 5);
  const std::vector<cv::Point2f> newPoints = imageToHead(head.transform, candidates);
  std::vector<cv::Point2f> selection;
  selectFarthestPoints(head.points, kMaxFeatures, selection, kMinDistance);
  selectFarthestPoints(newPoints, kMaxFeatures, selection, kMinDistance);
  points = headToImage(head.transform, selection);
}

}  // namespace facetrackerscommon
