/*
 * Builds a piecewise linear ROC curve from rows of (distance threshold, FAR, TAR, 1 - score).
 * fromNode and fromValues fill the rows, and prepare checks that the thresholds lie on an even
 * grid. prepare then may rewrite the score column from the settings given by setScoreSettings, and
 * stores each segment's slopes and inverse slopes. lookup maps a distance straight to its segment
 * through inv_step. The inverse lookups walk the segments for the one whose key column brackets
 * the requested value. The pointBy queries wrap these, turning TAR into FRR and the complement
 * into a score, each clamped to [0, 1].
 */
#include "recognition/roc_curve.hpp"

#include <cmath>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace util {

namespace {

// NaN fails both tests and maps to 0.
float clamp01(float x) {
  if (x > 0 && x < 1) return x;
  return x >= 1 ? 1.f : 0.f;
}

// Walks the segments for the first one whose key column holds v.
template <class Key, class Slope, class A, class SlopeA, class B, class SlopeB>
cv::Vec3f inverseLookup(const std::vector<ROCCurve::Row>& roc, float v, Key key, Slope slopeInv, A a, SlopeA slopeA,
                        B b, SlopeB slopeB) {
  // Fewer than two rows fall through to the throw. Values at or beyond the key column's first or
  // last row return that end row.
  if (roc.size() >= 2) {
    const ROCCurve::Row& first = roc.front();
    const ROCCurve::Row& last = roc.back();
    if (v <= first.*key) return {first.threshold, first.*a, first.*b};
    if (v >= last.*key) return {last.threshold, last.*a, last.*b};
    for (std::size_t i = 0; i + 1 < roc.size(); ++i) {
      const ROCCurve::Row& r = roc[i];
      if (r.*key <= v && v <= roc[i + 1].*key) {
        // dt is the threshold offset inside the segment. With thresholds 0.5 and 1.0, far 0.01 and
        // 0.03, the slope is 0.04 and its inverse 25, so v = 0.02 gives dt = 0.25 and threshold
        // 0.75.
        const float dt = (v - r.*key) * r.*slopeInv;
        return {r.threshold + dt, std::fmaf(r.*slopeA, dt, r.*a), std::fmaf(r.*slopeB, dt, r.*b)};
      }
    }
  }
  // This is reached when there are fewer than two rows or no segment brackets v.
  throw NYX_ERROR("", 0xbda29e1d);
}

}  // namespace

ROCCurve::ROCCurve() = default;

void ROCCurve::setScoreSettings(bool useCustomScoreFormula, bool fitScore, const std::string& formula) {
  use_custom_score_formula = useCustomScoreFormula;
  // A custom formula takes precedence, and fit_score is then turned off.
  fit_score = useCustomScoreFormula ? false : fitScore;
  custom_score_function = formula;
}

void ROCCurve::fromNode(const cv::FileNode& node) {
  // An empty node counts as size 0 and fails the first assertion.
  const std::size_t n = node.empty() ? 0 : node.size();
  NYX_ASSERT_T(n > 0, "node.size() > 0", 0x3e4d4fe3);
  NYX_ASSERT_T(n % 4 == 0, "node.size() % 4 == 0", 0xbf684f22);
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    const cv::FileNode item = node[static_cast<int>(i)];
    // Items that are not numbers become 0 instead of failing.
    values[i] = item.isReal() || item.isInt() ? static_cast<float>(item) : 0.f;
  }
  fromValues(values);
}

void ROCCurve::fromValues(const std::vector<float>& values) {
  const std::size_t n = values.size();
  // The same checks are repeated for callers that come here without passing through fromNode.
  NYX_ASSERT_T(n > 0, "node.size() > 0", 0x3e4d4fe3);
  NYX_ASSERT_T(n % 4 == 0, "node.size() % 4 == 0", 0xbf684f22);
  roc.assign(n / 4, Row{});
  for (std::size_t j = 0; j < roc.size(); ++j) {
    roc[j].threshold = values[4 * j];
    roc[j].far = values[4 * j + 1];
    roc[j].tar = values[4 * j + 2];
    roc[j].score_complement = values[4 * j + 3];
  }
  first_threshold = roc.front().threshold;
  last_threshold = roc.back().threshold;
  // The thresholds are assumed evenly spaced, and prepare verifies this. Thresholds 0.2 to 1.0
  // over 5 rows give step 0.2 and inv_step 5.
  step = (last_threshold - first_threshold) / static_cast<float>(roc.size() - 1);
  inv_step = 1.f / step;
  prepare();
}

