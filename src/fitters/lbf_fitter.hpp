#pragma once
// The local-binary-features landmark fitter (68 or 29 points): places the
// model's mean shape in the face box, refines it through the regressor's
// stages and estimates a head pose from eight landmarks and eight 3D
// reference points of the model.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fitters/i_fitter.hpp"
#include "fitters/lbf_regressor.hpp"

namespace nyx {
namespace fitter {

constexpr std::int32_t fitter_start_label = static_cast<std::int32_t>(0xf7878b10u);
constexpr std::int32_t fitter_end_label = static_cast<std::int32_t>(0xf7878b11u);

class LbfFitter : public IFitter {
 public:
  class Shape : public IShape {
   public:
    Shape(std::vector<cv::Point2f> points, const cv::RotatedRect& rect);
    // 68 or 29 points followed by the two eye centres.
    NyxKeyPoints getKeyPoints() const override;
    std::vector<cv::Point3f> getPoints3D() const override;
    std::vector<cv::Point2f> getPoints() const override { return _points; }
    void getEyes(cv::Point2f& first, cv::Point2f& second) const override;
    Pose getPose() const override { return pose; }
    cv::RotatedRect getRect() const override { return rect; }

    std::vector<cv::Point2f> _points;
    Pose pose{};
    cv::RotatedRect rect;
  };

  // Reads the model file at path.
  explicit LbfFitter(const std::string& path);

  cv::Ptr<IShape> fit(imaget::ImagePtr image, cv::RotatedRect rect, float focal) override;
  cv::Ptr<IShape> fitByEyes(imaget::ImagePtr image, cv::Point2f eye1, cv::Point2f eye2,
                            float focal) override;
  cv::Ptr<IShape> meanShape() const override;
  std::int32_t fitterId() const override { return LBF_FITTER_ID; }

  // Writes the whole model file.
  void save(std::ostream& out) const;

  // The head pose of shape (zero when its points or the model's reference
  // points do not allow one).
  void estimatePose(Shape& shape) const;

  const LbfRegressor& regressor() const { return lbffitter; }
  const std::vector<cv::Point2f>& trackerMeanShape() const { return meanShapeForTracker; }
  const cv::Mat& box() const { return boxTransform; }

 private:
  cv::Ptr<IShape> fitInBox(const imaget::ImagePtr& image, const cv::RotatedRect& rect,
                           const cv::Rect2f& box) const;

  LbfRegressor lbffitter;
  std::vector<cv::Point2f> meanShapeForTracker;
  cv::Mat boxTransform;
};

}  // namespace fitter
}  // namespace nyx
