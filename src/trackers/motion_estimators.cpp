/*
 * Gathers similarity estimators beside the M-estimator, plus head-geometry helpers.
 * computeRigidTransform matches centroids and takes clamped central scale and angle values from
 * per-pair ratios and angles via getMainValue. calculateTransformation first finds the dominant
 * translation with findMainMove, which seeds candidates by farthest-point choice and scores them
 * with selectGoodPoints and meanGoodError, then keeps the pairs that follow it and fits them with
 * computeRigidTransform. calculateAffineTransformation_RANSAC builds a similarity from each random
 * pair drawn by drawRandomSamples, scores it by an order statistic of its errors and averages the
 * models that selectGoodPoints accepts.
 */
#include "trackers/motion_estimators.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>

#include "trackers/head_geometry.hpp"
#include "trackers/m_estimator.hpp"
#include "trackers/utility.hpp"

namespace facetrackerscommon {

namespace {
inline double lengthOf(cv::Point2f p) {
  return std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y);
}
}  // namespace

float pointDistance(cv::Point2f a, cv::Point2f b) { return static_cast<float>(lengthOf(a - b)); }

float vectorCosine(cv::Point2f a, cv::Point2f b) {
  const float la = static_cast<float>(lengthOf(a)), lb = static_cast<float>(lengthOf(b));
  // A zero-length vector yields cosine 0 instead of a division by zero.
  if (la == 0.f || lb == 0.f) return 0.f;
  return (a.x * b.x + a.y * b.y) / (la * lb);
}

cv::Point2f toLocalFrame(cv::Point2f point, cv::Point2f axis1, cv::Point2f axis2, cv::Point2f origin) {
  const cv::Point2f d = point - origin;
  // These are true coordinates only when the axes are orthonormal, as headAxes gives for a
  // rectangular head.
  return cv::Point2f(d.dot(axis1), d.dot(axis2));
}

cv::Mat computeRigidTransform(const std::vector<cv::Point2f>& first, const std::vector<cv::Point2f>& second,
                              float maxScale, float maxAngle) {
  const std::size_t n = first.size();
  if (second.size() != n) throw std::runtime_error("computeRigidTransform error: n != second.size()");
  cv::Point2f s1(0.f, 0.f), s2(0.f, 0.f);
  for (std::size_t i = 0; i < n; ++i) {
    s1 += first[i];
    s2 += second[i];
  }
  const float inv = 1.f / static_cast<float>(n);
  const cv::Point2f c1 = s1 * inv, c2 = s2 * inv;
  // Result is T * R: R scales and rotates about c1 and keeps it fixed, then T shifts by c2 - c1,
  // so c1 maps onto c2.
  cv::Mat T = cv::Mat::eye(3, 3, CV_32F);
  T.at<float>(0, 2) = c2.x - c1.x;
  T.at<float>(1, 2) = c2.y - c1.y;
  std::vector<float> scales(n), angles(n);
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2f d1 = first[i] - c1, d2 = second[i] - c2;
    const double l1 = lengthOf(d1), l2 = lengthOf(d2);
    scales[i] = static_cast<float>(l2 / l1);
    const cv::Point2f u1 = d1 / static_cast<float>(l1), u2 = d2 / static_cast<float>(l2);
    // Signed angle from d1 to d2, taken from their cross and dot products.
    angles[i] = std::atan2(u1.x * u2.y - u1.y * u2.x, u1.x * u2.x + u1.y * u2.y);
  }
  const float mainAngle = getMainValue(angles, 0.75f);
  const float mainScale = getMainValue(scales, 0.75f);
  // A NaN central value is replaced by the limit itself, not by zero rotation or unit scale;
  // otherwise scale is clamped to [1/maxScale, maxScale], e.g. [0.909, 1.1].
  const float rotation = std::isnan(mainAngle) ? maxAngle : std::max(-maxAngle, std::min(maxAngle, mainAngle));
  const float scale =
      std::isnan(mainScale) ? maxScale : std::max(1.f / maxScale, std::min(maxScale, mainScale));
  cv::Mat r;
  // For angle α getRotationMatrix2D builds (cos α, sin α; -sin α, cos α), so passing -rotation in
  // degrees turns vectors in the same sense as the atan2 angles above.
  cv::getRotationMatrix2D(c1, -rotation * 180.0 / CV_PI, scale).convertTo(r, CV_32F);
  const cv::Mat R = affineToHomogeneous(r);
  cv::Mat result = T * R;
  return result;
}

float meanGoodError(const std::vector<float>& errors, const std::vector<bool>& goodPoints) {
  float sum = 0.f;
  int count = 0;
  for (std::size_t i = 0; i < goodPoints.size() && i < errors.size(); ++i)
    if (goodPoints[i]) {
      sum += errors[i];
      ++count;
    }
  // 1e9 makes a candidate with no good points lose to any real score.
  return count == 0 ? 1e9f : sum / static_cast<float>(count);
}

