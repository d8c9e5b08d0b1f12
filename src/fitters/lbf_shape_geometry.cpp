/*
 * Computes geometry on LBF landmark shapes held as vectors of float points. Bounding boxes drive
 * normalising, placing, square boxes and enlarged crops. Eye centres, picked by point count or by
 * index ranges, anchor the face rectangle and the eye alignment. rotatedRectByEyes chains
 * eyeCentres on the mean shape, squareBoxOfShape and squareAroundRect, while alignShapeByEyes
 * scales and shifts a shape in place. The random helpers all draw from std::rand, so they share
 * its global state and sequence, and every conversion to int goes through truncToInt, which fails
 * instead of casting values it cannot represent.
 */
#include "fitters/lbf_shape_geometry.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "fitters/lbf_params.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fitter {

namespace {

// 2^31, the divisor that turns std::rand() into a fraction; that fraction stays below 1 whenever
// RAND_MAX is under 2^31.
constexpr double two_pow_31 = 2147483648.0;

// Truncation toward zero of a finite value within int range.
int truncToInt(double v) {
  // The bounds are exclusive by one unit on each side because the conversion truncates:
  // -2147483648.9 still becomes INT_MIN. Converting a NaN or out-of-range double to int is
  // undefined, so the check must come first.
  NYX_ASSERT_D(std::isfinite(v) && v > static_cast<double>(INT_MIN) - 1.0 &&
                   v < static_cast<double>(INT_MAX) + 1.0,
               0x7a4e1c58, "coordinate " << v << " is not finite or out of range");
  return static_cast<int>(v);
}

void checkExtent(const ShapeBox& b) {
  // Both normalising helpers divide by width and height, so a flat or single-point shape is
  // stopped here instead of producing infinities or NaN.
  NYX_ASSERT_D(b.max_x - b.min_x > 0.0 && b.max_y - b.min_y > 0.0, 0x5e0b7a93,
               "shape has zero width or height");
}

// Mean of the points in the half-open range [begin, end); a one-point range returns that point,
// which the 48-, 37- and 19-point cases of eyeCentres rely on.
cv::Point2f meanOf(const LbfShape& shape, int begin, int end) {
  cv::Point2f sum(0.f, 0.f);
  for (int i = begin; i < end; ++i) sum += shape[static_cast<std::size_t>(i)];
  const float n = static_cast<float>(end - begin);
  return cv::Point2f(sum.x / n, sum.y / n);
}

LbfShape reorder(const LbfShape& shape, const std::vector<int>& order) {
  // Starts from a copy so points past the end of order keep their places: mirrorShape19 passes 18
  // indices, so point 18 stays where it is. Each index is checked against the shape size as it is
  // used.
  LbfShape out = shape;
  const std::size_t n = std::min(order.size(), shape.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto from = static_cast<std::size_t>(order[i]);
    NYX_ASSERT(from < shape.size(), 0x2d9c41e6);
    out[i] = shape[from];
  }
  return out;
}

}  // namespace

ShapeBox shapeBoundingBox(const LbfShape& shape) {
  NYX_ASSERT(shape.empty() == false, 0x00000000);
  // Seeded with the first point; the loop revisits it without effect and widens the box in double
  // precision.
  ShapeBox b{shape[0].x, shape[0].x, shape[0].y, shape[0].y};
  for (const cv::Point2f& p : shape) {
    b.min_x = std::min(b.min_x, static_cast<double>(p.x));
    b.max_x = std::max(b.max_x, static_cast<double>(p.x));
    b.min_y = std::min(b.min_y, static_cast<double>(p.y));
    b.max_y = std::max(b.max_y, static_cast<double>(p.y));
  }
  return b;
}

