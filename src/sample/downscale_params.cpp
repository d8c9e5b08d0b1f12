#include "sample/downscale_params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// floor / ceil of a finite double as int, saturated to the int range (a NaN
// gives 0).
int saturatedInt(double v) {
  if (!(v == v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

}  // namespace

DownscaleParams::DownscaleParams(const imaget::ImagePtr& source_image, const nyx::fitter::NyxKeyPoints& keypoints,
                                 const nyx::fitter::NyxKeyPoints& /*iris_keypoints*/, const cv::RotatedRect& rrect,
                                 bool face_size_by_rect_width) {
  NYX_ASSERT(source_image, 0xf0a35881);

  std::vector<cv::Point2d> points = keypoints.getPoints2D();
  cv::Point2f corners[4];
  rrect.points(corners);
  for (const cv::Point2f& c : corners) points.emplace_back(c.x, c.y);

  int left = std::numeric_limits<int>::max(), top = std::numeric_limits<int>::max();
  int right = std::numeric_limits<int>::min(), bottom = std::numeric_limits<int>::min();
  for (const cv::Point2d& p : points) {
    left = std::min(left, saturatedInt(std::floor(p.x)));
    top = std::min(top, saturatedInt(std::floor(p.y)));
    right = std::max(right, saturatedInt(std::ceil(p.x)));
    bottom = std::max(bottom, saturatedInt(std::ceil(p.y)));
  }

  double c;
  if (face_size_by_rect_width) {
    c = static_cast<double>(rrect.size.width) * 0.4;
  } else {
    const cv::Point2d l = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
    const cv::Point2d r = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE);
    c = std::sqrt((l.x - r.x) * (l.x - r.x) + (l.y - r.y) * (l.y - r.y));
  }
  const double s = 110.0 / c;
  scale = s < 1 ? s : 1.0;

  const int max_x = source_image->cols - 1, max_y = source_image->rows - 1;
  auto clampTo = [](int v, int hi) { return std::max(0, std::min(v, hi)); };
  left = clampTo(saturatedInt(std::floor(left - 2.5 * c)), max_x);
  right = clampTo(saturatedInt(std::ceil(right + 2.5 * c)), max_x);
  top = clampTo(saturatedInt(std::floor(top - 2.5 * c)), max_y);
  bottom = clampTo(saturatedInt(std::ceil(bottom + 2.5 * c)), max_y);

  if (source_image->original_format == irawimage::FORMAT_YUV_NV21 ||
      source_image->original_format == irawimage::FORMAT_YUV_NV12) {
    left -= left % 2;
    top -= top % 2;
    if (right % 2 == 0) --right;
    if (bottom % 2 == 0) --bottom;
  }

  if (right - left <= 9 || bottom - top <= 9) {
    fail_low_size = true;
    return;
  }
  crop = cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace lumivex
}  // namespace zorb
