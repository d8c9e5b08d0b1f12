/*
 * Fits 68- or 29-point LBF landmark shapes and derives a head pose from them. The constructor
 * fills the regressor's NPD table and then reads one binary model file: a start label, the
 * regressor block, the tracker mean shape, a 4 by 4 box transform and an end label; save writes
 * the same layout. fit maps a rotated face rectangle through the box transform, fitByEyes builds a
 * rectangle from two eye points, and both go through fitInBox, which runs the regressor and then
 * estimatePose. Shape holds the fitted points, the input rectangle and the pose, and turns the
 * points plus two eye centres into key points.
 */
#include "fitters/lbf_fitter.hpp"

#include <cmath>
#include <fstream>

#include "fitters/lbf_shape_fitting.hpp"
#include "fitters/lbf_shape_geometry.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fitter {

namespace bio = nyx::utils::binaryio;

namespace {

// Degrees times π / 180.
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kHalfPi = 1.5707963267948966;

// Positions (from 1) of the pose points in the 29-point set: the corners of
// both eyes and four nose points.
constexpr int kPosePoints[8] = {12, 15, 18, 21, 7, 9, 11, 10};
// The pose reference point of the 29-point set.
constexpr std::size_t kPoseOrigin = 7;

struct Vec3 {
  float x, y, z;
};

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 scaled(const Vec3& a, float d) { return {a.x / d, a.y / d, a.z / d}; }

// m · v, or the transpose of m times v when transposed is true.
Vec3 apply(const float (&m)[3][3], const Vec3& v, bool transposed) {
  Vec3 out{};
  float* o = &out.x;
  const float in[3] = {v.x, v.y, v.z};
  for (int r = 0; r < 3; ++r) {
    float sum = 0.f;
    for (int c = 0; c < 3; ++c) sum += (transposed ? m[c][r] : m[r][c]) * in[c];
    o[r] = sum;
  }
  return out;
}

// Negated as well as converted: 30 degrees gives about -0.5236.
float toRadians(float degrees) { return static_cast<float>(-static_cast<double>(degrees) * kDegreesToRadians); }

}  // namespace

LbfFitter::Shape::Shape(std::vector<cv::Point2f> points, const cv::RotatedRect& rect_)
    : _points(std::move(points)), rect(rect_) {}

// The two eye centres are appended after the landmarks, so a 68-point shape passes 70 points to
// keyPointsFromLbf68.
NyxKeyPoints LbfFitter::Shape::getKeyPoints() const {
  const std::size_t size = _points.size();
  NYX_ASSERT(size == 68 || size == 29, 0x00000000);
  cv::Point2f first, second;
  getEyes(first, second);
  std::vector<cv::Point2d> points;
  points.reserve(size + 2);
  for (const cv::Point2f& p : _points) points.emplace_back(p.x, p.y);
  points.emplace_back(first.x, first.y);
  points.emplace_back(second.x, second.y);
  return size == 68 ? keyPointsFromLbf68(points) : keyPointsFromLbf29(points);
}

std::vector<cv::Point3f> LbfFitter::Shape::getPoints3D() const {
  std::vector<cv::Point3f> out;
  out.reserve(_points.size());
  for (const cv::Point2f& p : _points) out.emplace_back(p.x, p.y, 0.f);
  return out;
}

void LbfFitter::Shape::getEyes(cv::Point2f& first, cv::Point2f& second) const {
  NYX_ASSERT(_points.size() == 68 || _points.size() == 29, 0x00000000);
  eyeCentres(_points, first, second);
}

LbfFitter::LbfFitter(const std::string& path) {
  // Filled before loading, since prediction checks that the table holds 256 * 256 values.
  lbffitter.fillNpdTable();
  std::ifstream file(path, std::ios::binary);
  bio::bifstream in(file);
  NYX_ASSERT(in.is_open() && in.good(), 0x00000000);
  const std::int32_t start_label = bio::loadIntBin(in);
  NYX_ASSERT(start_label == fitter_start_label, 0x00000000);
  lbffitter.load(in);

  const std::int32_t count = bio::loadIntBin(in);
  const std::int64_t remaining = in.remaining();
  // Each mean-shape point takes 8 bytes; a negative remaining means the stream cannot tell its
  // length, and then only the sign of count is checked.
  NYX_ASSERT_T(count >= 0 && (remaining < 0 || 8 * static_cast<std::int64_t>(count) <= remaining),
               "file.good()", 0x00000000);
  meanShapeForTracker.resize(static_cast<std::size_t>(count));
  for (cv::Point2f& p : meanShapeForTracker) {
    p.x = bio::loadFloatBin(in);
    p.y = bio::loadFloatBin(in);
  }
  // The tracker mean shape must have one point per regressor landmark, and the num_points stored
  // next must agree as well.
  NYX_ASSERT((int) meanShapeForTracker.size() == lbffitter.getParams().num_points, 0x00000000);
  const std::int32_t num_points = bio::loadIntBin(in);
  NYX_ASSERT(num_points == lbffitter.getParams().num_points, 0x00000000);
  const std::int32_t rows = bio::loadIntBin(in);
  const std::int32_t cols = bio::loadIntBin(in);
  NYX_ASSERT(rows == 4 && cols == 4, 0x00000000);
  if (boxTransform.rows != 4 || boxTransform.cols != 4 || boxTransform.type() != CV_32F)
    boxTransform.create(4, 4, CV_32F);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) boxTransform.at<float>(r, c) = bio::loadFloatBin(in);
  const std::int32_t end_label = bio::loadIntBin(in);
  NYX_ASSERT(end_label == fitter_end_label, 0x00000000);
}

