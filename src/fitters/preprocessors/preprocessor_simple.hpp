#pragma once
// The two-point crop: a face patch aligned by a similarity that carries two
// image points (usually the eye centres) onto two fixed crop points.
#include "fitters/preprocessors/i_preprocessor.hpp"

namespace nyx {
namespace preprocessors {

// Warps the image by the similarity source1 -> target1, source2 -> target2
// (bilinear, constant border 0) into a new size x patch. gray: the gray 8-bit
// form, else the colour form (gray for a gray image). An empty image pointer
// fails with code 0; warp errors pass through.
cv::Mat cropByTwoPoints(const imaget::ImagePtr& source, const cv::Point2d& source1, const cv::Point2d& source2,
                        cv::Size size, const cv::Point2d& target1, const cv::Point2d& target2, bool gray,
                        bool antialiasing);

class PreprocessorSimple : public IPreprocessor {
 public:
  PreprocessorSimple(bool antialiasing, cv::Size crop_size, const cv::Point2d& target_point1,
                     const cv::Point2d& target_point2);

  // The colour crop with the eyes of the points placed on the target points.
  cv::Mat preprocess(const imaget::ImagePtr& image, const cv::Point2d& point1,
                     const cv::Point2d& point2) const override;
  // The same with the points of FF_LEFT_EYE and FF_RIGHT_EYE.
  cv::Mat preprocess(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& key_points) const override;

 private:
  bool _antialiasing;
  cv::Size _crop_size;
  cv::Point2d _target_point1;
  cv::Point2d _target_point2;
};

}  // namespace preprocessors
}  // namespace nyx