cv::Point2f findMainMove(const std::vector<cv::Point2f>& moves, unsigned minCount, std::vector<bool>& goodPoints) {
  const std::size_t n = moves.size();
  // Seeds number at most 20 and at most two thirds of n, e.g. n = 3 gives K = 2 and n = 1 gives K
  // = 0, leaving only the zero move.
  const std::size_t K = std::min<std::size_t>(20, (2 * n) / 3);
  // The zero move is always a candidate.
  std::vector<cv::Point2f> means = {cv::Point2f(0.f, 0.f)};
  std::vector<float> dist(n, 1e9f);
  for (std::size_t r = 1; K >= 1 && r <= K; ++r) {
    // dist[j] is the distance from move j to its nearest seed so far; the farthest move becomes
    // the next seed.
    for (std::size_t j = 0; j < n; ++j) dist[j] = std::min(dist[j], pointDistance(moves[j], means.back()));
    if (r == K) break;
    std::size_t best = 0;
    for (std::size_t j = 1; j < n; ++j)
      if (dist[j] > dist[best]) best = j;
    // Stops early once every move lies within 0.1 of some seed.
    if (dist[best] < 0.1f) break;
    means.push_back(moves[best]);
  }
  float best = 1e9f;
  cv::Point2f result(0.f, 0.f);
  std::vector<bool> bestFlags;
  std::vector<float> errors(n);
  for (const cv::Point2f& g : means) {
    if (n == 0) break;
    for (std::size_t j = 0; j < n; ++j) errors[j] = pointDistance(g, moves[j]);
    std::vector<bool> flags;
    selectGoodPoints(errors, flags);
    const std::size_t support = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
    // Integer halving, e.g. minCount 5 needs support of at least 2.
    if (support >= minCount / 2) {
      const float score = meanGoodError(errors, flags);
      if (score < best) {
        best = score;
        result = g;
        bestFlags = flags;
      }
    }
  }
  // When no candidate has enough support, goodPoints comes back empty and the zero move is
  // returned.
  goodPoints = bestFlags;
  return result;
}

cv::Mat calculateTransformation(const std::vector<cv::Point2f>& first, std::vector<cv::Point2f>& second,
                                unsigned minCount, std::vector<bool>& goodPoints,
                                std::vector<cv::Point2f>& movedPoints) {
  if (second.size() != first.size()) throw std::runtime_error("calculateTransformation error: n != second.size()");
  std::vector<cv::Point2f> moves(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) moves[i] = second[i] - first[i];
  // Only the flags are used; the returned move itself is discarded.
  findMainMove(moves, minCount, goodPoints);
  // Empty flags (no move had enough support) keep no pair.
  std::vector<cv::Point2f> keptFirst, keptSecond;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (i < goodPoints.size() && goodPoints[i]) {
      keptFirst.push_back(first[i]);
      keptSecond.push_back(second[i]);
    }
  movedPoints = keptFirst;
  // The caller's second list is replaced by the kept pairs only.
  second = keptSecond;
  // Scale is limited to 1.1 and rotation to 0.1 rad.
  const cv::Mat M = computeRigidTransform(movedPoints, second, 1.1f, 0.1f);
  movedPoints = transformPoints(movedPoints, M);
  return M;
}

void drawRandomSamples(std::size_t sampleSize, std::size_t sampleCount, std::vector<Correspondence>& correspondences,
                       std::vector<Correspondence>& samples) {
  samples.clear();
  samples.reserve(sampleSize * sampleCount);
  // With zero sampleSize or fewer correspondences than sampleSize, samples stays empty.
  if (sampleSize == 0 || correspondences.size() < sampleSize) return;
  std::random_device device;
  std::mt19937 generator(device());
  std::size_t drawn = 0;
  while (drawn < sampleCount) {
    // Each shuffle of the caller's vector yields size / sampleSize disjoint groups, e.g. 5
    // correspondences with sampleSize 2 give 2 groups per shuffle, so 15 groups take 8 shuffles.
    std::shuffle(correspondences.begin(), correspondences.end(), generator);
    for (std::size_t start = 0; start + sampleSize <= correspondences.size() && drawn < sampleCount;
         start += sampleSize, ++drawn)
      samples.insert(samples.end(), correspondences.begin() + static_cast<std::ptrdiff_t>(start),
                     correspondences.begin() + static_cast<std::ptrdiff_t>(start + sampleSize));
  }
}

namespace {
cv::Point2f mapBy(const cv::Matx33f& m, cv::Point2f p) {
  return cv::Point2f(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2));
}
}  // namespace

