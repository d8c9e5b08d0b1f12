/*
 * Builds face crops with a two-point similarity warp. The key-point overload takes the FF_LEFT_EYE
 * and FF_RIGHT_EYE points and hands them to the point overload. That overload calls
 * cropByTwoPoints with the stored crop size, target points and antialiasing flag, and always asks
 * for the colour form.
 */
#include "fitters/preprocessors/preprocessor_simple.hpp"

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/similarity_transform.hpp"

namespace nyx {
namespace preprocessors {

// The result is a patch of exactly size; image areas that fall outside the source are filled with
// 0.
cv::Mat cropByTwoPoints(const imaget::ImagePtr& source, const cv::Point2d& source1, const cv::Point2d& source2,
                        cv::Size size, const cv::Point2d& target1, const cv::Point2d& target2, bool gray,
                        bool antialiasing) {
  NYX_ASSERT(source, 0x00000000);
  // The similarity carries source1 onto target1 and source2 onto target2, so its scale is the
  // ratio of the two distances. For example, source eyes 80 pixels apart and targets 40 apart give
  // a scale of 0.5.
  const cv::Matx23f m = similarityTransformBy2Points(source1, source2, target1, target2);
  const imaget::ImagePtr warped =
      imaget::warpAffineImage(gray, source, m, size, antialiasing, 1 /* bilinear */, cv::BORDER_CONSTANT,
                              cv::Scalar::all(0));
  // The warp builds the gray or colour image, matching the flag, and the matching view is returned
  // from it.
  return gray ? warped->getGray() : warped->getColorOrGray();
}

PreprocessorSimple::PreprocessorSimple(bool antialiasing, cv::Size crop_size, const cv::Point2d& target_point1,
                                       const cv::Point2d& target_point2)
    : _antialiasing(antialiasing),
      _crop_size(crop_size),
      _target_point1(target_point1),
      _target_point2(target_point2) {}

cv::Mat PreprocessorSimple::preprocess(const imaget::ImagePtr& image, const cv::Point2d& point1,
                                       const cv::Point2d& point2) const {
  // False asks for the colour form, which is gray when the source image has no colour.
  return cropByTwoPoints(image, point1, point2, _crop_size, _target_point1, _target_point2, false, _antialiasing);
}

cv::Mat PreprocessorSimple::preprocess(const imaget::ImagePtr& image,
                                       const nyx::fitter::NyxKeyPoints& key_points) const {
  // The left eye is passed as point1, so it lands on _target_point1 and the right eye lands on
  // _target_point2.
  const cv::Point2d left_eye = key_points.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
  const cv::Point2d right_eye = key_points.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE);
  return preprocess(image, left_eye, right_eye);
}

}  // namespace preprocessors
}  // namespace nyx