// With neither setting on, the score column from the file is kept as is.
void ROCCurve::fillScoreColumn() {
  if (use_custom_score_formula) {
    NYX_ASSERT(custom_score_function.length() > 1, 0xf40c8364);
    // FunctionParser::Parse returns a negative value on success. The variable order far, tar,
    // distance matches vars below, with the row threshold passed as the distance.
    NYX_ASSERT_T(fparser.Parse(custom_score_function, "far,tar,distance") < 0,
                 "fparser.Parse(custom_score_function, \"far,tar,distance\") < 0", 0x051d9475);
    for (Row& r : roc) {
      const double vars[3] = {r.far, r.tar, r.threshold};
      const double v = fparser.Eval(vars);
      // A formula value that is not a number gives score 0, never a perfect one.
      if (std::isnan(v))
        r.score_complement = 1.f;
      else if (v >= 1)
        r.score_complement = 0.f;
      else if (v > 0)
        r.score_complement = static_cast<float>(1.0 - v);
      else
        r.score_complement = 1.f;
    }
  } else if (fit_score) {
    for (Row& r : roc) {
      if (r.far == 0.f) {
        r.score_complement = 0.f;
      } else if (r.far == 1.f) {
        r.score_complement = 1.f;
      } else {
        // The complement works out to (L + 8) / 8, so the score is -log10(far) / 8. far = 1e-4
        // gives complement 0.5, far = 0.1 gives 0.875, and far = 1e-8 gives 0. The 1e-9 floor can
        // push it to -0.125, which the pointBy queries clamp.
        const double L = std::log10(std::max(static_cast<double>(r.far), 1e-9));
        r.score_complement = static_cast<float>(1.0 - (1.0 - (L + 8) * 0.125));
      }
    }
  }
}

void ROCCurve::prepare() {
  for (std::size_t j = 0; j < roc.size(); ++j) {
    // Each threshold must sit on first_threshold + j * step, within 1e-5 absolute below magnitude
    // 1 and 1e-5 relative above it. lookup's direct indexing relies on this.
    const float predicted = std::fmaf(static_cast<float>(j), step, first_threshold);
    const double difference = static_cast<double>(std::fabs(roc[j].threshold - predicted));
    const double t = std::fabs(static_cast<double>(roc[j].threshold));
    const double tolerance = t < 1 ? 1e-5 : t * 1e-5;
    NYX_ASSERT_ANON_D(difference < tolerance, 0x5100ffa9, "check if conf/lumivex directory is updated");
  }
  fillScoreColumn();
  for (std::size_t i = 0; i + 1 < roc.size(); ++i) {
    // Strictly rising thresholds also keep dt positive in the slope divisions.
    NYX_ASSERT(roc[i + 1].threshold > roc[i].threshold, 0x7b08304a);
    Row& r = roc[i];
    const Row& next = roc[i + 1];
    const float dt = next.threshold - r.threshold;
    r.far_slope = (next.far - r.far) / dt;
    r.tar_slope = (next.tar - r.tar) / dt;
    r.score_complement_slope = (next.score_complement - r.score_complement) / dt;
    r.far_slope_inv = 1.f / r.far_slope;
    r.tar_slope_inv = 1.f / r.tar_slope;
    r.score_complement_slope_inv = 1.f / r.score_complement_slope;
  }
  Row& last = roc.back();
  // The last row's slopes are zeroed. No interpolation ever starts from it, because both lookups
  // return end rows at or beyond last_threshold.
  last.far_slope = last.tar_slope = last.score_complement_slope = 0.f;
  last.far_slope_inv = last.tar_slope_inv = last.score_complement_slope_inv = 0.f;
}

