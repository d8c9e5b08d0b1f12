/*
 * Builds face tracks and carries them from frame to frame. newTrack fits the CNN fitter to a
 * detection. fitFdaBox then turns the fitted landmarks into a face box by a small least-squares
 * fit, with derivatives from the Dual4 helpers, and fillFromShape stores that box with the wider
 * rectangle from trackRectFromBox. trackToFrame moves a track to a later frame: estimateShift
 * predicts the motion, by optical flow or in legacy mode by a colour pattern search, and
 * refitShifted refits the shape there and updates the counters filterTracks reads. The fitter must
 * be a CNNFitterBase.
 */
#include "trackers/fda_tracker.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "fitters/cnn_fitter_base.hpp"
#include "trackers/color_pattern_search.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {
namespace fdatracker {

namespace {

// Dual4 carries a value v and its derivatives d with respect to four parameters; these helpers
// apply each operation to both parts, so the derivatives follow the arithmetic.
Dual4 scaled(const Dual4& a, float s) {
  Dual4 r;
  r.v = a.v * s;
  for (int k = 0; k < 4; ++k) r.d[k] = a.d[k] * s;
  return r;
}

Dual4 minus(const Dual4& a, const Dual4& b) {
  Dual4 r;
  r.v = a.v - b.v;
  for (int k = 0; k < 4; ++k) r.d[k] = a.d[k] - b.d[k];
  return r;
}

Dual4 plus(const Dual4& a, const Dual4& b) {
  Dual4 r;
  r.v = a.v + b.v;
  for (int k = 0; k < 4; ++k) r.d[k] = a.d[k] + b.d[k];
  return r;
}

// Seeds a value whose derivative in one slot is given; a negative slot gives a constant. fitFdaBox
// uses slots 0 to 3 for angle, size, centre x and centre y.
Dual4 dual(float v, int slot, float derivative) {
  Dual4 r;
  r.v = v;
  if (slot >= 0) r.d[slot] = derivative;
  return r;
}

// Half-open bounds: a point at x equal to cols, or y equal to rows, is outside.
bool insideImage(const imaget::ImagePtr& image, float x, float y) {
  return x >= 0 && y >= 0 && x < static_cast<float>(image->cols) && y < static_cast<float>(image->rows);
}

}  // namespace

// Builds the 2x3 affine map [out0 out1 out2; out3 out4 out5]. It rotates by the angle, scales by
// size / scaleDivisor and sends (originX, originY) to (centreX, centreY); xScale multiplies the
// first column. Example: angle 0, size 200 and divisor 100 give out0 = out4 = 2, out1 = out3 = 0
// and out2 = centreX - 2·originX.
void similarityTransformDual(const Dual4& cosA, const Dual4& sinA, const Dual4& size, const Dual4& centreX,
                             const Dual4& centreY, const float& scaleDivisor, const float& originX,
                             const float& originY, float xScale, Dual4 out[6]) {
  const float inverse = 1.0f / scaleDivisor;
  const Dual4 k = scaled(size, inverse);
  const float q = originX, r = originY;
  out[0] = scaled(multiplyDual4(cosA, k), xScale);
  out[1] = multiplyDual4(scaled(sinA, -1.0f), k);
  out[3] = scaled(multiplyDual4(sinA, k), xScale);
  out[4] = multiplyDual4(cosA, k);
  // The translations are solved last so the origin lands exactly on the centre: out0·q + out1·r +
  // out2 = centreX, and likewise for y.
  out[5] = minus(minus(centreY, scaled(out[3], q)), scaled(out[4], r));
  out[2] = minus(minus(centreX, scaled(out[0], q)), scaled(out[1], r));
}

// Fits a box (angle, size, centre) to the shape's points with up to ten Gauss-Newton steps,
// comparing the points with a mean model placed by similarityTransformDual. The fitted box is kept
// only if it lowers the weighted error by at least 10% from the starting rectangle; otherwise the
// shape's own rectangle is returned.
FdaBox fitFdaBox(const cv::Ptr<fitter::IShape>& shape, const fitter::CNNFitterParams& fda_params) {
  using data::context::v2::Context;
  const Context& additional = fda_params.params;
  const Context& mean_points = additional.at("mean_points");
  const Context& points_weights = additional.at("points_weights");
  NYX_ASSERT_T(additional.at("means_count").get<int>() == 3,
               "fda_params.additional_params.at(\"means_count\").get<int>() == 3", 0x5202f62f);
  NYX_ASSERT(shape, 0x5202f62f);
  const std::vector<cv::Point2f> points = shape->getPoints();
  const auto* cnn = dynamic_cast<const fitter::CNNFitterBase::Shape*>(shape.get());
  const std::size_t n = static_cast<std::size_t>(std::max(0, fda_params.points_count));
  // The tables and the shape must cover every point the fit reads.
  NYX_ASSERT_D(points.size() >= n && mean_points.size() >= n && points_weights.size() >= n &&
                   (cnn == nullptr || cnn->pointsVisibility().size() >= n),
               0x6a1f0d3e, "points_count " << n << ", shape points " << points.size());
  const fitter::Pose pose = shape->getPose();
  // The mean model blends three stored means by the sine of pose element 4, and the three weights
  // always sum to 1. Sine 0.3 gives 0.7 of mean 0 and 0.3 of mean 1; sine -0.5 gives 0.5 each of
  // means 0 and 2.
  const float yaw_sine = std::sin(pose[4]);
  float w0, w1, w2;
  if (yaw_sine >= 0) {
    w0 = 1 - yaw_sine;
    w1 = yaw_sine;
    w2 = 0;
  } else {
    w0 = 1 + yaw_sine;
    w1 = 0;
    w2 = -yaw_sine;
  }
  std::vector<cv::Point2f> model(n);
  std::vector<float> omega(n);
  for (std::size_t j = 0; j < n; ++j) {
    const Context& means = mean_points[static_cast<int>(j)];
    const cv::Point2f m0 = means[0].get<cv::Point2f>(), m1 = means[1].get<cv::Point2f>(),
                      m2 = means[2].get<cv::Point2f>();
    model[j] = m0 * w0 + m1 * w1 + m2 * w2;
    // Each point counts by its visibility times its stored weight; a shape not from the CNN fitter
    // counts every point as fully visible.
    const float visibility = cnn ? cnn->pointsVisibility()[j] : 1.0f;
    omega[j] = visibility * points_weights[static_cast<int>(j)].get<float>();
  }
  const cv::RotatedRect rect = shape->getRect();
  float theta = static_cast<float>(rect.angle * CV_PI / 180.0);
  float R = std::max(rect.size.width, rect.size.height);
  float X = rect.center.x, Y = rect.center.y;
  // Model points are in CNN input coordinates: the input centre c is sent to the box centre, and
  // input_rr_size model units become R pixels.
  const float c = (static_cast<float>(fda_params.cnn_input_size) - 1.0f) / 2.0f;
  const float b = fda_params.input_rr_size;
  double first_cost = 0, best_cost = 0;
  float best[4] = {theta, R, X, Y};
  for (int i = 0; i < 10; ++i) {
    // R is kept at 1 or more so the transform never collapses to zero scale.
    R = std::max(R, 1.0f);
    const float ct = std::cos(theta), st = std::sin(theta);
    Dual4 T[6];
    similarityTransformDual(dual(ct, 0, -st), dual(st, 0, ct), dual(R, 1, 1), dual(X, 2, 1), dual(Y, 3, 1), b, c, c,
                            1.0f, T);
    cv::Matx44d A = cv::Matx44d::zeros();
    cv::Vec4d bv(0, 0, 0, 0);
    double cost = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Each model point is mapped together with its derivatives. The negated derivatives, times
      // the weight, form Jacobian rows, which are summed into the lower triangle of A and into bv.
      const Dual4 qx = plus(plus(scaled(T[0], model[j].x), scaled(T[1], model[j].y)), T[2]);
      const Dual4 qy = plus(plus(scaled(T[3], model[j].x), scaled(T[4], model[j].y)), T[5]);
      const double rx = static_cast<double>(points[j].x) - qx.v, ry = static_cast<double>(points[j].y) - qy.v;
      const double w = omega[j];
      cost += w * (rx * rx + ry * ry);
      double gx[4], gy[4];
      for (int k = 0; k < 4; ++k) {
        gx[k] = -static_cast<double>(qx.d[k]) * w;
        gy[k] = -static_cast<double>(qy.d[k]) * w;
      }
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l <= k; ++l) A(k, l) += gx[k] * gx[l] + gy[k] * gy[l];
        bv[k] += gx[k] * w * rx + gy[k] * w * ry;
      }
    }
    double d[4];
    // Dividing by the square root of each diagonal entry puts every parameter's column at unit
    // size, so the angle in radians and the pixel terms get comparable scale. The 1e-6 keeps the
    // division finite when a column is all zero, e.g. when every point weight is 0.
    for (int k = 0; k < 4; ++k) d[k] = 1.0 / std::sqrt(A(k, k) + 1e-6);
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l <= k; ++l) A(k, l) *= d[k] * d[l];
      bv[k] *= d[k];
    }
    // The normal matrix is symmetric: its upper triangle mirrors the lower.
    for (int k = 0; k < 4; ++k)
      for (int l = k + 1; l < 4; ++l) A(k, l) = A(l, k);
    cv::Mat solution;
    // SVD still returns a solution when A is singular.
    cv::solve(cv::Mat(A), cv::Mat(bv), solution, cv::DECOMP_SVD);
    const cv::Vec4d x(solution.at<double>(0), solution.at<double>(1), solution.at<double>(2), solution.at<double>(3));
    // cost belongs to the parameters before this pass's step, so those are what best stores. From
    // the fourth pass on, a cost that does not beat the best and is above 95% of it ends the loop.
    if (i == 0) {
      first_cost = best_cost = cost;
      best[0] = theta;
      best[1] = R;
      best[2] = X;
      best[3] = Y;
    } else if (cost < best_cost) {
      best_cost = cost;
      best[0] = theta;
      best[1] = R;
      best[2] = X;
      best[3] = Y;
    } else if (cost > 0.95 * best_cost && i > 2) {
      break;
    }
    // The step was solved in scaled units, so each part is multiplied back by its scale. The step
    // taken on the last pass is never evaluated.
    theta -= static_cast<float>(x[0] * d[0]);
    R -= static_cast<float>(x[1] * d[1]);
    X -= static_cast<float>(x[2] * d[2]);
    Y -= static_cast<float>(x[3] * d[3]);
  }
  FdaBox box;
  // Example: a first cost of 1000 and a best of 850 keep the fit, since 900 ≥ 850; a best of 950
  // falls back to the shape rectangle. The fitted box is 0.8·R wide and R high, with its angle
  // converted back to degrees.
  if (first_cost * 0.9 >= best_cost) {
    box = {best[2], best[3], 0.8f * best[1], best[1], static_cast<float>(best[0] * 180.0 / CV_PI)};
  } else {
    box = {rect.center.x, rect.center.y, rect.size.width, rect.size.height, rect.angle};
  }
  return box;
}