LbfShape normalizeShapeToBoundingBox(const LbfShape& shape) {
  const ShapeBox b = shapeBoundingBox(shape);
  checkExtent(b);
  const double w = b.max_x - b.min_x;
  const double h = b.max_y - b.min_y;
  LbfShape out(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    out[i].x = static_cast<float>((shape[i].x - b.min_x) / w);
    out[i].y = static_cast<float>((shape[i].y - b.min_y) / h);
  }
  return out;
}

LbfShape placeShapeInBox(const LbfShape& shape, const cv::Rect2f& box) {
  const ShapeBox b = shapeBoundingBox(shape);
  checkExtent(b);
  const double w = b.max_x - b.min_x;
  const double h = b.max_y - b.min_y;
  LbfShape out(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Each axis is mapped on its own, so the aspect ratio follows box, not the shape: an x range
    // of 0..10 placed into a box at x 100 of width 50 sends x = 4 to 120.
    out[i].x = static_cast<float>((shape[i].x - b.min_x) * box.width / w + box.x);
    out[i].y = static_cast<float>((shape[i].y - b.min_y) * box.height / h + box.y);
  }
  return out;
}

cv::Rect2f squareBoxOfShape(const LbfShape& shape) {
  const ShapeBox b = shapeBoundingBox(shape);
  // The side is the mean of width and height, centred on the bounding-box centre: a box spanning x
  // 0..40 and y 0..20 gives side 30 and Rect2f(5, -5, 30, 30). Nothing is clipped, so corners can
  // be negative.
  const double e = ((b.max_x - b.min_x) + (b.max_y - b.min_y)) / 2;
  const double cx = (b.max_x + b.min_x) / 2;
  const double cy = (b.max_y + b.min_y) / 2;
  return cv::Rect2f(static_cast<float>(cx - e / 2), static_cast<float>(cy - e / 2),
                    static_cast<float>(e), static_cast<float>(e));
}

void eyeCentres(const LbfShape& shape, cv::Point2f& eye1, cv::Point2f& eye2) {
  // Counts that share a case use the same eye indices, so those layouts must place their eye
  // points identically.
  switch (shape.size()) {
    case 68:
      eye1 = meanOf(shape, 36, 42);
      eye2 = meanOf(shape, 42, 48);
      return;
    case 51:
    case 31:
      eye1 = meanOf(shape, 19, 25);
      eye2 = meanOf(shape, 25, 31);
      return;
    case 48:
    case 37:
      eye1 = meanOf(shape, 14, 15);
      eye2 = meanOf(shape, 16, 17);
      return;
    case 29:
      eye1 = meanOf(shape, 11, 17);
      eye2 = meanOf(shape, 17, 23);
      return;
    case 19:
      eye1 = meanOf(shape, 7, 8);
      eye2 = meanOf(shape, 10, 11);
      return;
    default:
      throw NYX_FAIL_D(0x2d9c41e6, "no eye points are known for a shape of " << shape.size()
                                                                           << " points");
  }
}

cv::Rect2f squareAroundRect(int imageWidth, int imageHeight, double x, double y, double width,
                            double height) {
  // The side is the larger of width and height, centred on the rectangle; the top-left is clamped
  // to 0 and the side is limited by the nearer image edge. Example: x 10, y 20, 40 x 60 in a 100 x
  // 100 image gives half-side 30, centre (30, 50), corners (0, 20) and (60, 80), and side min(60,
  // 60) + 1 = 61.
  const double l = std::max(width, height) / 2;
  const double cx = x + width / 2;
  const double cy = y + height / 2;
  const int x0 = std::max(truncToInt(cx - l), 0);
  const int y0 = std::max(truncToInt(cy - l), 0);
  const int x1 = truncToInt(cx + l);
  const int y1 = truncToInt(cy + l);
  // The differences are taken in long long so they cannot overflow int, and the + 1 counts both
  // inclusive corners.
  const long long side =
      std::min(static_cast<long long>(std::min(imageWidth - 1, x1)) - x0,
               static_cast<long long>(std::min(imageHeight - 1, y1)) - y0) +
      1;
  return cv::Rect2f(static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(side),
                    static_cast<float>(side));
}

