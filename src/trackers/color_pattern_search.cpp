/*
 * Finds a colour pattern in a search image and returns the affine matrix from pattern to search
 * coordinates. A colorPattern built from the patch supplies one vote map per voting cluster over
 * the candidate window. Each candidate's cost sums every cluster's relative miss against its
 * reference count, and the cheapest candidate gives a pure shift. Unless only translation is asked
 * for, a random local search over scale, rotation and shift then samples the same maps through
 * ColorPatternObjective. Its per-thread generator and candidate counter persist across calls.
 */
#include "trackers/color_pattern_search.hpp"

#include <cmath>
#include <random>
#include <vector>

#include "trackers/color_pattern.hpp"
#include "utils/error.hpp"

namespace facetrackerscommon {

namespace {

constexpr float kNoCost = 1e20f;

struct SearchRandom {
  // 5489 is also std::mt19937's default seed, so an unseeded thread draws the default sequence.
  std::mt19937 engine{5489u};
  std::uint64_t candidates = 0;
};

SearchRandom& searchRandom() {
  thread_local SearchRandom random;
  return random;
}

// 0 .. 2^31 - 1, uniform.
std::uint32_t nextRandom() { return searchRandom().engine() >> 1; }

// The cost of a pose (ds, theta, tx, ty) against the vote maps.
class ColorPatternObjective {
 public:
  // The objective holds references to the vote lists, so it must not outlive them. a_ and b_ hold
  // each cluster's box-centre offset from the pattern centre, rounded by lrint.
  ColorPatternObjective(const colorPattern& pattern, cv::Point patternCentre,
                        const std::vector<int>& originalVotes, const std::vector<cv::Mat>& voteMaps,
                        cv::Point searchOrigin)
      : clustersCount_(pattern.clustersCount),
        cx_(static_cast<float>(patternCentre.x)),
        cy_(static_cast<float>(patternCentre.y)),
        originalVotes_(originalVotes),
        voteMaps_(voteMaps),
        ox_(static_cast<float>(searchOrigin.x)),
        oy_(static_cast<float>(searchOrigin.y)) {
    for (int i = 0; i < clustersCount_; ++i) {
      const float x0 = static_cast<float>(pattern.boxMin[i].x);
      const float x1 = static_cast<float>(pattern.boxMax[i].x);
      const float y0 = static_cast<float>(pattern.boxMin[i].y);
      const float y1 = static_cast<float>(pattern.boxMax[i].y);
      a_.push_back(static_cast<int>(std::lrint(0.5f * (x0 + x1))));
      b_.push_back(static_cast<int>(std::lrint(0.5f * (y0 + y1))));
    }
  }

  float operator()(float ds, float theta, float tx, float ty) const {
    const float s = 1.0f + ds;
    float sn, cs;
    ::sincosf(theta, &sn, &cs);
    const float C = s * cs;
    const float S = s * sn;
    float sum = 0.0f;
    for (int i = 0; i < clustersCount_; ++i) {
      const cv::Mat& map = voteMaps_[i];
      const int o = originalVotes_[i];
      if (map.empty() || o <= 0) continue;
      // The pose moves the cluster's box centre about the pattern centre, and the candidate whose
      // box centre lands there is read as a map index. With ds and theta at 0, the index is (tx +
      // cx - ox, ty + cy - oy), which at the starting shift is exactly the best grid candidate.
      const float px = cx_ + static_cast<float>(a_[i]);
      const float py = cy_ + static_cast<float>(b_[i]);
      const float qx = C * (px - cx_) - S * (py - cy_) + cx_ + tx;
      const float qy = S * (px - cx_) + C * (py - cy_) + cy_ + ty;
      const float E = qx - static_cast<float>(a_[i]) - ox_;
      const float F = qy - static_cast<float>(b_[i]) - oy_;
      const float sample = sampleBilinear(map, E, F);
      const float of = static_cast<float>(o);
      // This is the relative error against the reference count. Only the box centres move here;
      // the boxes themselves are not turned or scaled.
      sum += std::fabs(sample - of) / of;
    }
    return sum;
  }

