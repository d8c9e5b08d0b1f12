/*
 * Prepares the input window and decodes the output of the mesh face fitter for one face.
 * prepareInput warps a square window around the face into the network input and stores the
 * input-to-image transform as "dst2src". decode finds the face's values in the shared output.
 * objectFromPredict maps the 468 mesh points plus two eye centroids back to image pixels through
 * that transform. It estimates yaw and pitch from a plane normal and roll from the eye line, then
 * writes the points, pose and visibility. The 21 named points are derived last from the points
 * just written.
 */
#include "modules/fitting/mesh_fitter_module.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "modules/fitting/keypoint_tables.hpp"

namespace nyx {
namespace modules {
namespace mesh_fitting {

using nyx::data::context::v2::Context;

namespace {

constexpr int kMeshPoints = 468;
// 468 mesh points followed by two added eye-group centroids, 470 in all.
constexpr int kPoints = kMeshPoints + 2;
// Degrees per radian.
constexpr double kDegrees = 57.29577951308232;

struct Point3 {
  float x, y, z;
};

// Mean of four mesh points, each stored as x, y, z at o[3k], o[3k+1] and o[3k+2].
Point3 centroid(const float* o, const int (&indices)[4]) {
  float x = 0, y = 0, z = 0;
  for (int k : indices) {
    x += o[3 * k];
    y += o[3 * k + 1];
    z += o[3 * k + 2];
  }
  return {x / 4, y / 4, z / 4};
}

float toDegrees(float radians) { return static_cast<float>(radians * kDegrees); }

}  // namespace

void prepareInput(const Context& request, Context& prepared, const face_fitter_stage::StageInput& input) {
  const cv::Mat& image = face_fitter_stage::requestImage(request);
  const face_fitter_stage::FaceWindow window = face_fitter_stage::faceWindow(request, image.cols, image.rows);
  const int S = input.side;
  // Source pixels per input pixel: 1.5 times the larger window side, spread over 192. For example,
  // a 100-pixel window gives s = 0.78125, and 0.85 of that horizontally.
  const float s = std::max(window.w, window.h) * 1.5f * 0.0052083335f;
  // Input centre; the translation maps it onto the window centre.
  const float c = static_cast<float>(S - 1) / 2;
  const float sx = 0.85f * s;
  cv::Mat_<float> M(2, 3);
  M(0, 0) = sx;
  M(0, 1) = 0;
  M(0, 2) = window.cx - sx * c;
  M(1, 0) = 0;
  M(1, 1) = s;
  M(1, 2) = window.cy - s * c;

  cv::Mat crop;
  // WARP_INVERSE_MAP makes M map input pixels to image pixels, so the same M later sends predicted
  // points back. The replicated border fills the area outside the image.
  cv::warpAffine(image, crop, M, cv::Size(S, S), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  if (crop.channels() == 1) cv::cvtColor(crop, crop, cv::COLOR_GRAY2BGR);
  // 8-bit values are scaled by 2/255 and shifted by -1 into [-1, 1].
  if (crop.depth() == CV_8U) crop.convertTo(crop, CV_32F, 0.00784313725490196, -1.0);
  prepared["img_blob"] = face_fitter_stage::planarTensor(crop, input.channels);
  // Kept so that objectFromPredict maps the predicted points through the same transform.
  prepared["dst2src"] = M;
  // Identity rotation, because this window is not turned.
  prepared["initial_rr_cos_a"] = 1.0f;
  prepared["initial_rr_sin_a"] = 0.0f;
}

void decode(const std::shared_ptr<unsigned char>& output, Context& request, const Context& prepared,
            std::int64_t index, int side, bool extraOutput) {
  const cv::Mat& image = face_fitter_stage::requestImage(request);
  const std::int64_t stride = face_fitter_stage::sumOfSecondDimensions(prepared);
  const float* o = face_fitter_stage::requestValues(output, prepared, index, stride, kMeshValues);
  face_fitter_stage::nameNewFace(request);
  objectFromPredict(o, request, side, image.cols, image.rows, prepared, extraOutput);
}

void objectFromPredict(const float* o, Context& face, int side, int width, int height, const Context& prepared,
                       bool extraOutput) {
  // The value after the 468 x, y, z triples (468 * 3 = 1404), divided by 50 and clamped to [0, 1];
  // NaN counts as 1.
  float d = o[1404] / 50;
  if (std::isnan(d) || d >= 1) d = 1;
  if (d <= 0) d = 0;

  std::vector<Point3> q(kPoints);
  for (int k = 0; k < kMeshPoints; ++k) q[static_cast<std::size_t>(k)] = {o[3 * k], o[3 * k + 1], o[3 * k + 2]};
  q[kMeshPoints] = centroid(o, {160, 158, 144, 153});
  q[kMeshPoints + 1] = centroid(o, {385, 387, 380, 373});

  const cv::Mat_<float>& M = prepared.at("dst2src").get<cv::Mat_<float>>();
  std::vector<Point3> P(kPoints);
  for (std::size_t k = 0; k < P.size(); ++k) {
    const float x = q[k].x, y = q[k].y;
    // x and y go through dst2src into image pixels; z stays in input units.
    P[k] = {M(0, 0) * x + M(0, 1) * y + M(0, 2), M(1, 0) * x + M(1, 1) * y + M(1, 2), q[k].z};
  }

  // Plane through the midpoint of points 0 and 199 and through points 108 and 337. Its normal n
  // gives yaw = -atan(nx / nz) and pitch = atan(ny / nz).
  const Point3 m{(P[0].x + P[199].x) / 2, (P[0].y + P[199].y) / 2, (P[0].z + P[199].z) / 2};
  const Point3 a{P[108].x - m.x, P[108].y - m.y, P[108].z - m.z};
  const Point3 b{P[337].x - m.x, P[337].y - m.y, P[337].z - m.z};
  const Point3 n{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  const float yaw = toDegrees(-std::atan(n.x / n.z));
  const float pitch = toDegrees(std::atan(n.y / n.z));
  const Point3& left = P[kMeshPoints];
  const Point3& right = P[kMeshPoints + 1];
  // Roll comes from the slope between the two eye centroids; the 1e-6 keeps the division defined
  // when both have the same x.
  const double slope = static_cast<double>(right.y - left.y) / (static_cast<double>(right.x - left.x) + 0.000001);
  const float roll = toDegrees(static_cast<float>(std::atan(slope)));

  std::vector<Context> points;
  points.reserve(P.size());
  const float W = static_cast<float>(width), H = static_cast<float>(height), c = static_cast<float>(side);
  for (const Point3& p : P) {
    Context point;
    Context& proj = point["proj"];
    proj.push_back(static_cast<double>(p.x / W));
    proj.push_back(static_cast<double>(p.y / H));
    // x and y are normalised by the image size, z by the input side.
    proj.push_back(static_cast<double>(p.z / c));
    points.push_back(std::move(point));
  }
  face_fitter_stage::writePoints(face, std::move(points), "mesh");
  Context& pose = face["pose"];
  pose["yaw"] = static_cast<double>(yaw);
  pose["pitch"] = static_cast<double>(pitch);
  pose["roll"] = static_cast<double>(roll);
  face["visibility_score"] = static_cast<double>(d);
  if (extraOutput) {
    Context visibility;
    visibility = std::vector<Context>();
    visibility.reserve(kPoints);
    // Every point gets the single face visibility d.
    for (int k = 0; k < kPoints; ++k) visibility.push_back(d);
    face["points_visibility"] = std::move(visibility);
  }
  // Must follow writePoints, because it reads the mesh points just written and their fitter type.
  constructFdaPoints2Context(face["keypoints"]);
}

}  // namespace mesh_fitting
}  // namespace modules
}  // namespace nyx