cv::Matx33f calculateAffineTransformation_RANSAC(const std::vector<cv::Point2f>& first,
                                                 const std::vector<cv::Point2f>& secondPoints,
                                                 std::vector<bool>* goodPoints,
                                                 std::vector<cv::Point2f>* movedPoints) {
  const std::size_t n = first.size();
  if (secondPoints.size() != n || n < 2)
    throw std::runtime_error("calculateAffineTransformation_RANSAC error: secondPoints.size() != n || n < 2");
  std::vector<Correspondence> correspondences(n);
  for (std::size_t i = 0; i < n; ++i) correspondences[i] = {first[i], secondPoints[i]};
  std::vector<Correspondence> samples;
  drawRandomSamples(2, 3 * n, correspondences, samples);
  // Score rank is max(0.3 n, min(n - 1, 5)), e.g. n = 3 gives 2, n = 10 gives 5, n = 30 gives 9.
  const std::size_t idx = std::max(static_cast<std::size_t>(0.3f * static_cast<float>(n)),
                                   std::min<std::size_t>(n - 1, 5));
  std::vector<cv::Matx33f> models;
  std::vector<float> scores;
  std::vector<float> errors(n);
  for (std::size_t s = 0; s + 1 < samples.size(); s += 2) {
    const cv::Point2f p0 = samples[s].first, q0 = samples[s].second;
    const cv::Point2f p1 = samples[s + 1].first, q1 = samples[s + 1].second;
    const cv::Point2f d1 = p1 - p0, d2 = q1 - q0;
    const float l1 = static_cast<float>(lengthOf(d1)), l2 = static_cast<float>(lengthOf(d2));
    // Scale ratio and the cosine and sine of the turn from d1 to d2 give the model (a, b; -b, a)
    // with b = -k sin.
    const float k = l2 / l1;
    const float cosv = (d1.x * d2.x + d1.y * d2.y) / (l1 * l2);
    const float sinv = (d1.x * d2.y - d1.y * d2.x) / (l1 * l2);
    const float a = k * cosv, b = -k * sinv;
    // The translation makes p0 map exactly onto q0.
    const float tx = q0.x - (a * p0.x + b * p0.y);
    const float ty = q0.y - (-b * p0.x + a * p0.y);
    const cv::Matx33f model(a, b, tx, -b, a, ty, 0.f, 0.f, 1.f);
    for (std::size_t i = 0; i < n; ++i) errors[i] = pointDistance(mapBy(model, first[i]), secondPoints[i]);
    std::vector<float> order = errors;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(idx), order.end(),
                     [](float x, float y) { return x < y || (!std::isnan(x) && std::isnan(y)); });
    models.push_back(model);
    scores.push_back(order[idx]);
  }
  std::vector<bool> goodModels;
  // Models whose scores pass the median-based cutoff are averaged element by element.
  selectGoodPoints(scores, goodModels);
  cv::Matx33f sum = cv::Matx33f::zeros();
  int count = 0;
  for (std::size_t m = 0; m < models.size(); ++m)
    if (goodModels[m]) {
      sum += models[m];
      ++count;
    }
  const cv::Matx33f result = sum * (1.f / static_cast<float>(count));
  // The moved points and flags are written only when both outputs are given.
  if (goodPoints && movedPoints) {
    movedPoints->resize(n);
    std::vector<float> finalErrors(n);
    for (std::size_t i = 0; i < n; ++i) {
      (*movedPoints)[i] = mapBy(result, first[i]);
      finalErrors[i] = pointDistance((*movedPoints)[i], secondPoints[i]);
    }
    selectGoodPoints(finalErrors, *goodPoints);
  }
  return result;
}

float headCornerShift(const cv::Mat& first, const cv::Mat& second) {
  const cv::RotatedRect a = headRotatedRect(first), b = headRotatedRect(second);
  cv::Point2f pa[4], pb[4];
  a.points(pa);
  b.points(pb);
  float largest = 0.f;
  for (int i = 0; i < 4; ++i) largest = std::max(largest, pointDistance(pa[i], pb[i]));
  // Largest displacement between corresponding corners divided by the mean of the four side
  // lengths, e.g. sides of 100 and a shift of 10 give 0.1.
  return largest * 4.f / (a.size.width + a.size.height + b.size.width + b.size.height);
}

std::vector<bool> insideHeadSquare(const std::vector<cv::Point2f>& points) {
  std::vector<bool> flags(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    flags[i] = points[i].x >= 0.f && points[i].x <= 1.f && points[i].y >= 0.f && points[i].y <= 1.f;
  return flags;
}

std::vector<bool> imageInsideHeadSquare(const cv::Mat& head, const std::vector<cv::Point2f>& points) {
  return insideHeadSquare(imageToHead(head, points));
}

void headAxes(const cv::Mat& head, cv::Point2f& uAxis, cv::Point2f& vAxis, cv::Point2f& centre, float& uLength,
              float& vLength) {
  // u runs from corner 0 to corner 3 and v from corner 0 to corner 1, both normalised, with their
  // lengths returned separately.
  const std::vector<cv::Point2f> c = headCorners(head);
  centre = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
  uLength = pointDistance(c[3], c[0]);
  uAxis = (c[3] - c[0]) / uLength;
  vLength = pointDistance(c[1], c[0]);
  vAxis = (c[1] - c[0]) / vLength;
}

}  // namespace facetrackerscommon