cv::Vec3f ROCCurve::lookup(float x) const {
  if (x <= first_threshold) return {roc.front().far, roc.front().tar, roc.front().score_complement};
  if (x >= last_threshold) return {roc.back().far, roc.back().tar, roc.back().score_complement};
  // A distance that is not a number lands on row 0 (and gives NaN values). A
  // distance a few ulps below the last threshold can round to the last row:
  // it belongs to the last segment.
  const float position = (x - first_threshold) * inv_step;
  // As an example, first_threshold 0.2 and inv_step 5 with x = 0.53 give position 1.65, so segment
  // 1 and d = 0.13.
  int i = std::isnan(position) ? 0 : static_cast<int>(position);
  if (i >= 1 && i + 1 >= static_cast<int>(roc.size())) i = static_cast<int>(roc.size()) - 2;
  NYX_ASSERT(i >= 0, 0x66694a8b);
  NYX_ASSERT(i + 1 < (int) roc.size(), 0x91631227);
  const Row& r = roc[static_cast<std::size_t>(i)];
  const float d = x - r.threshold;
  return {std::fmaf(r.far_slope, d, r.far), std::fmaf(r.tar_slope, d, r.tar),
          std::fmaf(r.score_complement_slope, d, r.score_complement)};
}

cv::Vec3f ROCCurve::lookupByFar(float v) const {
  return inverseLookup(roc, v, &Row::far, &Row::far_slope_inv, &Row::score_complement, &Row::score_complement_slope,
                       &Row::tar, &Row::tar_slope);
}

cv::Vec3f ROCCurve::lookupByTar(float v) const {
  return inverseLookup(roc, v, &Row::tar, &Row::tar_slope_inv, &Row::score_complement, &Row::score_complement_slope,
                       &Row::far, &Row::far_slope);
}

cv::Vec3f ROCCurve::lookupByScoreComplement(float v) const {
  return inverseLookup(roc, v, &Row::score_complement, &Row::score_complement_slope_inv, &Row::tar, &Row::tar_slope,
                       &Row::far, &Row::far_slope);
}

ROCCurvePoint ROCCurve::pointByDistance(double distance) const {
  // The FRR is 1 - TAR and the score is 1 - complement, each clamped to [0, 1].
  const cv::Vec3f v = lookup(static_cast<float>(distance));
  ROCCurvePoint p;
  p.distance = distance;
  p.far = clamp01(v[0]);
  p.frr = clamp01(1.f - v[1]);
  p.score = clamp01(1.f - v[2]);
  return p;
}

ROCCurvePoint ROCCurve::pointByFar(double desired_far) const {
  NYX_ASSERT(desired_far >= 0, 0x1eec854f);
  NYX_ASSERT(desired_far <= 1.0, 0xb1fe42d2);
  const cv::Vec3f v = lookupByFar(static_cast<float>(desired_far));
  ROCCurvePoint p;
  // lookupByFar returns (threshold, score_complement, tar), so v[1] is the complement and v[2] the
  // TAR, unlike lookup's order.
  p.distance = v[0];
  // The requested FAR is reported as given, even when it lies outside the curve and the distance
  // is the end row's threshold.
  p.far = desired_far;
  p.frr = clamp01(1.f - v[2]);
  p.score = clamp01(1.f - v[1]);
  return p;
}

ROCCurvePoint ROCCurve::pointByFrr(double desired_frr) const {
  NYX_ASSERT(desired_frr >= 0, 0x9cbc883e);
  NYX_ASSERT(desired_frr <= 1.0, 0xa2da4e5c);
  // The FRR becomes the TAR to search. The result has (threshold, score_complement, far) order.
  const cv::Vec3f v = lookupByTar(static_cast<float>(1.0 - desired_frr));
  ROCCurvePoint p;
  p.distance = v[0];
  p.far = clamp01(v[2]);
  p.frr = desired_frr;
  p.score = clamp01(1.f - v[1]);
  return p;
}

ROCCurvePoint ROCCurve::pointByScore(double score_threshold) const {
  NYX_ASSERT(score_threshold >= 0, 0xa5df8880);
  NYX_ASSERT(score_threshold <= 1.0, 0x07c74ee2);
  // The score becomes the complement to search. v[1] is then the TAR and v[2] the FAR.
  const cv::Vec3f v = lookupByScoreComplement(static_cast<float>(1.0 - score_threshold));
  ROCCurvePoint p;
  p.distance = v[0];
  p.far = clamp01(v[2]);
  p.frr = clamp01(1.f - v[1]);
  p.score = score_threshold;
  return p;
}

}  // namespace util
}  // namespace lumivex
}  // namespace zorb
