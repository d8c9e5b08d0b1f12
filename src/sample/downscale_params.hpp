#pragma once
// DownscaleParams: the region of a frame that a face sample keeps when it is
// reduced to its preferred size (the landmark and face-rectangle bounding box
// widened by 2.5 face sizes and clamped to the image; even on NV21/NV12
// images) and the scale of that reduction (the face measures at most 110
// pixels afterwards). A region 10 pixels or less wide or high sets
// fail_low_size and leaves crop all 0.

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace zorb {
namespace lumivex {

struct DownscaleParams {
  // face_size_by_rect_width: the face size is 0.4 x the rectangle width
  // (profiles) instead of the eye distance.
  DownscaleParams(const imaget::ImagePtr& source_image, const nyx::fitter::NyxKeyPoints& keypoints,
                  const nyx::fitter::NyxKeyPoints& iris_keypoints, const cv::RotatedRect& rrect,
                  bool face_size_by_rect_width);

  cv::Rect crop{0, 0, 0, 0};
  double scale = 1.0;
  bool fail_low_size = false;
};

}  // namespace lumivex
}  // namespace zorb