cv::RotatedRect rotatedRectByEyes(const LbfParams& params, const cv::Point2f& eye1,
                                  const cv::Point2f& eye2, int imageWidth, int imageHeight) {
  // Works on a copy of the mean shape, whose point count must be one that eyeCentres accepts. The
  // copy is scaled so its eye distance equals the given one, then shifted so its eye midpoint
  // lands on the given midpoint.
  LbfShape m = params.meanshape;
  cv::Point2f e1, e2;
  eyeCentres(m, e1, e2);
  const double t = cv::norm(e1 - e2);
  const double d = cv::norm(eye1 - eye2);
  const float c = static_cast<float>(d) / static_cast<float>(t);
  for (cv::Point2f& p : m) p *= c;
  const cv::Point2f mid_m(c * (e1.x + e2.x) / 2, c * (e1.y + e2.y) / 2);
  const cv::Point2f mid((eye1.x + eye2.x) / 2, (eye1.y + eye2.y) / 2);
  const cv::Point2f shift = mid - mid_m;
  for (cv::Point2f& p : m) p += shift;

  const cv::Rect2f box = squareBoxOfShape(m);
  // The square box is clipped to the image in inclusive pixel coordinates, then squareAroundRect
  // squares it again within the image.
  const float x0 = std::max(box.x, 0.f);
  const float y0 = std::max(box.y, 0.f);
  const float x1 = std::min(box.x + box.width - 1, static_cast<float>(imageWidth - 1));
  const float y1 = std::min(box.y + box.height - 1, static_cast<float>(imageHeight - 1));
  const cv::Rect2f sq = squareAroundRect(imageWidth, imageHeight, x0, y0, x1 - x0 + 1, y1 - y0 + 1);

  // The square was built axis-aligned. Its centre is now rotated about the eye midpoint by the
  // eye-line angle, using cos and sin taken from the eye vector divided by its length d. The angle
  // is returned in degrees, since 57.29577951308232 is 180 / pi.
  const float theta = std::atan2(eye2.y - eye1.y, eye2.x - eye1.x);
  const float cos_t = static_cast<float>((eye2.x - eye1.x) / d);
  const float sin_t = static_cast<float>((eye2.y - eye1.y) / d);
  const cv::Point2f o(sq.x + sq.width / 2 - mid.x, sq.y + sq.height / 2 - mid.y);
  const cv::Point2f centre(o.x * cos_t - o.y * sin_t + mid.x, o.x * sin_t + o.y * cos_t + mid.y);
  return cv::RotatedRect(centre, cv::Size2f(sq.width, sq.height),
                         static_cast<float>(theta * 57.29577951308232));
}

// rand() * 2 / 2^31, truncated: 0 while rand() is below 2^30, 1 from there up to 2^31.
int randomBit() { return static_cast<int>(std::rand() * 2.0 / two_pow_31); }

float randomUniform(float x) { return static_cast<float>(std::rand() * static_cast<double>(x) / two_pow_31); }

cv::Rect2f randomScaleRect(const cv::Rect2f& rect, float lo, float hi) {
  // Scale factor g lies between lo and hi, and the rectangle is scaled about its centre: g = 2 on
  // (0, 0, 10, 10) gives (-5, -5, 20, 20).
  const double g = lo + std::rand() * static_cast<double>(hi - lo) / two_pow_31;
  const double cx = rect.x + rect.width / 2.0;
  const double cy = rect.y + rect.height / 2.0;
  return cv::Rect2f(static_cast<float>(cx + (rect.x - cx) * g),
                    static_cast<float>(cy + (rect.y - cy) * g),
                    static_cast<float>(rect.width * g), static_cast<float>(rect.height * g));
}

