/*
 * Finds at most one face without a detector of its own. Fixed fractional squares, from
 * "fake_rects" or three defaults, seed the fitter in context["objects"]. The keypoints and yaw the
 * fitter writes are turned back into rectangles by a weighted Gauss-Newton fit to a 21-point
 * template. Near-duplicates are then suppressed, and the fitter is rerun on the survivors. Over
 * rerun_count scoring passes, a copy is kept of the candidate with the highest visibility_score
 * above face_visibility_threshold that is also tall enough. Finally "objects" is replaced by that
 * face's normalised "bbox" and "confidence", or by an empty Context.
 */
#include "modules/detection/fake_detector_single_face_module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "data/image_blob.hpp"
#include "modules/context_restore.hpp"
#include "modules/unit_factory.hpp"
#include "utils/dual_numbers.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using nyx::data::context::v2::getRetypedContextValue;
using nyx::utils::Dual4;
using nyx::utils::multiplyDual4;

namespace {

const ScopedBlockMaker registration("nyx::modules::FakeDetectorSingleFaceModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new FakeDetectorSingleFaceModule(config));
});

constexpr int kTemplatePoints = 21;

struct TemplatePoint {
  float frontal[2], positive[2], negative[2], weight;
};

// Each point holds frontal, positive-yaw and negative-yaw template coordinates plus a fit weight.
// The frontal x values mirror around 47.5; for example, 25.4870 + 69.5130 = 95.
const std::array<TemplatePoint, kTemplatePoints>& faceTemplate() {
  static const float sixth = 1.f / 6.f, third = 1.f / 3.f;
  static const std::array<TemplatePoint, kTemplatePoints> table = {{
      {{25.4870f, 26.4462f}, {38.9005f, 26.0136f}, {35.1109f, 28.2147f}, sixth},
      {{32.0786f, 24.6940f}, {46.2166f, 24.3599f}, {35.3388f, 26.2330f}, sixth},
      {{39.9238f, 26.1005f}, {52.1322f, 26.1776f}, {37.3478f, 27.2907f}, sixth},
      {{55.0762f, 26.1005f}, {57.6522f, 27.2907f}, {42.8678f, 26.1776f}, sixth},
      {{62.9214f, 24.6940f}, {59.6612f, 26.2330f}, {48.7834f, 24.3599f}, sixth},
      {{69.5130f, 26.4462f}, {59.8891f, 28.2147f}, {56.0995f, 26.0136f}, sixth},
      {{28.6788f, 33.3306f}, {39.9470f, 32.8934f}, {38.2665f, 34.3722f}, sixth},
      {{34.1276f, 33.0277f}, {44.9199f, 33.2755f}, {38.3291f, 33.8703f}, sixth},
      {{39.2738f, 33.5270f}, {47.3897f, 33.6807f}, {41.0777f, 33.5556f}, sixth},
      {{55.7262f, 33.5270f}, {53.9223f, 33.5556f}, {47.6103f, 33.6807f}, sixth},
      {{60.8724f, 33.0277f}, {56.6709f, 33.8703f}, {50.0801f, 33.2755f}, sixth},
      {{66.3212f, 33.3306f}, {56.7335f, 34.3722f}, {55.0530f, 32.8934f}, sixth},
      {{17.5258f, 52.1484f}, {7.0238f, 49.7386f}, {41.5566f, 58.9654f}, 1.f},
      {{40.5599f, 49.8004f}, {49.4600f, 50.9623f}, {37.3347f, 52.6532f}, third},
      {{47.5000f, 49.1190f}, {60.9458f, 49.8359f}, {34.0542f, 49.8359f}, third},
      {{54.4401f, 49.8004f}, {57.6653f, 52.6532f}, {45.5400f, 50.9623f}, third},
      {{77.4742f, 52.1484f}, {53.4434f, 58.9654f}, {87.9761f, 49.7386f}, 1.f},
      {{37.2145f, 61.8715f}, {44.6773f, 63.3005f}, {44.1787f, 70.5494f}, third},
      {{47.5000f, 62.6069f}, {52.6913f, 63.3543f}, {42.3087f, 63.3543f}, third},
      {{57.7855f, 61.8715f}, {50.8213f, 70.5494f}, {50.3227f, 63.3005f}, third},
      {{47.5000f, 80.8645f}, {46.5121f, 81.3101f}, {48.4879f, 81.3101f}, 1.f},
  }};
  return table;
}

// A centre outside [0, W) x [0, H), or not a number.
bool centreOutside(const cv::RotatedRect& r, int width, int height) {
  const float x = r.center.x, y = r.center.y;
  // The comparison is negated, so a NaN coordinate counts as outside.
  return !(x >= 0 && y >= 0 && x < static_cast<float>(width) && y < static_cast<float>(height));
}