// The tracking rectangle is the box enlarged 1.3 times, moved 0.15 of its height toward the box's
// top, and moved sideways by half its width times the sine of pose element 4. Image y grows
// downward, so the top is at smaller y. Example: a box centred at (100, 100), 80 by 100, angle 0,
// sine 0.2 gives centre (92, 85) and size 104 by 130. Without a shape the sine is 0.
FdaBox trackRectFromBox(const FdaBox& box, const cv::Ptr<fitter::IShape>& shape) {
  const float psi = shape ? shape->getPose()[4] : 0.0f;
  const float a = static_cast<float>(box.angle * CV_PI / 180.0);
  const float sa = std::sin(a), ca = std::cos(a), sp = std::sin(psi);
  FdaBox r;
  r.x = box.x + 0.15f * box.height * sa - 0.5f * box.width * sp * ca;
  r.y = box.y - 0.15f * box.height * ca - 0.5f * box.width * sp * sa;
  r.width = 1.3f * box.width;
  r.height = 1.3f * box.height;
  r.angle = box.angle;
  return r;
}

// Each box angle as (sin, cos); the dot product of two such vectors is the cosine of their angle
// difference, the quantity sameFace compares.
std::vector<cv::Vec2f> angleUnitVectors(const std::vector<TrackState>& tracks) {
  std::vector<cv::Vec2f> out;
  out.reserve(tracks.size());
  for (const TrackState& t : tracks) {
    const double a = t.box_angle * CV_PI / 180.0;
    out.emplace_back(static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a)));
  }
  return out;
}