 private:
  static float clampTo(float v, int last) {
    if (!(v >= 0.0f)) return 0.0f;  // also NaN
    if (v > static_cast<float>(last)) return static_cast<float>(last);
    return v;
  }

  static float sampleBilinear(const cv::Mat& map, float E, float F) {
    const float x = clampTo(E, map.cols - 1);
    const float y = clampTo(F, map.rows - 1);
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    // At the last column or row the neighbour falls back to the same cell, so clamped positions
    // read the edge value.
    const int x1 = x0 + 1 < map.cols ? x0 + 1 : x0;
    const int y1 = y0 + 1 < map.rows ? y0 + 1 : y0;
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const int* r0 = map.ptr<int>(y0);
    const int* r1 = map.ptr<int>(y1);
    const float top = static_cast<float>(r0[x0]) * (1.0f - fx) + static_cast<float>(r0[x1]) * fx;
    const float bottom =
        static_cast<float>(r1[x0]) * (1.0f - fx) + static_cast<float>(r1[x1]) * fx;
    return top * (1.0f - fy) + bottom * fy;
  }

  int clustersCount_;
  float cx_, cy_;
  std::vector<int> a_, b_;
  const std::vector<int>& originalVotes_;
  const std::vector<cv::Mat>& voteMaps_;
  float ox_, oy_;
};

cv::Mat shiftMatrix(float tx, float ty) {
  cv::Mat m = (cv::Mat_<float>(2, 3) << 1.0f, 0.0f, tx, 0.0f, 1.0f, ty);
  return m;
}

}  // namespace

void seedColorPatternSearch(std::uint32_t seed) { searchRandom().engine.seed(seed); }

std::uint64_t colorPatternSearchCandidates() { return searchRandom().candidates; }

cv::Mat findColorPattern(const cv::Mat& pattern_image, cv::Mat& patternMask,
                         cv::Point patternCentre, const cv::Mat& search_image,
                         cv::Point searchOrigin, cv::Size searchSize, int tolerance,
                         int keepLargest, double angle, int maxSegmentSize, int maxDiameter,
                         bool connectedOnly, bool quantised, bool votesFromPatternImage,
                         bool translationOnly, float* costOut) {
  colorPattern pattern(pattern_image, patternMask, patternCentre, tolerance, keepLargest,
                       maxSegmentSize, connectedOnly, static_cast<float>(maxDiameter), quantised);
  const int clusters = pattern.clustersCount;

  std::vector<int> originalVotes;
  // Each cluster's reference count is either the votes it gets on the pattern image at the pattern
  // centre alone, or its own pixel count. In the first case, any pixel of a matching colour within
  // the box counts. This must run before updateClusterBoxes, so the reference uses the unturned
  // boxes.
  if (votesFromPatternImage) {
    originalVotes.assign(clusters, 0);
    std::vector<cv::Mat> own;
    pattern.computeVotes(pattern_image, cv::Mat(), own, cv::Size(1, 1), patternCentre);
    for (int i = 0; i < clusters; ++i) {
      // Clusters that do not vote keep a reference of 0 and are skipped below.
      if (own[i].empty()) continue;
      originalVotes[i] = own[i].at<int>(0, 0);
      NYX_ASSERT(originalVotes[i] > 0, 0xef92b8bd);
    }
  } else {
    originalVotes = pattern.clusterPixels;
  }

  if (angle != 0.0) pattern.updateClusterBoxes(angle);

  std::vector<cv::Mat> voteMaps;
  pattern.computeVotes(search_image, cv::Mat(), voteMaps, searchSize, searchOrigin);

  const int W = std::max(searchSize.width, 0);
  const int H = std::max(searchSize.height, 0);
  cv::Mat cost(H, W, CV_32FC1, cv::Scalar(0));
  int voting = 0;
  for (int i = 0; i < clusters; ++i) {
    if (voteMaps[i].empty() || originalVotes[i] <= 0) continue;
    ++voting;
    const float o = static_cast<float>(originalVotes[i]);
    const float w = 1.0f / o;
    for (int Y = 0; Y < H; ++Y) {
      const int* v = voteMaps[i].ptr<int>(Y);
      float* c = cost.ptr<float>(Y);
      // Example: a reference of 20 with 15 votes adds |15 - 20| / 20 = 0.25.
      for (int X = 0; X < W; ++X) c[X] += std::fabs(static_cast<float>(v[X]) - o) * w;
    }
  }

  float best = kNoCost;
  int bestRow = 0, bestCol = 0;
  if (voting > 0) {
    for (int Y = 0; Y < H; ++Y) {
      const float* c = cost.ptr<float>(Y);
      for (int X = 0; X < W; ++X)
        if (c[X] < best) {
          best = c[X];
          bestRow = Y;
          bestCol = X;
        }
    }
  }
  // This is the shift that takes the pattern centre onto the best candidate. The sum is done in 64
  // bits before the float conversion, so it cannot overflow an int.
  const float t0x = static_cast<float>(static_cast<std::int64_t>(searchOrigin.x) + bestCol -
                                       patternCentre.x);
  const float t0y = static_cast<float>(static_cast<std::int64_t>(searchOrigin.y) + bestRow -
                                       patternCentre.y);

  // With no voting cluster nothing was measured: no refinement either.
  if (translationOnly || voting == 0) {
    if (costOut != nullptr) *costOut = best;
    return shiftMatrix(t0x, t0y);
  }

  const ColorPatternObjective objective(pattern, patternCentre, originalVotes, voteMaps,
                                        searchOrigin);
  float pose[4] = {0.0f, 0.0f, t0x, t0y};
  float bestCost = objective(pose[0], pose[1], pose[2], pose[3]);
  const float steps[4] = {0.1f, 0.1f, 3.0f, 3.0f};
  float m = 1.0f;
  int failures = 0;
  int halvingsLeft = 10;
  SearchRandom& random = searchRandom();
  // Each draw perturbs all four pose values around the best pose by amounts scaled by m and by the
  // per-value step: 0.1 for scale and angle, 3 pixels for the shifts. Ten failed draws in a row
  // halve m. The search stops after ten halvings, so it evaluates at least 100 candidates.
  while (halvingsLeft > 0) {
    float candidate[4];
    for (int j = 0; j < 4; ++j) {
      const float r = static_cast<float>(nextRandom());
      candidate[j] = pose[j] + m * (2.0f * steps[j] * r * 4.656612873077392578125e-10f - steps[j]);
    }
    ++random.candidates;
    const float c = objective(candidate[0], candidate[1], candidate[2], candidate[3]);
    if (c < bestCost) {
      for (int j = 0; j < 4; ++j) pose[j] = candidate[j];
      bestCost = c;
      failures = 0;
    } else if (++failures == 10) {
      m *= 0.5f;
      failures = 0;
      --halvingsLeft;
    }
  }
  if (costOut != nullptr) *costOut = bestCost;
  const float s = 1.0f + pose[0];
  const float C = s * std::cos(pose[1]);
  const float S = s * std::sin(pose[1]);
  const float cx = static_cast<float>(patternCentre.x);
  const float cy = static_cast<float>(patternCentre.y);
  // The matrix maps a pattern point p to R(p - c) + c + t, with R the scaled rotation. This is the
  // transform the objective applies to box centres.
  cv::Mat result = (cv::Mat_<float>(2, 3) << C, -S, pose[2] + cx * (1.0f - C) + S * cy, S, C,
                    pose[3] + cy * (1.0f - C) - S * cx);
  return result;
}

}  // namespace facetrackerscommon