void LbfFitter::save(std::ostream& out) const {
  // A plain std::ostream only needs to be good; an std::ofstream must also be open.
  const auto* file = dynamic_cast<const std::ofstream*>(&out);
  const bool open = file == nullptr || file->is_open();
  NYX_ASSERT_T(open && out.good(), "out.is_open() && out.good()", 0x00000000);
  bio::saveIntBin(fitter_start_label, out);
  lbffitter.save(out);
  bio::saveIntBin(static_cast<std::int32_t>(meanShapeForTracker.size()), out);
  for (const cv::Point2f& p : meanShapeForTracker) {
    bio::saveFloatBin(p.x, out);
    bio::saveFloatBin(p.y, out);
  }
  bio::saveIntBin(lbffitter.params.num_points, out);
  bio::saveIntBin(4, out);
  bio::saveIntBin(4, out);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) bio::saveFloatBin(boxTransform.at<float>(r, c), out);
  bio::saveIntBin(fitter_end_label, out);
}

cv::Ptr<IShape> LbfFitter::fitInBox(const imaget::ImagePtr& image, const cv::RotatedRect& rect,
                                    const cv::Rect2f& box) const {
  int kind = 0;
  // kind selects the colour order passed to predict: 2 means BGR, 1 means RGB, anything else a
  // single grey channel.
  const cv::Mat form = image->getAnyForm(kind);
  const float angle = toRadians(rect.angle);
  cv::Ptr<Shape> shape = cv::makePtr<Shape>(
      lbffitter.predict(form, box, rect.center, kind == 2, kind == 1, angle), rect);
  estimatePose(*shape);
  return shape;
}

cv::Ptr<IShape> LbfFitter::fit(imaget::ImagePtr image, cv::RotatedRect rect, float /*focal*/) {
  NYX_ASSERT(image, 0x51769feb);
  // Upright box of the rectangle as left, top, width, height; the rectangle's angle is not used
  // here and only reaches predict through fitInBox. Example: centre (100, 80) and size 60 by 40
  // give (70, 60, 60, 40), which an identity boxTransform keeps unchanged.
  const float v[4] = {rect.center.x - rect.size.width / 2, rect.center.y - rect.size.height / 2,
                      rect.size.width, rect.size.height};
  float b[4];
  for (int r = 0; r < 4; ++r) {
    float sum = 0.f;
    for (int c = 0; c < 4; ++c) sum += boxTransform.at<float>(r, c) * v[c];
    b[r] = sum;
  }
  return fitInBox(image, rect, cv::Rect2f(b[0], b[1], b[2], b[3]));
}

cv::Ptr<IShape> LbfFitter::fitByEyes(imaget::ImagePtr image, cv::Point2f eye1, cv::Point2f eye2,
                                     float /*focal*/) {
  NYX_ASSERT(image, 0x8e9a74f2);
  // Rectangle from the eye positions, the regressor params and the image size; its box is the
  // upright one with the same centre and size.
  const cv::RotatedRect rect = rotatedRectByEyes(lbffitter.params, eye1, eye2, image->cols, image->rows);
  const cv::Rect2f box(rect.center.x - rect.size.width / 2, rect.center.y - rect.size.height / 2,
                       rect.size.width, rect.size.height);
  return fitInBox(image, rect, box);
}

cv::Ptr<IShape> LbfFitter::meanShape() const {
  // A unit square centred at (0.5, 0.5) with no rotation stands for the rectangle.
  return cv::makePtr<Shape>(meanShapeForTracker, cv::RotatedRect(cv::Point2f(0.5f, 0.5f), cv::Size2f(1.f, 1.f), 0.f));
}