// Returns an 8-bit 3-channel image; input already of that type is returned as is, sharing its
// data.
cv::Mat toBgr8(const cv::Mat& m) {
  if (m.type() == CV_8UC3) return m;
  cv::Mat r = m;
  // convertTo changes only the depth, so a 3-channel input is finished here.
  if (r.depth() != CV_8U) {
    r.convertTo(r, CV_8UC3);
    if (r.type() == CV_8UC3) return r;
  }
  if (r.channels() != 3 && (static_cast<std::size_t>(r.cols) * r.channels()) % 3 == 0) r = r.reshape(3, r.rows);
  // Gray and 4-channel layouts are converted to BGR; any other layout goes through convertTo.
  if (r.type() != CV_8UC3) {
    cv::Mat converted;
    if (r.channels() == 1)
      cv::cvtColor(r, converted, cv::COLOR_GRAY2BGR);
    else if (r.channels() == 4)
      cv::cvtColor(r, converted, cv::COLOR_BGRA2BGR);
    else
      r.convertTo(converted, CV_8UC3);
    r = converted;
  }
  return r;
}

// Only the non-legacy mode creates the optical flow tracker, and only that mode uses it in
// estimateShift.
FDATracker::FDATracker(const cv::Ptr<fitter::IFitter>& fitter, bool use_legacy)
    : use_legacy_tracker(use_legacy), _fitter(fitter) {
  if (!use_legacy_tracker) optical_flow_tracker = cv::makePtr<facetrackerscommon::cvOpticalFlowTracker>();
}

