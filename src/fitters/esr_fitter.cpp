/*
 * Fits landmarks with an explicit-shape-regression cascade on a square gray crop. fit maps the
 * rotated rectangle onto a crop of side 1.6 S centred at (0.8 S, 0.8 S) and starts from the mean
 * shape shifted to that centre. At each stage, fern tests on differences of sampled pixels pick a
 * bin per fern, and that bin's output, scaled by zone visibility, is added to the shape. The
 * points are mapped back to image coordinates, and when focal > 0 estimatePose iterates against
 * the 3D pose model, using the pseudo-inverse computed once in the constructor. KissRandom
 * supplies values for samples that fall outside the crop.
 */
#include "fitters/esr_fitter.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "utils/coded_assertion.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {
namespace fitter {

namespace {

// Upper bound on pose iterations; the loop may stop earlier once the change in eps falls below
// kPositStop.
constexpr int kPositMaxIterations = 32;
constexpr float kPositStop = 1e-8f;
constexpr float kPitchOffset = 0.15f;

struct Crop {
  cv::Mat pixels;  // d x d, 8-bit gray
  int side = 0;
};

// The value at crop position (x, y): bilinear inside, else the next random
// byte. Inside means the truncated position and its right and lower
// neighbours lie in the crop.
float sampleAt(const Crop& crop, float x, float y, KissRandom& random) {
  // Inside the crop the value is bilinear; for example, x = 2.25 gives xi = 2, with weight 0.75 on
  // column 2 and 0.25 on column 3.
  const float last = static_cast<float>(crop.side - 1);
  if (!(x > -1.f && y > -1.f && x < last && y < last))
    return static_cast<float>(random.next() & 255u);
  const int xi = static_cast<int>(x);
  const int yi = static_cast<int>(y);
  const std::uint8_t* r0 = crop.pixels.ptr<std::uint8_t>(yi);
  const std::uint8_t* r1 = crop.pixels.ptr<std::uint8_t>(yi + 1);
  const float wx0 = static_cast<float>(xi + 1) - x;
  const float wx1 = x - static_cast<float>(xi);
  const float wy0 = static_cast<float>(yi + 1) - y;
  const float wy1 = y - static_cast<float>(yi);
  return wy0 * (wx0 * static_cast<float>(r0[xi]) + wx1 * static_cast<float>(r0[xi + 1])) +
         wy1 * (wx0 * static_cast<float>(r1[xi]) + wx1 * static_cast<float>(r1[xi + 1]));
}

float norm3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

// Unsigned arithmetic wraps modulo 2^32; each call advances two 16-bit multiply-with-carry halves,
// an xorshift on jsr and a linear congruential step, then mixes them.
std::uint32_t KissRandom::next() {
  z = 36969u * (z & 65535u) + (z >> 16);
  w = 18000u * (w & 65535u) + (w >> 16);
  jsr ^= jsr << 17;
  jsr ^= jsr >> 13;
  jsr ^= jsr << 5;
  jcong = 69069u * jcong + 1234567u;
  return (((z << 16) + w) ^ jcong) + jsr;
}

EsrFitter::Shape::Shape(std::vector<cv::Point2f> points_, const Pose& pose_, const cv::RotatedRect& rect_)
    : points(std::move(points_)), pose(pose_), rect(rect_) {}

// Widens the points to double and converts them with keyPointsFromEsr.
NyxKeyPoints EsrFitter::Shape::getKeyPoints() const {
  std::vector<cv::Point2d> pts;
  pts.reserve(points.size());
  for (const cv::Point2f& p : points) pts.emplace_back(p.x, p.y);
  return keyPointsFromEsr(pts);
}

// Every point gets z = 0; no depth is estimated for the shape.
std::vector<cv::Point3f> EsrFitter::Shape::getPoints3D() const {
  std::vector<cv::Point3f> out;
  out.reserve(points.size());
  for (const cv::Point2f& p : points) out.emplace_back(p.x, p.y, 0.f);
  return out;
}

// first is taken from FF_LEFT_EYE and second from FF_RIGHT_EYE.
void EsrFitter::Shape::getEyes(cv::Point2f& first, cv::Point2f& second) const {
  const NyxKeyPoints kp = getKeyPoints();
  const cv::Point2d left = kp.getPoint(NyxKeyPoints::FF_LEFT_EYE);
  const cv::Point2d right = kp.getPoint(NyxKeyPoints::FF_RIGHT_EYE);
  first = cv::Point2f(static_cast<float>(left.x), static_cast<float>(left.y));
  second = cv::Point2f(static_cast<float>(right.x), static_cast<float>(right.y));
}

// A failed load becomes a fileOpenError. The SVD pseudo-inverse of the M x 4 pose model is 4 x M
// and is skipped when there are no pose points.
EsrFitter::EsrFitter(const std::string& esr_database) {
  if (_esr_data.Load(esr_database) != 0)
    throw utils::fileOpenError("_esr_data.Load(esr_database) == 0", esr_database, 0x727ff182);
  _pose_model = _esr_data.pose_model.clone();
  if (_pose_model.rows > 0) cv::invert(_pose_model, _pose_pinv, cv::DECOMP_SVD);
}

cv::Ptr<IShape> EsrFitter::fit(imaget::ImagePtr image, cv::RotatedRect rect, float focal) {
  NYX_ASSERT(image, 0xbbf34f1c);
  const EsrData& m = _esr_data;
  const float S = m.reference_size;
  // The crop side is 1.6 S, so this centre is the crop's midpoint; for example, S = 100 gives a
  // 160 x 160 crop centred at (80, 80).
  const float centre = static_cast<float>(0.8 * S);

  // Image -> crop: rotation about the rectangle's centre scaled to S, the
  // centre moved to (0.8 S, 0.8 S).
  const cv::Point2f c = rect.center;
  // The scale S / width maps the rectangle's width onto S pixels.
  const cv::Mat rotation = cv::getRotationMatrix2D(c, rect.angle, static_cast<double>(S) / rect.size.width);
  cv::Matx23f forward;
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 3; ++k) forward(r, k) = static_cast<float>(rotation.at<double>(r, k));
  forward(0, 2) += centre - c.x;
  forward(1, 2) += centre - c.y;
  cv::Matx23f inverse;
  // The inverse maps crop coordinates to image coordinates; it drives the warp (with
  // WARP_INVERSE_MAP) and the mapping of the final points back to the image.
  cv::invertAffineTransform(forward, inverse);