void randomShiftShape(LbfShape& shape) {
  const ShapeBox b = shapeBoundingBox(shape);
  // The angle phi is drawn in [0, 180) degrees and moved to the opposite half when the separate
  // draw r is at least 0.7. The shift is 20% of the box width times cos and 20% of its height
  // times -sin, so angles in the first half move points toward smaller y.
  const double r = std::rand() / two_pow_31;
  double phi = std::rand() * 180.0 / two_pow_31;
  if (r >= 0.7) phi += 180.0;
  const double rad = phi * CV_PI / 180.0;
  const float dx = static_cast<float>((b.max_x - b.min_x) * 0.2 * std::cos(rad));
  const float dy = static_cast<float>(-(b.max_y - b.min_y) * 0.2 * std::sin(rad));
  for (cv::Point2f& p : shape) p += cv::Point2f(dx, dy);
}

cv::Rect scaleRectAboutCentre(const cv::Rect& rect, int imageWidth, int imageHeight, float s) {
  // half is how far each side grows, as a fraction of the size: s = 1.5 on (10, 10, 20, 20) gives
  // half 0.25, origin (5, 5) and size 30 x 30. The right and bottom edges are clipped to the image
  // size and the left and top to 0, so a rectangle that sticks out shrinks.
  const double half = (static_cast<double>(s) - 1) / 2;
  const int x0 = truncToInt(std::floor(rect.x - half * rect.width));
  const int y0 = truncToInt(std::floor(rect.y - half * rect.height));
  const int w = truncToInt(std::floor(static_cast<double>(rect.width) * s));
  const int h = truncToInt(std::floor(static_cast<double>(rect.height) * s));
  const int left = std::max(x0, 0);
  const int top = std::max(y0, 0);
  const long long right = std::min(static_cast<long long>(imageWidth), static_cast<long long>(x0) + w);
  const long long bottom = std::min(static_cast<long long>(imageHeight), static_cast<long long>(y0) + h);
  return cv::Rect(left, top, static_cast<int>(right - left), static_cast<int>(bottom - top));
}

cv::Rect enlargedShapeBox(const LbfShape& shape, int imageWidth, int imageHeight, float s) {
  const ShapeBox b = shapeBoundingBox(shape);
  // The margin is s times the box size on each axis, truncated. The box is inclusive and clipped
  // to [0, imageWidth - 1] x [0, imageHeight - 1], so the width counts both end pixels. Example: x
  // 10..50 with s 0.25 gives margin 10, x from 0 to 60, and width 61.
  const int gx = truncToInt((b.max_x - b.min_x) * s);
  const int gy = truncToInt((b.max_y - b.min_y) * s);
  const int x0 = std::max(truncToInt(b.min_x - gx), 0);
  const int y0 = std::max(truncToInt(b.min_y - gy), 0);
  const long long width = std::min(static_cast<long long>(imageWidth) - 1,
                                   static_cast<long long>(truncToInt(b.max_x + gx))) - x0 + 1;
  const long long height = std::min(static_cast<long long>(imageHeight) - 1,
                                    static_cast<long long>(truncToInt(b.max_y + gy))) - y0 + 1;
  return cv::Rect(x0, y0, static_cast<int>(width), static_cast<int>(height));
}

// dst must already have the size of src; each point is read before its slot is written, so src and
// dst may be the same vector.
void transformPoints(const cv::Mat& matrix, const LbfShape& src, LbfShape& dst) {
  NYX_ASSERT(matrix.rows == 2 && matrix.cols == 3 && matrix.type() == CV_64FC1, 0x00000000);
  NYX_ASSERT(dst.size() == src.size(), 0x00000000);
  const auto m = [&matrix](int r, int c) { return matrix.at<double>(r, c); };
  for (std::size_t i = 0; i < src.size(); ++i) {
    const double x = src[i].x;
    const double y = src[i].y;
    dst[i].x = static_cast<float>(m(0, 0) * x + m(0, 1) * y + m(0, 2));
    dst[i].y = static_cast<float>(m(1, 0) * x + m(1, 1) * y + m(1, 2));
  }
}