Dual4 constant(float v) {
  Dual4 d;
  d.v = v;
  return d;
}

// Value and derivative slots add separately (the sum rule); minus does the same with subtraction.
Dual4 plus(const Dual4& a, const Dual4& b) {
  Dual4 r;
  r.v = a.v + b.v;
  for (int k = 0; k < 4; ++k) r.d[k] = a.d[k] + b.d[k];
  return r;
}

Dual4 minus(const Dual4& a, const Dual4& b) {
  Dual4 r;
  r.v = a.v - b.v;
  for (int k = 0; k < 4; ++k) r.d[k] = a.d[k] - b.d[k];
  return r;
}

}  // namespace

namespace fake_detector {

cv::Point2f frontalTemplatePoint(int i) {
  // at() throws for an index outside 0 to 20.
  const TemplatePoint& p = faceTemplate().at(static_cast<std::size_t>(i));
  return {p.frontal[0], p.frontal[1]};
}

bool boundingRectOf(const cv::RotatedRect& r, cv::Rect& out) {
  cv::Point2f corners[4];
  r.points(corners);
  float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
  for (const cv::Point2f& c : corners) {
    // A corner with a coordinate of magnitude 1e9 or more, or with NaN, makes the call fail; out
    // is then left unchanged.
    if (!(std::abs(c.x) < 1e9f && std::abs(c.y) < 1e9f)) return false;
    minX = std::min(minX, c.x);
    maxX = std::max(maxX, c.x);
    minY = std::min(minY, c.y);
    maxY = std::max(maxY, c.y);
  }
  const int x = static_cast<int>(std::floor(minX)), y = static_cast<int>(std::floor(minY));
  // Rounds outwards and counts both edges. For example, x from 10.2 to 20.7 gives x 10 and width
  // 21 - 10 + 1 = 12.
  out = cv::Rect(x, y, static_cast<int>(std::ceil(maxX)) - x + 1, static_cast<int>(std::ceil(maxY)) - y + 1);
  return true;
}

// Fits a rotation, a scale and a translation that map the yaw-blended template onto the
// candidate's 21 keypoints. The start is the candidate's "rrect". The result replaces that
// rectangle only when the fit lowers the energy enough. The candidate must carry "rrect",
// "points_visibility", "keypoints"/"points" with 21 "proj" pairs, and "pose"/"yaw".
cv::RotatedRect fitRectangleToKeypoints(const Context& candidate, int width, int height) {
  const cv::RotatedRect r0 = candidate.at("rrect").get<cv::RotatedRect>();
  const Context& visibility = candidate.at("points_visibility");
  const Context& points = candidate.at("keypoints").at("points");
  const float yaw = candidate.at("pose").at("yaw").retype_as<float>();

  // Yaw is converted from degrees to radians, and its sine splits the blend. For example, yaw 30
  // gives sigma 0.5, so the shares are frontal 0.5, positive 0.5 and negative 0; yaw -30 moves the
  // 0.5 to negative.
  const float sigma = std::sin(static_cast<float>(static_cast<double>(yaw) / 57.2957795));
  const float frontalShare = 1.f - std::abs(sigma), positiveShare = std::max(sigma, 0.f),
              negativeShare = std::max(-sigma, 0.f);
  float a[kTemplatePoints], b[kTemplatePoints], ox[kTemplatePoints], oy[kTemplatePoints], w[kTemplatePoints];
  for (int i = 0; i < kTemplatePoints; ++i) {
    const TemplatePoint& t = faceTemplate()[static_cast<std::size_t>(i)];
    const float mx = t.frontal[0] * frontalShare + t.positive[0] * positiveShare + t.negative[0] * negativeShare;
    const float my = t.frontal[1] * frontalShare + t.positive[1] * positiveShare + t.negative[1] * negativeShare;
    // Subtracting 47.5 centres the template on its mirror axis, so the rotation turns it about
    // that point.
    a[i] = mx - 47.5f;
    b[i] = my - 47.5f;
    const Context& proj = points[i].at("proj");
    // "proj" is a fraction of the image size; multiplying by W or H gives pixels.
    ox[i] = static_cast<float>(width) * proj[0].retype_as<float>();
    oy[i] = static_cast<float>(height) * proj[1].retype_as<float>();
    // A point with visibility 0 has weight 0 and does not affect the fit.
    w[i] = visibility[i].retype_as<float>() * t.weight;
  }

  // The unknowns are theta in radians, the scale s and the centre (tx, ty). Scale starts at the
  // longer side of the rectangle.
  float theta = 0.f, s = std::max(r0.size.width, r0.size.height), tx = r0.center.x, ty = r0.center.y;
  float best[4] = {theta, s, tx, ty};
  float reference = 1e9f, first = 1e9f;
  int count = 0;
  for (;;) {
    if (s < 1.f) s = 1.f;
    // Derivative slots: 0 theta (through c and n below), 1 s, 2 tx, 3 ty.
    Dual4 ds = constant(s), dx = constant(tx), dy = constant(ty);
    ds.d[1] = dx.d[2] = dy.d[3] = 1.f;
    // k = s/70 scales centred template units to pixels.
    const Dual4 k = multiplyDual4(ds, constant(1.f / 70.f));
    Dual4 c = constant(std::cos(theta)), n = constant(std::sin(theta));
    c.d[0] = -std::sin(theta);
    n.d[0] = std::cos(theta);

    float A[4][4] = {}, g[4] = {};
    float E = 0.f;
    // Accumulates the weighted squared residual E, the normal matrix A = JᵀWJ and the gradient g =
    // JᵀWe. The Jacobian J comes from the derivative slots of the residuals ox - px and oy - py.
    for (int i = 0; i < kTemplatePoints; ++i) {
      const Dual4 ai = constant(a[i]), bi = constant(b[i]);
      const Dual4 px =
          plus(multiplyDual4(k, minus(multiplyDual4(c, ai), multiplyDual4(n, bi))), dx);
      const Dual4 py =
          plus(multiplyDual4(k, plus(multiplyDual4(n, ai), multiplyDual4(c, bi))), dy);
      const Dual4 ex = minus(constant(ox[i]), px), ey = minus(constant(oy[i]), py);
      E += w[i] * (ex.v * ex.v + ey.v * ey.v);
      for (int r = 0; r < 4; ++r) {
        for (int q = 0; q < 4; ++q) A[r][q] += w[i] * (ex.d[r] * ex.d[q] + ey.d[r] * ey.d[q]);
        g[r] += w[i] * (ex.d[r] * ex.v + ey.d[r] * ey.v);
      }
    }
    float d[4];
    // Jacobi scaling balances the very different magnitudes of angle and pixel terms. The 1e-6
    // keeps the reciprocal finite when every weight is zero.
    for (int j = 0; j < 4; ++j) d[j] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(A[j][j]) + 1e-6));
    cv::Mat_<float> M(4, 4), rhs(4, 1), x;
    for (int j = 0; j < 4; ++j) {
      for (int q = 0; q < 4; ++q) M(j, q) = A[j][q] * d[j] * d[q];
      rhs(j) = g[j] * d[j];
    }
    // SVD still gives a least-squares step when M is singular, for example when all points are
    // invisible.
    cv::solve(M, rhs, x, cv::DECOMP_SVD);

