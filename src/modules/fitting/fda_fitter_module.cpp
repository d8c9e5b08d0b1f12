/*
 * Prepares and decodes one FDA fitter request. prepareInput warps the face window into a square
 * crop of the network side, makes the input blob, and stores in `prepared` the crop-to-image
 * matrix and the window angle's cosine and sine. decode later reads these back and finds the
 * request's values. objectFromPredict maps 21 landmarks to image fractions and turns two predicted
 * direction vectors into yaw, pitch and roll through directions2angles. It then writes points,
 * pose and visibility onto the face.
 */
#include "modules/fitting/fda_fitter_module.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "modules/fitting/keypoint_tables.hpp"
#include "utils/dual_numbers.hpp"

namespace nyx {
namespace modules {
namespace fda_fitting {

using nyx::data::context::v2::Context;
using nyx::inference::ScopedTimer;
using nyx::utils::Dual3;
using nyx::utils::multiplyDual3;

namespace {

constexpr int kLandmarks = 21;
// 180 / pi, for converting radians to degrees.
constexpr float kDegrees = 57.29578f;

float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

cv::Point3f unit(float x, float y, float z) {
  const float length = static_cast<float>(
      std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y + static_cast<double>(z) * z));
  const float inverse = 1.f / length;
  return {x * inverse, y * inverse, z * inverse};
}

// Variables in derivative order: yaw, pitch, roll.
Dual3 sinOf(float angle, int variable) {
  Dual3 d;
  d.v = std::sin(angle);
  d.d[variable] = std::cos(angle);
  return d;
}

Dual3 cosOf(float angle, int variable) {
  Dual3 d;
  d.v = std::cos(angle);
  d.d[variable] = -std::sin(angle);
  return d;
}

Dual3 scaled(float k, const Dual3& a) {
  Dual3 r;
  r.v = k * a.v;
  for (int i = 0; i < 3; ++i) r.d[i] = k * a.d[i];
  return r;
}

Dual3 plus(const Dual3& a, const Dual3& b) {
  Dual3 r;
  r.v = a.v + b.v;
  for (int i = 0; i < 3; ++i) r.d[i] = a.d[i] + b.d[i];
  return r;
}

Dual3 negated(const Dual3& a) { return scaled(-1.f, a); }

struct Evaluation {
  Dual3 score;
  cv::Point3f top, front;
};

// The score is u·top + g·front, with top and front the rotation-derived directions for (r, y, p).
// The score peaks when they line up with u and g. The dual parts carry its gradient with respect
// to yaw, pitch and roll.
Evaluation evaluate(const cv::Point3f& u, const cv::Point3f& g, float r, float y, float p) {
  const Dual3 sy = sinOf(y, 0), cy = cosOf(y, 0);
  const Dual3 sp = sinOf(p, 1), cp = cosOf(p, 1);
  const Dual3 sr = sinOf(r, 2), cr = cosOf(r, 2);
  const Dual3 a0 = multiplyDual3(cp, sr);
  const Dual3 a1 = sp;
  const Dual3 a2 = multiplyDual3(cp, cr);
  const Dual3 cysp = multiplyDual3(cy, sp);
  const Dual3 b0 = plus(multiplyDual3(sy, cr), multiplyDual3(cysp, sr));
  const Dual3 b1 = negated(multiplyDual3(cy, cp));
  const Dual3 b2 = plus(multiplyDual3(cysp, cr), negated(multiplyDual3(sy, sr)));
  Dual3 f = scaled(u.x, a0);
  f = plus(f, scaled(u.y, a1));
  f = plus(f, scaled(u.z, a2));
  f = plus(f, scaled(g.x, b0));
  f = plus(f, scaled(g.y, b1));
  f = plus(f, scaled(g.z, b2));
  return {f, {a0.v, a1.v, a2.v}, {b0.v, b1.v, b2.v}};
}

}  // namespace

HeadAngles directions2angles(const cv::Point3f& u, const cv::Point3f& g) {
  // Roll starts from u's angle in the x-z plane; yaw and pitch start at 0.
  float r = std::atan2(u.x, u.z), y = 0.f, p = 0.f;
  float best = -1e9f;
  HeadAngles result;
  for (int j = 0; j < 100; ++j) {
    const Evaluation e = evaluate(u, g, r, y, p);
    result.top = e.top;
    result.front = e.front;
    // Gradient ascent with step 0.1 that keeps the best-scoring angles. After iteration 10, the
    // first step that does not improve stops the loop; otherwise it runs 100 evaluations.
    if (j == 0 || e.score.v > best) {
      best = e.score.v;
      result.roll = r;
      result.yaw = y;
      result.pitch = p;
    } else if (j > 10) {
      break;
    }
    r += 0.1f * e.score.d[2];
    y += 0.1f * e.score.d[0];
    p += 0.1f * e.score.d[1];
  }
  return result;
}

void prepareInput(const Context& request, Context& prepared, const face_fitter_stage::StageInput& input,
                  bool useRknn, const std::shared_ptr<nyx::inference::TimingStatistics>& timing) {
  const cv::Mat& image = face_fitter_stage::requestImage(request);
  const face_fitter_stage::FaceWindow window = face_fitter_stage::faceWindow(request, image.cols, image.rows);
  // Only an "rrect" window is rotated; the degrees are converted to radians.
  const float a = window.rotated ? window.angleDegrees * 0.01745329238f : 0.f;
  // s is image pixels per crop pixel, max(w, h) / 70. For example, a 140-pixel window gives s = 2.
  const float s = std::max(window.w, window.h) * 0.014285714f;
  const float sinA = std::sin(a), cosA = std::cos(a);
  const float c = static_cast<float>(input.side - 1) / 2;
  const float cs = cosA * s, ss = sinA * s;
  cv::Mat_<float> M(2, 3);
  M(0, 0) = cs;
  M(0, 1) = -ss;
  // The offsets send the crop centre (c, c) to the window centre. For example, with side 112, c =
  // 55.5, and X = cs*55.5 - ss*55.5 + cx - c*(cs - ss) = cx.
  M(0, 2) = window.cx - c * (cs - ss);
  M(1, 0) = ss;
  M(1, 1) = cs;
  M(1, 2) = window.cy - c * (ss + cs);

  cv::Mat crop;
  {
    ScopedTimer timer(timing, "FDAFitterInference::preprocessSingle cv::warpAffine");
    // M maps crop to image, hence WARP_INVERSE_MAP. Outside pixels become 0.
    cv::warpAffine(image, crop, M, cv::Size(input.side, input.side), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
  }
  {
    ScopedTimer timer(timing, "FDAFitterInference::preprocessSingle blobFromImage");
    // Only three-channel crops are converted to gray.
    if (crop.channels() == 3) cv::cvtColor(crop, crop, cv::COLOR_RGB2GRAY);
    // The RKNN path keeps the crop as it is. Otherwise an 8-bit crop is scaled by 1/255 into [0,
    // 1] floats and packed as a planar tensor.
    if (useRknn) {
      prepared["img_blob"] = crop;
    } else {
      if (crop.depth() == CV_8U) crop.convertTo(crop, CV_32F, 0.003921568859368563);
      prepared["img_blob"] = face_fitter_stage::planarTensor(crop, input.channels);
    }
  }
  // decode reads these three keys back.
  prepared["dst2src"] = M;
  prepared["initial_rr_cos_a"] = cosA;
  prepared["initial_rr_sin_a"] = sinA;
}

void decode(const std::shared_ptr<unsigned char>& output, Context& request, const Context& prepared,
            std::int64_t index, bool extraOutput, const std::shared_ptr<nyx::inference::TimingStatistics>& timing) {
  const cv::Mat& image = face_fitter_stage::requestImage(request);
  // The first output's second dimension is the number of values per request.
  const std::int64_t stride = face_fitter_stage::firstSecondDimension(prepared);
  const float* o = face_fitter_stage::requestValues(output, prepared, index, stride, kFdaValues);
  face_fitter_stage::nameNewFace(request);
  objectFromPredict(o, request, image.cols, image.rows, prepared, extraOutput, timing);
}

void objectFromPredict(const float* o, Context& face, int width, int height, const Context& prepared,
                       bool extraOutput, const std::shared_ptr<nyx::inference::TimingStatistics>& timing) {
  std::vector<float> visibility(kLandmarks);
  // The values used, in order: 21 (x, y) pairs in crop pixels at 0-41, vector u at 42-44, vector g
  // at 45-47, per-landmark visibility logits at 48-68, and the face visibility logit at 69.
  for (int k = 0; k < kLandmarks; ++k) visibility[static_cast<std::size_t>(k)] = sigmoid(o[48 + k]);
  const float faceVisibility = sigmoid(o[69]);

  const cv::Mat_<float>& M = prepared.at("dst2src").get<cv::Mat_<float>>();
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  std::vector<Context> points;
  points.reserve(kLandmarks);
  for (int k = 0; k < kLandmarks; ++k) {
    const float x = o[2 * k], y = o[2 * k + 1];
    // Maps the crop position to image pixels through the stored matrix; dividing by W and H then
    // gives image fractions.
    const float X = M(0, 0) * x + M(0, 1) * y + M(0, 2);
    const float Y = M(1, 0) * x + M(1, 1) * y + M(1, 2);
    Context point;
    point["proj"].push_back(static_cast<double>(X / W));
    point["proj"].push_back(static_cast<double>(Y / H));
    points.push_back(std::move(point));
  }

  const cv::Point3f u = unit(o[42], o[43], o[44]);
  const cv::Point3f g = unit(o[45], o[46], o[47]);
  const float kc = prepared.at("initial_rr_cos_a").get<float>();
  const float ks = prepared.at("initial_rr_sin_a").get<float>();
  // Rotates u and g in the x-z plane by the window angle a; y is left unchanged.
  const cv::Point3f ut(kc * u.x + ks * u.z, u.y, kc * u.z - ks * u.x);
  const cv::Point3f gt(kc * g.x + ks * g.z, g.y, kc * g.z - ks * g.x);
  HeadAngles angles;
  {
    ScopedTimer timer(timing, "FDAFitterInference::objectFromPredict directions2angles");
    angles = directions2angles(ut, gt);
  }

  face_fitter_stage::writePoints(face, std::move(points), "fda");
  Context& pose = face["pose"];
  pose["yaw"] = static_cast<double>(angles.yaw * kDegrees);
  // Adds 0.2617994 rad (15 degrees) to pitch before converting to degrees.
  pose["pitch"] = static_cast<double>((angles.pitch + 0.2617994f) * kDegrees);
  pose["roll"] = static_cast<double>(angles.roll * kDegrees);
  face["visibility_score"] = static_cast<double>(faceVisibility);
  if (extraOutput) {
    // The directions are written with their axes reordered as (x, -z, y).
    face["top_direction_to_shape"] = cv::Point3f(angles.top.x, -angles.top.z, angles.top.y);
    face["front_direction_to_shape"] = cv::Point3f(angles.front.x, -angles.front.z, angles.front.y);
    Context values;
    values = std::vector<Context>();
    values.reserve(kLandmarks);
    for (float v : visibility) values.push_back(v);
    face["points_visibility"] = std::move(values);
  }
  // This timer lasts to the end of the function, covering only the call below.
  ScopedTimer timer(timing, "FDAFitterInference::objectFromPredict constructFdaPoints2Context");
  // Runs after writePoints, so it sees the new points and fitter_type.
  constructFdaPoints2Context(face["keypoints"]);
}

}  // namespace fda_fitting
}  // namespace modules
}  // namespace nyx