void swapPoints(LbfShape& shape, int i, int j) {
  NYX_ASSERT(i >= 0 && j >= 0 && static_cast<std::size_t>(i) < shape.size() &&
                 static_cast<std::size_t>(j) < shape.size(),
             0x00000000);
  std::swap(shape[static_cast<std::size_t>(i)], shape[static_cast<std::size_t>(j)]);
}

void eyeCentresByRanges(const LbfShape& points, const cv::Vec2i& range1, const cv::Vec2i& range2,
                        int step, cv::Point2f& out1, cv::Point2f& out2) {
  // Both means divide by the first range's length integer-divided by step: with range 36..42 and
  // step 1, six points are summed and divided by 6.
  NYX_ASSERT(step > 0, 0x00000000);
  const cv::Vec2i ranges[] = {range1, range2};
  for (const cv::Vec2i& r : ranges)
    NYX_ASSERT(r[0] >= 0 && r[0] < r[1] && static_cast<std::size_t>(r[1]) <= points.size(),
               0x00000000);
  cv::Point2f s1(0.f, 0.f), s2(0.f, 0.f);
  for (int i = range1[0]; i < range1[1]; i += step) s1 += points[static_cast<std::size_t>(i)];
  for (int i = range2[0]; i < range2[1]; i += step) s2 += points[static_cast<std::size_t>(i)];
  const float n = static_cast<float>((range1[1] - range1[0]) / step);
  out1 = cv::Point2f(s1.x / n, s1.y / n);
  out2 = cv::Point2f(s2.x / n, s2.y / n);
}

cv::Rect2f alignShapeByEyes(const LbfShape& reference, LbfShape& shape, const LbfParams& params,
                            int imageWidth, int imageHeight, float, float) {
  // The 19-point model is handled as 18 points, so its last point is neither scaled nor moved; any
  // count outside the list returns the zero rectangle before any check runs.
  int n = params.num_points;
  if (n == 19) n = 18;
  switch (n) {
    case 68:
    case 51:
    case 48:
    case 37:
    case 29:
    case 18:
      break;
    default:
      return cv::Rect2f(0.f, 0.f, 0.f, 0.f);
  }
  const std::size_t count = static_cast<std::size_t>(n);
  NYX_ASSERT(shape.size() >= count, 0x00000000);
  const int step = params.eye_step;
  NYX_ASSERT(step > 0, 0x00000000);
  const cv::Vec2i ranges[] = {params.eye1_range, params.eye2_range};
  for (const cv::Vec2i& r : ranges)
    NYX_ASSERT(r[0] >= 0 && r[0] < r[1] && static_cast<std::size_t>(r[1]) <= shape.size() &&
                   static_cast<std::size_t>(r[1]) <= reference.size(),
               0x00000000);
  // The divisor is the first range's length, used for both eyes of both shapes whatever the step.
  const float len = static_cast<float>(ranges[0][1] - ranges[0][0]);
  const auto eyeMean = [&](const LbfShape& points, const cv::Vec2i& r) {
    cv::Point2f sum(0.f, 0.f);
    for (int i = r[0]; i < r[1]; i += step) sum += points[static_cast<std::size_t>(i)];
    return cv::Point2d(sum.x / len, sum.y / len);
  };
  const cv::Point2d ref1 = eyeMean(reference, ranges[0]);
  const cv::Point2d ref2 = eyeMean(reference, ranges[1]);
  const cv::Point2d own1 = eyeMean(shape, ranges[0]);
  const cv::Point2d own2 = eyeMean(shape, ranges[1]);
  const double ref_dist = cv::norm(ref1 - ref2);
  const double own_dist = cv::norm(own1 - own2);
  NYX_ASSERT_D(own_dist > 0.0 && std::isfinite(ref_dist / own_dist), 0x3c6f0a27,
               "the shape's eye centres coincide");
  const double scale = ref_dist / own_dist;

  // Centroid of the first count points; it is the fixed point of the scaling.
  cv::Point2d centroid(0.0, 0.0);
  for (std::size_t i = 0; i < count; ++i) centroid += cv::Point2d(shape[i].x, shape[i].y);
  centroid *= 1.0 / static_cast<double>(count);
  // Eye midpoint after scaling about the centroid, then the move onto the
  // reference's eye midpoint.
  const cv::Point2d own_mid = (own1 + own2) * 0.5;
  const cv::Point2d ref_mid = (ref1 + ref2) * 0.5;
  // shift moves the scaled eye midpoint onto the reference's: centroid (0, 0), own midpoint (10,
  // 0), scale 2 and reference midpoint (15, 5) give shift (-5, 5).
  const cv::Point2d shift = ref_mid - (centroid + (own_mid - centroid) * scale);
  for (std::size_t i = 0; i < count; ++i) {
    const cv::Point2d p(shape[i].x, shape[i].y);
    const cv::Point2d q = centroid + (p - centroid) * scale + shift;
    shape[i] = cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
  }

  const cv::Rect2f box = squareBoxOfShape(shape);
  // The box is clipped to start at 1 and end at the image size; a box lying entirely outside
  // yields zero width or height rather than a negative one.
  const float x0 = std::max(box.x, 1.f);
  const float y0 = std::max(box.y, 1.f);
  const float x1 = std::min(box.x + box.width, static_cast<float>(imageWidth));
  const float y1 = std::min(box.y + box.height, static_cast<float>(imageHeight));
  return cv::Rect2f(x0, y0, std::max(x1 - x0, 0.f), std::max(y1 - y0, 0.f));
}

