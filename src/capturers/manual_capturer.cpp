/*
 * Turns face points that a caller supplies into samples, rather than finding faces itself. The
 * constructor reads the downscale flag and then, unless `DONOTHING` is 1, uses `fitter_type` to
 * build one or two fitters and the matching points source. Eye capture with no fitters gives a
 * two-eye sample in a square box; with fitters, it fits points from the two eyes and keeps the
 * fitted pose and visibility. Point capture picks a converter by the number of points. Automatic
 * capture and runtime parameters throw, and every manual path fails if the sample comes out too
 * small.
 */
#include "capturers/manual_capturer.hpp"

#include <algorithm>
#include <cmath>

#include "capturers/fitter_makers.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::fitter::NyxKeyPoints;


// Builds a set with the left eye first, then the right eye; the source stays undefined because no
// fitter produced the points, and `check()` runs on the finished set.
NyxKeyPoints twoEyeSet(cv::Point2f left_eye, cv::Point2f right_eye) {
  NyxKeyPoints set;
  set.points_source = NyxKeyPoints::PS_UNDEFINED;
  std::vector<NyxKeyPoints::Point> points(2);
  points[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  points[0].x = left_eye.x;
  points[0].y = left_eye.y;
  points[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  points[1].x = right_eye.x;
  points[1].y = right_eye.y;
  set.setPoints(points);
  set.check();
  return set;
}

// Centre between the eyes, side three eye distances.
cv::RotatedRect eyesRect(cv::Point2f left_eye, cv::Point2f right_eye) {
  const double dx = static_cast<float>(left_eye.x - right_eye.x);
  const double dy = static_cast<float>(left_eye.y - right_eye.y);
  // Example: eyes at (100,50) and (140,80) give dx=-40, dy=-30 and d=50, so the box is centred at
  // (120,65) with side 150 and angle 0.
  const double d = std::sqrt(dx * dx + dy * dy);
  const cv::Point2f centre((left_eye.x + right_eye.x) * 0.5f, (left_eye.y + right_eye.y) * 0.5f);
  const float side = static_cast<float>(3 * d);
  return cv::RotatedRect(centre, cv::Size2f(side, side), 0);
}

// Works for any point type with x and y, and a z member is ignored; `points` must not be empty
// because `front()` seeds the bounds.
template <class P>
cv::RotatedRect boundingRect(const std::vector<P>& points) {
  float min_x = static_cast<float>(points.front().x), max_x = min_x;
  float min_y = static_cast<float>(points.front().y), max_y = min_y;
  for (const P& p : points) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  // Example: points (10,20), (30,5) and (20,40) span x 10..30 and y 5..40, giving centre
  // (20,22.5), size 20x35 and angle 0.
  return cv::RotatedRect(cv::Point2f((min_x + max_x) * 0.5f, (min_y + max_y) * 0.5f),
                         cv::Size2f(max_x - min_x, max_y - min_y), 0);
}


}  // namespace

ManualCapturer::ManualCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  // Read before the `DONOTHING` check so that the flag holds even when no fitters are built.
  _downscale = config.getInt("downscale_rawsamples_to_preferred_size") != 0;
  // Leaves `_fitters` empty, which sends `manualCaptureEyesImpl` down its eyes-only path.
  if (config.getInt("DONOTHING") == 1) return;
  const std::string fitter_type = config.getString("fitter_type");
  NYX_ASSERT_D(!fitter_type.empty(), 0x4569c640, "error creating ManualCapturer: fitter_type not specified ");
  const FitterMakers makers = fitterMakers();
  // Each branch sets `_points_source` to the layout its fitters produce, and `fitWithFitters`
  // receives it together with the fitters.
  if (fitter_type == "fda") {
    const std::string fda_file = config.getString("fda_file");
    NYX_ASSERT_D(!fda_file.empty(), 0x16b54ef2, "error creating ManualCapturer: fda_file not specified ");
    _fitters.push_back(makers.cnn(nyx::fitter::FDA_FITTER_ID, data_root + fda_file, false, false));
    _points_source = NyxKeyPoints::PS_FDA;
  } else if (fitter_type == "doublelbf") {
    const std::string lbf_fitter1 = config.getString("lbf_fitter1_file");
    const std::string lbf_fitter2 = config.getString("lbf_fitter2_file");
    NYX_ASSERT_D(!lbf_fitter1.empty(), 0xbca75ab0, "error creating Capturer: lbf_fitter1_file not specified ");
    NYX_ASSERT_D(!lbf_fitter2.empty(), 0x950d460c, "error creating Capturer: lbf_fitter2_file not specified ");
    // The two LBF fitters are stored in config order, file1 then file2.
    _fitters.push_back(makers.lbf(data_root + lbf_fitter1));
    _fitters.push_back(makers.lbf(data_root + lbf_fitter2));
    _points_source = NyxKeyPoints::PS_LBF68_29;
  } else if (fitter_type == "mesh") {
    const std::string mesh_file = config.getString("mesh_file");
    NYX_ASSERT_D(!mesh_file.empty(), 0xad8fb712, "error creating Capturer: mesh_file not specified ");
    _fitters.push_back(makers.cnn(nyx::fitter::MESH_FITTER_ID, data_root + mesh_file, false, false));
    _points_source = NyxKeyPoints::PS_MESH;
  } else {
    // An unknown type throws, so a capturer that gets built either has fitters or was built under
    // `DONOTHING`.
    throw NYX_ERROR("error creating Capturer: wrong fitter_type", 0xa2743080);
  }
}

