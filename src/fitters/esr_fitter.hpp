#pragma once
// The explicit-shape-regression landmark fitter: a gray crop of fixed size
// around the face, the model's mean shape refined by a cascade of fern
// regressors weighted by per-zone visibility, and, given a focal length, a
// head pose by POSIT from a few landmarks and a small 3D model.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fitters/esr_data.hpp"
#include "fitters/i_fitter.hpp"

namespace nyx {
namespace fitter {

// Marsaglia's KISS generator with its published seeds.
struct KissRandom {
  std::uint32_t z = 362436069u;
  std::uint32_t w = 521288629u;
  std::uint32_t jsr = 123456789u;
  std::uint32_t jcong = 380116160u;
  std::uint32_t next();
};

class EsrFitter : public IFitter {
 public:
  class Shape : public IShape {
   public:
    Shape(std::vector<cv::Point2f> points, const Pose& pose, const cv::RotatedRect& rect);
    NyxKeyPoints getKeyPoints() const override;
    std::vector<cv::Point3f> getPoints3D() const override;
    std::vector<cv::Point2f> getPoints() const override { return points; }
    // Landmarks 16 and 17 (the eye features of the key-point set).
    void getEyes(cv::Point2f& first, cv::Point2f& second) const override;
    Pose getPose() const override { return pose; }
    cv::RotatedRect getRect() const override { return rect; }

    std::vector<cv::Point2f> points;
    Pose pose{};
    cv::RotatedRect rect;
  };

  // Reads the model file; an unreadable or refused file fails with 0x727ff182.
  explicit EsrFitter(const std::string& esr_database);

  cv::Ptr<IShape> fit(imaget::ImagePtr image, cv::RotatedRect rect, float focal) override;
  cv::Ptr<IShape> fitByEyes(imaget::ImagePtr image, cv::Point2f first_eye, cv::Point2f second_eye,
                            float focal) override;
  cv::Ptr<IShape> meanShape() const override;
  std::int32_t fitterId() const override { return ESR_FITTER_ID; }

  const EsrData& data() const { return _esr_data; }

 private:
  // POSIT over the pose landmarks of the fitted image points.
  Pose estimatePose(const std::vector<cv::Point2f>& points, int image_cols, int image_rows, float focal) const;

  EsrData _esr_data;
  cv::Mat _pose_model;  // M x 4
  cv::Mat _pose_pinv;   // 4 x M
};

}  // namespace fitter
}  // namespace nyx