// The fit is seeded with the given rectangle, key points and pose. The assertion fails for any
// fitter that is not a CNNFitterBase, as in fdaParams.
cv::Ptr<fitter::IShape> FDATracker::fitCnn(const imaget::ImagePtr& image, const cv::RotatedRect& rect,
                                           const fitter::NyxKeyPoints& key_points, const fitter::Pose& pose) const {
  auto* cnn = dynamic_cast<fitter::CNNFitterBase*>(_fitter.get());
  NYX_ASSERT(cnn != nullptr, 0x6a1f0d3f);
  return cnn->fitWithPrior(image, rect, key_points, pose);
}

// These parameters hold the point count and the mean model tables that fitFdaBox reads.
fitter::CNNFitterParams FDATracker::fdaParams() const {
  auto* cnn = dynamic_cast<fitter::CNNFitterBase*>(_fitter.get());
  NYX_ASSERT(cnn != nullptr, 0x6a1f0d3f);
  return cnn->fitterParams();
}

void FDATracker::fillFromShape(const FdaTrackerParams&, TrackState& state, const cv::Ptr<fitter::IShape>& shape,
                               const FdaBox& box) const {
  state.shape = shape;
  state.box_x = box.x;
  state.box_y = box.y;
  state.box_width = box.width;
  state.box_height = box.height;
  state.box_angle = box.angle;
  const FdaBox r = trackRectFromBox(box, shape);
  state.rect_x = r.x;
  state.rect_y = r.y;
  state.rect_width = r.width;
  state.rect_height = r.height;
  state.rect_angle = r.angle;
}