void LbfFitter::estimatePose(Shape& shape) const {
  // Reset first, so every early return leaves a zero pose.
  shape.pose = Pose{};
  std::vector<cv::Point2f> set29;
  // 68-point shapes are reduced to the 29-point set through params29's landmark ids before
  // kPosePoints indexes them.
  if (shape._points.size() == 68)
    detector::selectPointsByIndices(shape._points, set29, lbffitter.params29.landmark_ids);
  else if (shape._points.size() == 29)
    set29 = shape._points;
  const std::vector<cv::Point3f>& model = lbffitter.modelPoints;
  const std::size_t n = model.size();
  // Every pose point (up to position 21) and the reference point must exist.
  if (set29.size() < 21 || n == 0 || n > 8) return;

  cv::Point2f qMean(0.f, 0.f);
  cv::Point3f pMean(0.f, 0.f, 0.f);
  for (std::size_t i = 0; i < n; ++i) {
    qMean += set29[static_cast<std::size_t>(kPosePoints[i] - 1)];
    pMean += model[i];
  }
  const float count = static_cast<float>(n);
  qMean = cv::Point2f(qMean.x / count, qMean.y / count);
  pMean = cv::Point3f(pMean.x / count, pMean.y / count, pMean.z / count);
  cv::Mat V(static_cast<int>(n), 3, CV_32F);
  cv::Mat U(static_cast<int>(n), 2, CV_32F);
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2f& q = set29[static_cast<std::size_t>(kPosePoints[i] - 1)];
    const int row = static_cast<int>(i);
    U.at<float>(row, 0) = q.x - qMean.x;
    // y is flipped, so image points enter with an upward y axis.
    U.at<float>(row, 1) = qMean.y - q.y;
    V.at<float>(row, 0) = model[i].x - pMean.x;
    V.at<float>(row, 1) = model[i].y - pMean.y;
    V.at<float>(row, 2) = model[i].z - pMean.z;
  }
  cv::Mat pinv;
  // The SVD pseudo-inverse solves V · M ≈ U in the least-squares sense; M is 3 by 2, and its
  // columns r1 and r2 map model offsets to image x and y.
  cv::invert(V, pinv, cv::DECOMP_SVD);
  const cv::Mat M = pinv * U;
  Vec3 r1{M.at<float>(0, 0), M.at<float>(1, 0), M.at<float>(2, 0)};
  Vec3 r2{M.at<float>(0, 1), M.at<float>(1, 1), M.at<float>(2, 1)};

  const float squares = r1.x * r1.x + r1.y * r1.y + r1.z * r1.z + r2.x * r2.x + r2.y * r2.y + r2.z * r2.z;
  // Shared scale is the root mean square of the two column norms. Example: both norms 2 give
  // squares 8 and s = 2; each vector is then normalised to unit length on its own.
  const float s = static_cast<float>(std::sqrt(static_cast<double>(squares) / 2.0));
  r1 = scaled(r1, s);
  r2 = scaled(r2, s);
  r1 = scaled(r1, std::sqrt(dot(r1, r1)));
  r2 = scaled(r2, std::sqrt(dot(r2, r2)));

  // theta is the angle between the unit vectors; phi is minus half its distance from a right
  // angle, so theta of 80 degrees gives phi of -5 degrees.
  const double theta = std::acos(static_cast<double>(dot(r1, r2)));
  const float phi = static_cast<float>(-(kHalfPi - theta) / 2.0);
  const Vec3 k = cross(r1, r2);
  const float c = std::cos(phi);
  const float sn = std::sin(phi);
  const float kv[3] = {k.x, k.y, k.z};
  const float skew[3][3] = {{0.f, -k.z, k.y}, {k.z, 0.f, -k.x}, {-k.y, k.x, 0.f}};
  float rot[3][3];
  // Rodrigues form cos φ·I + sin φ·[k]× + (1 − cos φ)·k kᵀ, built from k = r1 × r2.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      rot[i][j] = (i == j ? c : 0.f) + sn * skew[i][j] + (1.f - c) * kv[i] * kv[j];
  // r1 is turned by rot and r2 by its transpose, so the two move in opposite senses; c3 = c1 × c2
  // completes the frame.
  const Vec3 c1 = apply(rot, r1, false);
  const Vec3 c2 = apply(rot, r2, true);
  const Vec3 c3 = cross(c1, c2);
  // R[row][column] with columns c1, c2, c3.
  const float R00 = c1.x, R01 = c2.x, R20 = c1.z, R21 = c2.z, R22 = c3.z;
  const float roll = static_cast<float>(-std::atan2(static_cast<double>(R01), static_cast<double>(R00)));
  const float yaw = static_cast<float>(kHalfPi - std::atan2(static_cast<double>(R22), static_cast<double>(R20)));
  const float pitch = static_cast<float>(std::atan2(static_cast<double>(R21), static_cast<double>(R22)));
  // A degenerate layout (all points on one spot or one line) gives no pose.
  if (!std::isfinite(roll) || !std::isfinite(yaw) || !std::isfinite(pitch)) return;
  const cv::Point2f& origin = set29[kPoseOrigin];
  // The pose position is the reference point of the 29-point set with zero depth, followed by
  // roll, yaw and pitch in radians.
  shape.pose = Pose{origin.x, origin.y, 0.f, roll, yaw, pitch};
}

}  // namespace fitter
}  // namespace nyx