  Crop crop;
  crop.side = static_cast<int>(1.6f * S);
  // Nearest-neighbour sampling, with pixels outside the image set to 0.
  const imaget::ImagePtr warped =
      imaget::warpAffineImage(true, image, inverse, cv::Size(crop.side, crop.side), false,
                              cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  crop.pixels = warped->getGray();

  // The clone keeps the model's mean shape unchanged across calls.
  cv::Mat shape = m.mean_shape.clone();
  NYX_ASSERT_T(shape.type() == CV_32FC1, "shape.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);
  const int N = m.landmark_count;
  float* s = shape.ptr<float>();
  // Mean positions are stored relative to the crop centre; only x and y are shifted, and the third
  // value is left as it is.
  for (int j = 0; j < N; ++j) {
    s[3 * j] += centre;
    s[3 * j + 1] += centre;
  }

  KissRandom random;
  // Counts without ferns change nothing and size nothing: a model with no
  // group, or no fern per group, walks and allocates no fern.
  const int L = m.stage_count > 0 && m.group_count > 0 ? m.ferns_per_group : 0;
  const int groups = L > 0 ? m.group_count : 0;
  std::vector<double> sums(static_cast<std::size_t>(m.zone_count));
  std::vector<float> visibility(static_cast<std::size_t>(m.zone_count));
  std::vector<int> bins(static_cast<std::size_t>(L));
  for (int t = 0; t < m.stage_count; ++t) {
    const std::size_t st = static_cast<std::size_t>(t);
    std::fill(sums.begin(), sums.end(), 0.0);
    // Recomputed at each stage because the fern outputs also change the third component. A zone's
    // visibility is the sum over its landmarks of (1 - third value) times the zone weight, clamped
    // to 0 to 1, with NaN becoming 0. For example, values 0.2 and 0.6 with weight 0.5 give (0.8 +
    // 0.4) * 0.5 = 0.6.
    for (int j = 0; j < N; ++j) {
      const std::size_t zone = static_cast<std::size_t>(m.landmark_zones[static_cast<std::size_t>(j)]);
      sums[zone] += (1.0 - static_cast<double>(s[3 * j + 2])) * static_cast<double>(m.zone_weights[zone]);
    }
    for (std::size_t z = 0; z < sums.size(); ++z) {
      float v = static_cast<float>(sums[z]);
      if (!(v > 0.f)) v = 0.f;
      if (v > 1.f) v = 1.f;
      visibility[z] = v;
    }
    const std::vector<EsrPoolPoint>& pool = m.pools[st];
    // All L bins of a group are computed before any of its outputs is applied, so the ferns of one
    // group test the same shape; the shape changes only between groups.
    for (int g = 0; g < groups; ++g) {
      for (int l = 0; l < L; ++l) {
        const std::vector<EsrFernTest>& tests = m.fern_tests[st][static_cast<std::size_t>(g * L + l)];
        int bin = 0;
        for (std::size_t i = 0; i < tests.size(); ++i) {
          float values[2];
          const std::int32_t indices[2] = {tests[i].pool_index1, tests[i].pool_index2};
          for (int k = 0; k < 2; ++k) {
            const EsrPoolPoint& p = pool[static_cast<std::size_t>(indices[k])];
            const float xa = s[3 * p.landmark_a], ya = s[3 * p.landmark_a + 1];
            const float dx = s[3 * p.landmark_b] - xa;
            const float dy = s[3 * p.landmark_b + 1] - ya;
            // The point lies at A + alpha * d + beta * (d.y, -d.x), where d = B - A, so it follows
            // the two landmarks' rotation and scale.
            const float x = xa + p.alpha * dx + p.beta * dy;
            const float y = ya + p.alpha * dy - p.beta * dx;
            values[k] = sampleAt(crop, x, y, random);
          }
          // A passing test i sets bit i, so F tests give a bin from 0 to 2^F - 1; for example,
          // passing tests 0 and 2 give bin 5.
          if (values[0] - values[1] - static_cast<float>(tests[i].threshold) > 0.f) bin |= 1 << i;
        }
        bins[static_cast<std::size_t>(l)] = bin;
      }
      for (int l = 0; l < L; ++l) {
        const std::size_t f = static_cast<std::size_t>(g * L + l);
        // The output is scaled by the visibility of the fern's zone, computed at the start of the
        // stage.
        const float v = visibility[static_cast<std::size_t>(m.fern_zones[st][f])];
        const float* out = m.fern_outputs[st][f][static_cast<std::size_t>(bins[static_cast<std::size_t>(l)])].ptr<float>();
        for (int i = 0; i < 3 * N; ++i) s[i] += v * out[i];
      }
    }
  }

  std::vector<cv::Point2f> points(static_cast<std::size_t>(N));
  for (int j = 0; j < N; ++j) {
    const float x = s[3 * j], y = s[3 * j + 1];
    points[static_cast<std::size_t>(j)] = cv::Point2f(inverse(0, 0) * x + inverse(0, 1) * y + inverse(0, 2),
                                                      inverse(1, 0) * x + inverse(1, 1) * y + inverse(1, 2));
  }
  // A focal of zero or less yields a default Pose without any estimation.
  const Pose pose = focal > 0.f ? estimatePose(points, image->cols, image->rows, focal) : Pose{};
  return cv::makePtr<Shape>(std::move(points), pose, rect);
}

Pose EsrFitter::estimatePose(const std::vector<cv::Point2f>& points, int image_cols, int image_rows,
                             float focal) const {
  const int M = _pose_model.rows;
  if (M == 0) return Pose{};
  // Image coordinates are re-centred on the image midpoint before the iteration.
  const float half_cols = static_cast<float>(image_cols) / 2.f;
  const float half_rows = static_cast<float>(image_rows) / 2.f;
  std::vector<cv::Point2f> u(static_cast<std::size_t>(M));
  for (int i = 0; i < M; ++i) {
    const cv::Point2f& p = points[static_cast<std::size_t>(_esr_data.pose_landmarks[static_cast<std::size_t>(i)])];
    u[static_cast<std::size_t>(i)] = cv::Point2f(p.x - half_cols, p.y - half_rows);
  }
  // With every eps set to 1 the first pass is a scaled orthographic fit; later passes use the eps
  // computed from the previous pose.
  std::vector<float> eps(static_cast<std::size_t>(M), 1.f), next(static_cast<std::size_t>(M));
  float I[4] = {}, J[4] = {}, K[3] = {};
  float mean_scale = 0.f, Z0 = 0.f;
  for (int iteration = 0; iteration < kPositMaxIterations; ++iteration) {
    for (int r = 0; r < 4; ++r) {
      const float* b = _pose_pinv.ptr<float>(r);
      float si = 0.f, sj = 0.f;
      for (int i = 0; i < M; ++i) {
        si += b[i] * (eps[static_cast<std::size_t>(i)] * u[static_cast<std::size_t>(i)].x);
        sj += b[i] * (eps[static_cast<std::size_t>(i)] * u[static_cast<std::size_t>(i)].y);
      }
      I[r] = si;
      J[r] = sj;
    }
    const float lenI = norm3(I), lenJ = norm3(J);
    // The inverse lengths of the first three components give the scale, and their mean times focal
    // gives the depth Z0.
    const float a = 1.f / lenI, b = 1.f / lenJ;
    for (int k = 0; k < 3; ++k) {
      I[k] /= lenI;
      J[k] /= lenJ;
    }
    K[0] = I[1] * J[2] - I[2] * J[1];
    K[1] = I[2] * J[0] - I[0] * J[2];
    K[2] = I[0] * J[1] - I[1] * J[0];
    mean_scale = (a + b) / 2.f;
    Z0 = mean_scale * focal;
    float change = 0.f;
    for (int i = 0; i < M; ++i) {
      const float* row = _pose_model.ptr<float>(i);
      // Each point's new eps is 1 + K . P / Z0, which corrects the projection for its depth.
      const float e = 1.f + K[0] * row[0] / Z0 + K[1] * row[1] / Z0 + K[2] * row[2] / Z0;
      const float diff = e - eps[static_cast<std::size_t>(i)];
      change += diff * diff;
      next[static_cast<std::size_t>(i)] = e;
    }
    // Stops when the root of the summed squared change in eps is below kPositStop; otherwise the
    // loop ends after kPositMaxIterations passes.
    if (std::sqrt(change) < kPositStop) break;
    eps.swap(next);
  }
  // Translation x and y come from the fourth components times the scale and z is Z0; the three
  // angles come from atan2, and the last has kPitchOffset subtracted.
  const Pose pose{I[3] * mean_scale,
                  J[3] * mean_scale,
                  Z0,
                  std::atan2(J[0], I[0]),
                  std::atan2(-K[0], std::sqrt(K[1] * K[1] + K[2] * K[2])),
                  std::atan2(K[1], K[2]) - kPitchOffset};
  // A degenerate layout (coplanar or coincident points) gives no pose.
  for (float v : pose)
    if (!std::isfinite(v)) return Pose{};
  return pose;
}

// Builds the rectangle with rectFromEyes and runs the same fit.
cv::Ptr<IShape> EsrFitter::fitByEyes(imaget::ImagePtr image, cv::Point2f first_eye, cv::Point2f second_eye,
                                     float focal) {
  return fit(std::move(image), rectFromEyes(first_eye, second_eye), focal);
}

// Points stay in the model's own frame, not in crop or image coordinates, and the rectangle is S x
// S at the origin with angle 0.
cv::Ptr<IShape> EsrFitter::meanShape() const {
  const int N = _esr_data.landmark_count;
  std::vector<cv::Point2f> points(static_cast<std::size_t>(N));
  const float* mean = _esr_data.mean_shape.ptr<float>();
  for (int j = 0; j < N; ++j) points[static_cast<std::size_t>(j)] = cv::Point2f(mean[3 * j], mean[3 * j + 1]);
  const float S = _esr_data.reference_size;
  return cv::makePtr<Shape>(std::move(points), Pose{}, cv::RotatedRect(cv::Point2f(0.f, 0.f), cv::Size2f(S, S), 0.f));
}

}  // namespace fitter
}  // namespace nyx