    // reference always holds the energy of the parameters saved in best. A worse E within the
    // first three evaluations is replaced by reference and the fit keeps stepping. Later, a worse
    // E ends the fit once it exceeds 95% of reference.
    if (count == 0) {
      first = E;
      best[0] = theta, best[1] = s, best[2] = tx, best[3] = ty;
    } else if (E < reference) {
      best[0] = theta, best[1] = s, best[2] = tx, best[3] = ty;
    } else if (E > 0.95f * reference && count > 2) {
      break;
    } else {
      E = reference;
    }
    // The Gauss-Newton step is taken from the current parameters even when they were not an
    // improvement.
    theta -= d[0] * x(0);
    s -= d[1] * x(1);
    tx -= d[2] * x(2);
    ty -= d[3] * x(3);
    ++count;
    reference = E;
    // At most ten energy evaluations are made.
    if (count == 10) break;
  }
  // The fit is accepted only if the best energy is at most 90% of the starting one. For example, a
  // first energy of 1000 and a best of 850 return the fit, while 950 returns r0. The rectangle is
  // 0.8 times as wide as it is tall, with its angle in degrees.
  if (0.9f * first >= reference)
    return cv::RotatedRect(cv::Point2f(best[2], best[3]), cv::Size2f(0.8f * best[1], best[1]),
                           static_cast<float>(best[0] * 180 / M_PI));
  return r0;
}

