/*
 * Default fitter entry points, which pass fitRect through fitWithParams into fit, and the face
 * rectangle built from two eye points.
 */
#include "fitters/i_fitter.hpp"

#include <cmath>

namespace nyx {
namespace fitter {

IShape::~IShape() = default;
IFitter::~IFitter() = default;

cv::Ptr<IShape> IFitter::fitRect(imaget::ImagePtr image, cv::Rect rect, NyxKeyPoints key_points,
                                 float focal) {
  const float cx = static_cast<float>(rect.x) + static_cast<float>(rect.width) * 0.5f;
  const float cy = static_cast<float>(rect.y) + static_cast<float>(rect.height) * 0.5f;
  const cv::RotatedRect rotated(cv::Point2f(cx, cy),
                                cv::Size2f(static_cast<float>(rect.width), static_cast<float>(rect.height)),
                                0.f);
  // Overrides of fitWithParams receive the key points; this default drops them.
  return fitWithParams(std::move(image), rotated, std::move(key_points), focal);
}

cv::Ptr<IShape> IFitter::fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect,
                                       NyxKeyPoints /*key_points*/, float focal) {
  return fit(std::move(image), rect, focal);
}

cv::RotatedRect rectFromEyes(cv::Point2f e1, cv::Point2f e2) {
  const float dx = e2.x - e1.x;
  const float dy = e2.y - e1.y;
  // Half of (-dy, dx) shifts the midpoint at a right angle to the eye line; e.g. eyes (0, 0) and
  // (10, 0) give centre (5, 5), side 25, angle 0.
  const cv::Point2f centre((e1.x + e2.x - dy) * 0.5f, (e1.y + e2.y + dx) * 0.5f);
  const double ddx = dx;
  const double ddy = dy;
  const float side = static_cast<float>(2.5 * std::sqrt(ddx * ddx + ddy * ddy));
  // The factor is 180/pi, turning atan2's radians into degrees.
  const float angle = static_cast<float>(std::atan2(ddy, ddx) * 57.29577951308232);
  return cv::RotatedRect(centre, cv::Size2f(side, side), angle);
}

}  // namespace fitter
}  // namespace nyx