// Only the manual entry points are supported here.
std::vector<RawSample> ManualCapturer::captureImpl(const imaget::ImagePtr&) {
  throw NYX_ERROR("Capturer::capture not implemented in manual_capturer", 0x7578920a);
}

void ManualCapturer::setParameterImpl(const std::string&, double) {
  throw NYX_ERROR("manual capturer has no parameters to set in runtime", 0xbc76fb8f);
}

RawSample ManualCapturer::manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f left_eye,
                                                cv::Point2f right_eye) {
  bool fail_low_size = false;
  // The no-fitter path passes zero pose and the fixed trailing values 1.0f and 0.0f in place of
  // fitted visibility.
  if (_fitters.empty()) {
    RawSample sample = makeRawSample(_downscale, image, twoEyeSet(left_eye, right_eye), eyesRect(left_eye, right_eye),
                                     -1, CAPTURER_TYPE_FRONTAL, fail_low_size, NyxKeyPoints(), 0, 0, 0, 1.0f, 0.0f);
    NYX_ASSERT_D(!fail_low_size, 0x09cbab10, "Capturer::manualCapture error: too low size ");
    return sample;
  }
  // Uses the larger image side as the focal value; a 640x480 image gives 640.
  const std::int32_t focal = std::max(image->cols, image->rows);
  const FittedKeyPoints fitted = fitWithFitters(_points_source, _fitters, image, focal, left_eye, right_eye);
  const float visibility = fitted.keypoints.face_visibility_score;
  // The set's face visibility is kept as the sample's face visibility score
  // as well as its score.
  RawSample sample = makeRawSample(_downscale, image, fitted.keypoints, boundingRect(fitted.keypoints.points), -1,
                                   CAPTURER_TYPE_FRONTAL, fail_low_size, NyxKeyPoints(), poseDegrees(fitted.yaw),
                                   poseDegrees(fitted.pitch), poseDegrees(fitted.roll), visibility, visibility);
  NYX_ASSERT_D(!fail_low_size, 0xaa171378, "Capturer::manualCapture error: too low size ");
  return sample;
}

RawSample ManualCapturer::manualCapturePointsImpl(const imaget::ImagePtr& image,
                                                  const std::vector<cv::Point3f>& points) {
  namespace sizes = nyx::fitter::points_set_sizes;
  // Signed so that it compares directly with the size constants.
  const long n = static_cast<long>(points.size());
  // Any count other than the seven listed fails here, before any conversion.
  NYX_ASSERT_TD(n == sizes::mesh_points_count || n == sizes::fda_points_count ||
                    n == sizes::only_eyes_points_count || n == sizes::esr_points_count ||
                    n == sizes::lbf_29_points_count || n == sizes::lbf_68_points_count ||
                    n == sizes::lbf_68_29_points_count,
                "points.size() == points_set_sizes::mesh_points_count || points.size() == "
                "points_set_sizes::fda_points_count || points.size() == points_set_sizes::only_eyes_points_count || "
                "points.size() == points_set_sizes::esr_points_count || points.size() == "
                "points_set_sizes::lbf_29_points_count || points.size() == points_set_sizes::lbf_68_points_count || "
                "points.size() == points_set_sizes::lbf_68_29_points_count",
                0x87eb4646, "Capturer::manualCapture error: wrong points count ");
  // Keeps both precisions because the LBF and ESR converters take doubles while the FDA converter
  // takes floats; the mesh converter uses the 3D points as given.
  std::vector<cv::Point2d> xy;
  std::vector<cv::Point2f> xy_float;
  for (const cv::Point3f& p : points) {
    xy.emplace_back(p.x, p.y);
    xy_float.emplace_back(p.x, p.y);
  }
  NyxKeyPoints keypoints;
  cv::RotatedRect rect;
  // With two points, the first is the left eye and the second the right; z is dropped.
  if (n == static_cast<long>(sizes::only_eyes_points_count)) {
    const cv::Point2f left(points[0].x, points[0].y), right(points[1].x, points[1].y);
    keypoints = twoEyeSet(left, right);
    rect = eyesRect(left, right);
  } else {
    // The first matching count wins, and any remaining count allowed by the assertion, the two
    // 68-based sizes, falls through to `keyPointsFromLbf68`.
    if (n == static_cast<long>(sizes::fda_points_count))
      keypoints = nyx::fitter::keyPointsFromFda21(xy_float, {});
    else if (n == static_cast<long>(sizes::lbf_29_points_count))
      keypoints = nyx::fitter::keyPointsFromLbf29(xy);
    else if (n == static_cast<long>(sizes::esr_points_count))
      keypoints = nyx::fitter::keyPointsFromEsr(xy);
    else if (n == static_cast<long>(sizes::mesh_points_count))
      keypoints = nyx::fitter::keyPointsFromMesh470(points, {});
    else
      keypoints = nyx::fitter::keyPointsFromLbf68(xy);
    // The box spans every supplied point in x and y.
    rect = boundingRect(points);
  }
  // Fails if a converter yields no points.
  NYX_ASSERT(!keypoints.empty(), 0x3d66f0b1);
  bool fail_low_size = false;
  // No fitting is done here, so the pose is zero and the trailing values are the same fixed ones
  // used by the eyes-only path.
  RawSample sample = makeRawSample(_downscale, image, keypoints, rect, -1, CAPTURER_TYPE_FRONTAL, fail_low_size,
                                   NyxKeyPoints(), 0, 0, 0, 1.0f, 0.0f);
  NYX_ASSERT_D(!fail_low_size, 0x9c198240, "Capturer::manualCapture error: too low size ");
  return sample;
}

}  // namespace lumivex
}  // namespace zorb