// Drops near-duplicate candidates in place, keeping the one with the higher "visibility_score".
// Survivors keep their order.
void suppressDuplicateCandidates(Context& objects) {
  if (objects.isEmpty()) return;
  const std::size_t n = objects.size();
  std::vector<double> sines(n), cosines(n);
  std::vector<cv::RotatedRect> rects(n);
  for (std::size_t i = 0; i < n; ++i) {
    rects[i] = objects[static_cast<std::int64_t>(i)].at("rrect").get<cv::RotatedRect>();
    // The angle is converted from degrees to radians. The sines and cosines are stored so that a
    // pair's dot product below is the cosine of their angle difference.
    const double angle = static_cast<double>(rects[i].angle) * 0.017453292519943295;
    sines[i] = std::sin(angle);
    cosines[i] = std::cos(angle);
  }
  std::vector<bool> marked(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    // Once i is marked, it is not compared again, so a dropped candidate cannot eliminate others.
    for (std::size_t j = i + 1; j < n && !marked[i]; ++j) {
      if (marked[j]) continue;
      const float hi = rects[i].size.height, hj = rects[j].size.height;
      const float m = std::max(hi, hj) * 0.4f;
      const float dx = rects[i].center.x - rects[j].center.x, dy = rects[i].center.y - rects[j].center.y;
      // Heights 100 and 80 give m = 40. Their difference of 20 is below 40, so with angles close
      // enough (cosine at least 0.8) and centres less than 40 px apart, the pair is a duplicate.
      const bool duplicate = std::abs(hi - hj) < m && sines[i] * sines[j] + cosines[i] * cosines[j] >= 0.8 &&
                             std::sqrt(dx * dx + dy * dy) < m;
      if (!duplicate) continue;
      const double vi = objects[static_cast<std::int64_t>(i)].at("visibility_score").get<double>();
      const double vj = objects[static_cast<std::int64_t>(j)].at("visibility_score").get<double>();
      // On equal scores the earlier candidate, i, is dropped.
      if (vj < vi)
        marked[j] = true;
      else
        marked[i] = true;
    }
  }
  std::vector<Context> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (!marked[i]) kept.push_back(std::move(objects[static_cast<std::int64_t>(i)]));
  objects = std::move(kept);
}

}  // namespace fake_detector

FakeDetectorSingleFaceModule::FakeDetectorSingleFaceModule(Context& config) {
  // This key is set in the same config the fitter is built from.
  config["extra_output"] = true;
  const std::int64_t version = getRetypedContextValue<std::int64_t>(config, "model_version", 1);
  // The default model_version of 1 fails here, so the config must say 3.
  NYX_ASSERT_ANON_D(version == 3, 0x5b0e7d22,
                    "the single-face detector fits with the FDA fitter (model_version 3), not model_version "
                        << version);
  fitter = std::make_unique<FitterModule>(config);
  faceVisibilityThreshold = getContextValue<double>(config, "face_visibility_threshold", 0.4);
  rerunCount = getContextValue<std::int64_t>(config, "rerun_count", 5);
  NYX_ASSERT_ANON_D(rerunCount >= 1, 0x5b0e7d21, "rerun_count must be at least 1, not " << rerunCount);
  // The entries are read only in process, with strict get<double> on the three "fake_rect_*" keys.
  if (config.contains("fake_rects")) {
    NYX_ASSERT_TD(config.at("fake_rects").isArray(), "config.at(\"fake_rects\").isArray()", 0xc53c94b7,
                  "fake_rects must be an array ");
    fakeRects = config.at("fake_rects");
  } else {
    // Each row is centre x, centre y and size, as fractions. The middle square spans 0.6 of the
    // longer side, and two smaller ones sit at x 0.35 and 0.65.
    const double defaults[3][3] = {{0.5, 0.5, 0.6}, {0.35, 0.5, 0.3}, {0.65, 0.5, 0.3}};
    for (const auto& d : defaults) {
      Context rect;
      rect["fake_rect_center_x"] = d[0];
      rect["fake_rect_center_y"] = d[1];
      rect["fake_rect_size"] = d[2];
      fakeRects.push_back(std::move(rect));
    }
  }
}

FakeDetectorSingleFaceModule::~FakeDetectorSingleFaceModule() = default;