// Creates a track with a fresh id on the detection's frame. If the detection centre, or the fitted
// box centre, lies outside the image, the track comes back marked tracker_fail, which filterTracks
// removes. Otherwise the fit starts from a square of the rectangle's width, turned by the
// detection's roll, with key points from the two eyes and a default pose.
TrackState FDATracker::newTrack(std::int32_t& next_id, const FdaTrackerParams& params,
                                const detector::DetectedFace& face, const Frame& frame) const {
  NYX_ASSERT_T(frame.image, "frame.image", 0xbdcc5e68);
  TrackState state;
  state.id = next_id++;
  state.frame_id = frame.frame_id;
  const float cx = static_cast<float>(face.rect.x) + static_cast<float>(face.rect.width) / 2.0f;
  const float cy = static_cast<float>(face.rect.y) + static_cast<float>(face.rect.height) / 2.0f;
  if (!insideImage(frame.image, cx, cy)) {
    state.tracker_fail = true;
    return state;
  }
  const fitter::NyxKeyPoints key_points = fitter::keyPointsFromTwoPoints(face.eyes[0], face.eyes[1]);
  const float side = static_cast<float>(face.rect.width);
  const cv::Ptr<fitter::IShape> shape =
      fitCnn(frame.image, cv::RotatedRect({cx, cy}, {side, side}, face.roll), key_points, fitter::Pose{});
  const FdaBox box = fitFdaBox(shape, fdaParams());
  if (!insideImage(frame.image, box.x, box.y)) {
    state.shape = shape;
    state.tracker_fail = true;
    return state;
  }
  fillFromShape(params, state, shape, box);
  const float score = visibilityScore(shape);
  state.confidence = face.score;
  state.confirmed = false;
  // A new track starts with one weak frame unless it is good, and with one bad frame if its
  // visibility is under continue_tracking_threshold.
  state.good = score >= params.good_threshold;
  state.weak_count = state.good ? 0 : 1;
  state.bad_count = score < params.continue_tracking_threshold ? 1 : 0;
  return state;
}

// When disable_tracking_phase1 is set, no shift is estimated and the refit starts from the unmoved
// box.
TrackState FDATracker::trackToFrame(const FdaTrackerParams& params, const Frame& first_frame,
                                    const Frame& second_frame, const TrackState& state_on_first) const {
  NYX_ASSERT(state_on_first.frame_id == first_frame.frame_id, 0xbe6c197e);
  NYX_ASSERT(!state_on_first.tracker_fail, 0x56054cbc);
  const cv::Point2f shift = params.disable_tracking_phase1 ? cv::Point2f(0, 0)
                                                           : estimateShift(first_frame, second_frame, state_on_first);
  return refitShifted(params, first_frame, second_frame, state_on_first, shift);
}

// Refits the shape on the second frame, starting from the previous box moved by shift and using
// the previous key points and pose. The track keeps its id but gets the second frame's frame_id.
TrackState FDATracker::refitShifted(const FdaTrackerParams& params, const Frame& first_frame,
                                    const Frame& second_frame, const TrackState& state_on_first,
                                    cv::Point2f shift) const {
  NYX_ASSERT(second_frame.image, 0xf1d0cfc4);
  NYX_ASSERT(state_on_first.frame_id == first_frame.frame_id, 0x5b645307);
  NYX_ASSERT(!state_on_first.tracker_fail, 0x80994ac1);
  TrackState state;
  state.id = state_on_first.id;
  state.frame_id = second_frame.frame_id;
  const float mx = state_on_first.box_x + shift.x, my = state_on_first.box_y + shift.y;
  if (!insideImage(second_frame.image, mx, my)) {
    state.tracker_fail = true;
    return state;
  }
  NYX_ASSERT(state_on_first.shape, 0x6a1f0d40);
  const cv::Ptr<fitter::IShape> shape = fitCnn(
      second_frame.image,
      cv::RotatedRect({mx, my}, {state_on_first.box_width, state_on_first.box_height}, state_on_first.box_angle),
      state_on_first.shape->getKeyPoints(), state_on_first.shape->getPose());
  const FdaBox box = fitFdaBox(shape, fdaParams());
  if (!insideImage(second_frame.image, box.x, box.y)) {
    state.shape = shape;
    state.tracker_fail = true;
    return state;
  }
  fillFromShape(params, state, shape, box);
  const float score = visibilityScore(shape);
  state.good = score >= params.good_threshold;
  // confirmed stays set once the track has been good on any earlier frame.
  state.confirmed = state_on_first.confirmed || state_on_first.good;
  state.confidence = state_on_first.confidence;
  // weak_count counts consecutive frames without a good fit. For example, with max_weak_count_wait
  // 30, filterTracks removes the track when the count reaches 31.
  state.weak_count = state.good ? 0 : state_on_first.weak_count + 1;
  // When the fit scores below continue_tracking_threshold, the refitted shape is still stored, but
  // the box and rectangle are just the previous ones moved by shift, and bad_count grows. A single
  // fit at or above the threshold resets bad_count to 0.
  if (score < params.continue_tracking_threshold) {
    state.bad_count = state_on_first.bad_count + 1;
    state.box_x = state_on_first.box_x + shift.x;
    state.box_y = state_on_first.box_y + shift.y;
    state.box_width = state_on_first.box_width;
    state.box_height = state_on_first.box_height;
    state.box_angle = state_on_first.box_angle;
    state.rect_x = state_on_first.rect_x + shift.x;
    state.rect_y = state_on_first.rect_y + shift.y;
    state.rect_width = state_on_first.rect_width;
    state.rect_height = state_on_first.rect_height;
    state.rect_angle = state_on_first.rect_angle;
  } else {
    state.bad_count = 0;
  }
  return state;
}

