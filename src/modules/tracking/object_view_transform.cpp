/*
 * Fits a camera-to-view plane homography once, at construction, and applies it per frame to
 * reference points of selected objects' boxes. The constructor reads both calibration point lists
 * with pointsOf and refuses unequal, too short or collinear sets before fitting. It keeps the
 * matrix, which later calls only read. process filters objects by class and score and hands each
 * one to transformObject. That method picks the points by bbox_recalc_method and stores the mapped
 * coordinates under the object's views.
 */
#include "modules/tracking/object_view_transform.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

// Only the first two values of each listed point are read, as x and y.
std::vector<cv::Point2d> pointsOf(Context& list) {
  std::vector<cv::Point2d> points;
  const std::size_t n = list.size();
  for (std::size_t i = 0; i < n; ++i) {
    Context& p = list[static_cast<std::int64_t>(i)];
    points.emplace_back(p[0].retype_as<double>(), p[1].retype_as<double>());
  }
  return points;
}

// Whether every point lies on one line (or the points coincide): no plane
// homography is determined by such points.
bool collinear(const std::vector<cv::Point2d>& points) {
  // front() needs a non-empty list; the constructor checks for at least 4 points before calling
  // this. The point farthest from p0 fixes the direction d that every point is tested against.
  const cv::Point2d p0 = points.front();
  cv::Point2d far = p0;
  for (const cv::Point2d& p : points)
    if (cv::norm(p - p0) > cv::norm(far - p0)) far = p;
  const cv::Point2d d = far - p0;
  const double scale = d.dot(d);
  // A zero (or NaN) squared length means every point coincides with p0, which counts as collinear.
  if (!(scale > 0)) return true;
  for (const cv::Point2d& p : points) {
    const cv::Point2d e = p - p0;
    // The cross product of d and e is zero on the line, and the tolerance scales with |d|².
    // Example: d = (10, 0) and e = (5, 0.00001) give 0.0001 against a bound of 1e-7, so the points
    // are not collinear.
    if (std::abs(d.x * e.y - d.y * e.x) > 1e-9 * scale) return false;
  }
  return true;
}

}  // namespace

ObjectViewTransform::ObjectViewTransform(const Context& config) {
  view_name = getContextValue<std::string>(config, "view_name", "top");
  object_class = getContextValue<std::string>(config, "object_class", "");
  bbox_recalc_method = getContextValue<std::string>(config, "bbox_recalc_method", "");
  confidence_threshold = nyx::data::context::v2::getRetypedContextValue<double>(config, "confidence_threshold", 0.0);
  if (!config.isMap()) throw std::runtime_error("Context has no item calibration");
  Context calibration = config.contains("calibration") ? Context(config.at("calibration")) : Context();
  if (!calibration.isMap()) throw std::runtime_error("Context has no item camera_points");
  if (!calibration.contains("camera_points")) throw std::runtime_error("Context has no item camera_points");
  if (!calibration.contains("view_points")) throw std::runtime_error("Context has no item view_points");
  const std::vector<cv::Point2d> camera = pointsOf(calibration["camera_points"]);
  const std::vector<cv::Point2d> view = pointsOf(calibration["view_points"]);
  NYX_ASSERT_ANON_D(camera.size() == view.size(), 0x13f82c5d, "calibration points count for camera and view is not equal");
  NYX_ASSERT_ANON_D(camera.size() >= 4, 0x61cc6341, "calibration points count shouldn't be less 4");
  NYX_ASSERT_ANON_D(!collinear(camera) && !collinear(view), 0x2c7e91a1,
                    "no homography can be fitted to the calibration points");
  // Method 0 fits all point pairs by least squares. An OpenCV exception is turned into an empty
  // matrix, so both kinds of failure reach the single check below.
  try {
    homography = cv::findHomography(camera, view, 0);
  } catch (const cv::Exception&) {
    homography.release();
  }
  // checkRange rejects a matrix holding NaN or infinite entries, which a degenerate fit can give.
  NYX_ASSERT_ANON_D(!homography.empty() && cv::checkRange(homography), 0x2c7e91a1,
                    "no homography can be fitted to the calibration points");
}

void ObjectViewTransform::process(Context& data) {
  if (!data.contains("objects")) return;
  Context& objects = data["objects"];
  // An empty "objects" value gives no loop turns instead of asking for its size.
  const std::size_t n = objects.isEmpty() ? 0 : objects.size();
  for (std::size_t i = 0; i < n; ++i) {
    Context& object = objects[static_cast<std::int64_t>(i)];
    // The class is read from every object, even when object_class is empty and selects all
    // classes.
    const std::string cls = object["class"].get<std::string>();
    if (!object_class.empty() && object_class != cls) continue;
    // A score exactly at the threshold is transformed; with the default of 0, every non-negative
    // score passes.
    if (object["score"].get<double>() >= confidence_threshold) transformObject(object);
  }
}

void ObjectViewTransform::transformObject(Context& object) {
  Context& bbox = object["bbox"];
  std::vector<double> values;
  const std::size_t n = bbox.isEmpty() ? 0 : bbox.size();
  for (std::size_t i = 0; i < n; ++i) values.push_back(bbox[static_cast<std::int64_t>(i)].get<double>());
  std::vector<double> coordinates;
  // For bbox [10, 20, 30, 40], middle_of_the_bottom gives the one point (20, 40) and bottom gives
  // (10, 40) and (30, 40).
  if (bbox_recalc_method == "middle_of_the_bottom" || bbox_recalc_method == "bottom") {
    NYX_ASSERT_ANON_D(values.size() >= 4, 0x2c7e91a0, "bbox of " << values.size() << " values, 4 needed");
    if (bbox_recalc_method == "middle_of_the_bottom")
      coordinates = {(values[0] + values[2]) * 0.5, values[3]};
    else
      coordinates = {values[0], values[3], values[2], values[3]};
  } else if (bbox_recalc_method.empty() || bbox_recalc_method == "no") {
    // The raw values are paired as points, so a four-value box gives (left, top) and (right,
    // bottom), and an odd count is refused below.
    coordinates = values;
  } else {
    throw NYX_ERROR("unknown method: " << bbox_recalc_method, 0x08ba3362);
  }
  NYX_ASSERT_ANON_D(coordinates.size() % 2 == 0, 0x3a74eb6d, "coordinates count should be even");
  Context transformed;
  // transformed starts as an empty list, so an object with no coordinates still gets an empty list
  // under its view.
  transformed = std::vector<Context>();
  if (!coordinates.empty()) {
    std::vector<cv::Point2d> points;
    for (std::size_t i = 0; i < coordinates.size(); i += 2) points.emplace_back(coordinates[i], coordinates[i + 1]);
    std::vector<cv::Point2d> mapped;
    // Each point is mapped as H·(x, y, 1) and divided by its third coordinate.
    cv::perspectiveTransform(points, mapped, homography);
    for (const cv::Point2d& p : mapped) {
      transformed.push_back(p.x);
      transformed.push_back(p.y);
    }
  }
  // An earlier entry under the same view name is replaced, while the object's other views stay.
  object["views"][view_name] = std::move(transformed);
}

}  // namespace modules
}  // namespace nyx