void FakeDetectorSingleFaceModule::process(Context& context) {
  runRestoringOnFailure(context, [&] {
    const cv::Mat image = nyx::data::bsmToCvMat(context.at("image"), false);
    const int W = image.cols, H = image.rows;
    Context& objects = context["objects"];
    objects = Context();
    for (const Context& rect : fakeRects) {
      const float cx = static_cast<float>(W * rect.at("fake_rect_center_x").get<double>());
      const float cy = static_cast<float>(H * rect.at("fake_rect_center_y").get<double>());
      // For a 640×480 image, the first default gives cx 320, cy 240 and s 384. The box is then x
      // 128, width 385, and the seed square has centre (320.5, 240.5) and side 385.
      const float s = static_cast<float>(std::max(W, H) * rect.at("fake_rect_size").get<double>());
      cv::Rect box;
      if (!fake_detector::boundingRectOf(cv::RotatedRect(cv::Point2f(cx, cy), cv::Size2f(s, s), 0.f), box)) continue;
      const cv::RotatedRect candidate(
          cv::Point2f(static_cast<float>(box.x) + static_cast<float>(box.width) / 2.f,
                      static_cast<float>(box.y) + static_cast<float>(box.height) / 2.f),
          cv::Size2f(static_cast<float>(box.width), static_cast<float>(box.width)), 0.f);
      if (centreOutside(candidate, W, H)) continue;
      Context entry;
      entry["rrect"] = candidate;
      objects.push_back(std::move(entry));
    }

    // The fitter processes the whole context, starting from the seeds now in "objects". Its
    // candidates are read back from context["objects"].
    fitter->process(context);
    Context& fitted = context["objects"];
    if (!fitted.isEmpty()) {
      for (Context& candidate : fitted) {
        // Unlike the reruns below, this first refit keeps rectangles whose centre is off the
        // image.
        candidate["rrect"] = fake_detector::fitRectangleToKeypoints(candidate, W, H);
        candidate.erase("keypoints");
        candidate.erase("points_visibility");
      }
    }
    fake_detector::suppressDuplicateCandidates(context["objects"]);

    Context best;
    bool found = false;
    // A candidate must strictly exceed both face_visibility_threshold and the best score so far.
    float bestScore = static_cast<float>(faceVisibilityThreshold);
    for (std::int64_t pass = 1;; ++pass) {
      Context& candidates = context["objects"];
      if (!candidates.isEmpty()) {
        for (const Context& candidate : candidates) {
          const float v = static_cast<float>(candidate.at("visibility_score").get<double>());
          const cv::RotatedRect& r = candidate.at("rrect").get<cv::RotatedRect>();
          cv::Rect box;
          // minFaceHeight is tested against the outward-rounded bounding box of the rectangle.
          if (bestScore < v && fake_detector::boundingRectOf(r, box) && box.height >= minFaceHeight) {
            // best is a copy, so later refits that rewrite "objects" do not change it.
            best = candidate;
            bestScore = v;
            found = true;
          }
        }
      }
      // There are rerunCount scoring passes and rerunCount fitter runs in total. With 5, the
      // fitter runs once before the loop and after passes 1 to 4.
      if (pass == rerunCount) break;
      fitter->process(context);
      Context& refitted = context["objects"];
      // An empty refit leaves nothing to score in the next pass, but the passes still run to
      // rerunCount.
      if (refitted.isEmpty()) continue;
      std::vector<Context> kept;
      for (Context& candidate : refitted) {
        const cv::RotatedRect r = fake_detector::fitRectangleToKeypoints(candidate, W, H);
        if (centreOutside(r, W, H)) continue;
        candidate["rrect"] = r;
        candidate.erase("keypoints");
        candidate.erase("points_visibility");
        kept.push_back(std::move(candidate));
      }
      refitted = std::move(kept);
      fake_detector::suppressDuplicateCandidates(refitted);
    }

    // This runs before the found check, so a call without a face ends with "objects" as an empty
    // Context.
    context["objects"] = Context();
    if (!found) return;
    cv::Point2f corners[4];
    best.at("rrect").get<cv::RotatedRect>().points(corners);
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
    for (const cv::Point2f& c : corners) {
      minX = std::min(minX, c.x);
      minY = std::min(minY, c.y);
      maxX = std::max(maxX, c.x);
      maxY = std::max(maxY, c.y);
    }
    // Rounds like boundingRectOf. The normalised bbox is not clamped, so values may fall outside
    // [0, 1].
    const int x = static_cast<int>(std::floor(minX)), y = static_cast<int>(std::floor(minY));
    const int w = static_cast<int>(std::ceil(maxX)) - x + 1, h = static_cast<int>(std::ceil(maxY)) - y + 1;
    Context face;
    Context& bbox = face["bbox"];
    bbox.push_back(static_cast<double>(x) / W);
    bbox.push_back(static_cast<double>(y) / H);
    bbox.push_back(static_cast<double>(x + w) / W);
    bbox.push_back(static_cast<double>(y + h) / H);
    // Only the box and the confidence: the fitter's keys, the rectangle and
    // the name the fitter gives a new face are not part of the result.
    face["confidence"] = best.at("visibility_score").get<double>();
    Context result;
    result.push_back(std::move(face));
    context["objects"] = std::move(result);
  });
}

}  // namespace modules
}  // namespace nyx