LbfShape mirrorShape68(const LbfShape& shape) {
  // The order covers all 68 slots. Ranges 0-16, 17-26, 31-35, 48-54, 55-59, 60-64 and 65-67 are
  // reversed, 27-30 are kept, and slots 36-41 take points from 42-47 while slots 42-47 take points
  // from 36-41, each group rearranged as listed.
  std::vector<int> order;
  for (int i = 16; i >= 0; --i) order.push_back(i);
  for (int i = 26; i >= 17; --i) order.push_back(i);
  for (int i : {27, 28, 29, 30}) order.push_back(i);
  for (int i = 35; i >= 31; --i) order.push_back(i);
  for (int i : {45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40}) order.push_back(i);
  for (int i = 54; i >= 48; --i) order.push_back(i);
  for (int i = 59; i >= 55; --i) order.push_back(i);
  for (int i = 64; i >= 60; --i) order.push_back(i);
  for (int i : {67, 66, 65}) order.push_back(i);
  return reorder(shape, order);
}

LbfShape mirrorShape19(const LbfShape& shape) {
  return reorder(shape, {5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 7, 6, 14, 13, 12, 17, 16, 15});
}

LbfShape mirrorShape48(const LbfShape& shape) {
  // A pair is swapped only when its larger index fits, so shorter shapes keep any point whose
  // partner is missing; each pair lists the smaller index first, so this one check covers both
  // indices.
  static const int pairs[][2] = {{1, 2},   {3, 4},   {5, 7},   {6, 8},   {9, 10},
                                 {11, 12}, {13, 15}, {14, 16}, {17, 18}, {19, 20},
                                 {23, 24}, {25, 27}, {28, 30}, {31, 33}, {34, 36},
                                 {37, 41}, {38, 40}, {42, 43}, {44, 45}, {46, 47}};
  LbfShape out = shape;
  for (const auto& p : pairs)
    if (static_cast<std::size_t>(p[1]) < out.size())
      std::swap(out[static_cast<std::size_t>(p[0])], out[static_cast<std::size_t>(p[1])]);
  return out;
}

}  // namespace fitter
}  // namespace nyx