// Predicts how far the track's rectangle centre moved between the frames. The legacy path samples
// a 26 by 26 grid of cells of side v = height / 26 around the centre in the first frame. It then
// searches up to 128 by 128 such cells, centred on the same point, in the second frame. Example:
// height 52 gives 2-pixel cells, a 52-pixel pattern and a 256-pixel search area. Any case it
// cannot handle returns a zero shift.
cv::Point2f FDATracker::estimateShift(const Frame& first_frame, const Frame& second_frame,
                                      const TrackState& state_on_first) const {
  NYX_ASSERT(state_on_first.frame_id == first_frame.frame_id, 0xb3cb68fb);
  NYX_ASSERT(first_frame.image, 0x97ac9114);
  NYX_ASSERT(second_frame.image, 0xea0a4e18);
  NYX_ASSERT(first_frame.image->colored, 0xa800a21e);
  NYX_ASSERT(second_frame.image->colored, 0x86b3cb9f);
  NYX_ASSERT(first_frame.image->original_format == second_frame.image->original_format, 0xbb422e0d);
  NYX_ASSERT(!state_on_first.tracker_fail, 0x09b57484);
  const fitter::NyxKeyPoints key_points = state_on_first.shape ? state_on_first.shape->getKeyPoints()
                                                                : fitter::NyxKeyPoints();
  const float cx = state_on_first.rect_x, cy = state_on_first.rect_y;
  const float w = state_on_first.rect_width, h = state_on_first.rect_height, a = state_on_first.rect_angle;
  if (!use_legacy_tracker) {
    bool measured = false;
    const cv::Point2f shift =
        optical_flow_tracker->trackShift(first_frame.image, state_on_first.rect(), key_points, second_frame.image,
                                         &measured);
    // No point followed: no estimate, not a jump.
    return measured ? shift : cv::Point2f(0, 0);
  }
  const float v = h / 26.0f;
  // A non-positive or non-finite cell size, or a non-finite centre, gives no estimate.
  if (!(v > 0) || !std::isfinite(v) || !std::isfinite(cx) || !std::isfinite(cy)) return {0, 0};
  const float ox = cx - 12.5f * v, oy = cy - 12.5f * v;
  float sx = cx - 63.5f * v, sy = cy - 63.5f * v;
  const int W2 = second_frame.image->cols, H2 = second_frame.image->rows;
  // Clips the search grid to the image. A negative start moves forward by its whole-pixel part and
  // drops the cells before it; cells past the far edge are dropped too. Example: start -10.3, v 2,
  // extent 200 gives start -0.3 and 128 - 5 = 123 cells; the last sample at 243 is past 199, so
  // 123 - 22 = 101 cells remain.
  auto clip = [v](float& s, int extent) {
    int cells = 128;
    const double x0 = std::trunc(static_cast<double>(s));
    if (x0 < 0) {
      s = static_cast<float>(s - x0);
      cells = static_cast<int>(std::trunc(128.0 - (-x0) / v));
    }
    const double x1 = std::trunc(static_cast<double>(s) + static_cast<double>(v) * (cells - 1));
    if (x1 >= extent) cells = static_cast<int>(std::trunc(cells - (x1 - extent + 1) / v));
    return cells;
  };
  int width = clip(sx, W2), height = clip(sy, H2);
  // The search grid must be more than 28 cells each way, larger than the 26-cell pattern, and is
  // then rounded up to an even count.
  if (width <= 28 || height <= 28) return {0, 0};
  width += width % 2;
  height += height % 2;
  // The pattern mask is the rectangle's ellipse in cell units, centred at 12.5 to match ox and oy.
  cv::Mat mask = cv::Mat::zeros(26, 26, CV_8UC1);
  cv::ellipse(mask, cv::RotatedRect({12.5f, 12.5f}, {w / v, h / v}, a), cv::Scalar(255), cv::FILLED, cv::LINE_8);
  const int W1 = first_frame.image->cols, H1 = first_frame.image->rows;
  // Cells whose sample point ox + k·v (or oy + i·v) falls outside -0.5 to cols - 0.5 (or rows -
  // 0.5) of the first image are cleared.
  const double k_lo = std::ceil(-(ox + 0.5) / v), k_hi = std::floor((W1 - ox - 0.5) / v);
  const double i_lo = std::ceil(-(oy + 0.5) / v), i_hi = std::floor((H1 - oy - 0.5) / v);
  double sum_x = 0, sum_y = 0;
  int n = 0;
  for (int i = 0; i < 26; ++i)
    for (int k = 0; k < 26; ++k) {
      if (k < k_lo || k > k_hi || i < i_lo || i > i_hi) mask.at<uchar>(i, k) = 0;
      if (mask.at<uchar>(i, k)) {
        sum_x += k;
        sum_y += i;
        ++n;
      }
    }
  // At least 100 masked cells are needed; their centroid becomes the anchor passed to the pattern
  // search.
  if (n <= 99) return {0, 0};
  const double mx = sum_x / n, my = sum_y / n;
  // Both are inverse maps: cell (k, i) samples pixel (ox + v·k, oy + v·i) of the first image, or
  // (sx + v·k, sy + v·i) of the second, with sx and sy already clipped.
  const cv::Matx23f pattern_map(v, 0, ox, 0, v, oy);
  const cv::Matx23f search_map(v, 0, sx, 0, v, sy);
  const imaget::ImagePtr pattern_warp =
      imaget::warpAffineImage(false, first_frame.image, pattern_map, cv::Size(26, 26), false,
                              cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat pattern_image = pattern_warp->getBgr();
  NYX_ASSERT(pattern_image.type() == CV_8UC3, 0xcb3cfeab);
  const imaget::ImagePtr search_warp =
      imaget::warpAffineImage(false, second_frame.image, search_map, cv::Size(width, height), false,
                              cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat search_image = search_warp->getBgr();
  NYX_ASSERT(search_image.type() == CV_8UC3, 0x14fb4958);
  cv::Mat pattern_mask = mask.clone();
  const cv::Mat A = facetrackerscommon::findColorPattern(
      toBgr8(pattern_image), pattern_mask, cv::Point(static_cast<int>(std::lrint(mx)), static_cast<int>(std::lrint(my))),
      toBgr8(search_image), cv::Point(0, 0), cv::Size(width, height), 20, 30, 0.0, 1000000, 9, false, false, true, true,
      nullptr);
  cv::Mat A32;
  A.convertTo(A32, CV_32F);
  // The match's translation, in search cells, is added to the anchor and mapped to pixels from the
  // search grid's start; subtracting the rectangle centre gives the shift.
  const float tx = A32.at<float>(0, 2), ty = A32.at<float>(1, 2);
  return {static_cast<float>(sx + v * (mx + tx) - cx), static_cast<float>(sy + v * (my + ty) - cy)};
}

}  // namespace fdatracker
}  // namespace nyx
