#pragma once
// Face crops by landmark points: the 2 x 3 matrix (crop -> image) of five crop
// types from the 21 FDA points, their visibilities and the head axes, and
// the front end that cuts the crop from an image.
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "utils/nyx_key_points.hpp"

namespace nyx {
namespace crop_by_fda {

enum CropType : std::int32_t {
  FACE_CROP = 0,
  EYE_CROP = 1,
  NOSE_MOUTH_CROP = 2,
  FACE_CROP_INSIGHTFACE = 3,
  MASK_CROP = 4,
};

cv::Matx23f crop(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility,
                 const cv::Vec3f& top_axis, const cv::Vec3f& front_axis, std::int32_t base_crop_size,
                 std::int32_t crop_border_size, CropType crop_type, bool construct_fda_kps);

// Appends the 21 FDA points for a 470-, 31-, 101- or 47-point list; any other
// count leaves `out` untouched. Points a scheme lacks are (-1, -1).
void selectReferencePoints(const std::vector<cv::Point2f>& in, std::vector<cv::Point2f>& out);

// The same reduction for one value per point (visibilities); entries a scheme
// lacks are 0 and the mouth takes the smaller of its two sources.
void selectReferenceValues(const std::vector<float>& in, std::vector<float>& out);

cv::Matx23f estimateSimilarityRobust(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
                                     std::int32_t iterations);

cv::Mat cropFromKeyPoints(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints,
                          std::int32_t base_crop_size, CropType crop_type, cv::Mat& transform,
                          bool construct_fda_kps, std::int32_t supersampling);

}  // namespace crop_by_fda
}  // namespace nyx
