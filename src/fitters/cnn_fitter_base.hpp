#pragma once
// The common base of the fitters whose landmarks come from a network: the
// fitter id, its parameters, and fit / fitWithParams / fitByEyes / meanShape
// over one abstract operation, fitWithPrior.

#include <cstdint>
#include <vector>

#include "fitters/cnn_fitter_params.hpp"
#include "fitters/i_fitter.hpp"

namespace nyx {
namespace fitter {

class CNNFitterBase : public IFitter {
 public:
  // The shape of a CNN fit: points with a visibility each, the face's
  // visibility, head directions (zeros for the mesh) and a pose.
  class Shape : public IShape {
   public:
    // Points stored with z 0. Checks the point count (0x732db8d7), then the
    // visibility count (0x1b789e5a) against the fitter id's points_count.
    Shape(const cv::RotatedRect& rect, const std::vector<cv::Point2f>& points, const Pose& pose,
          const std::vector<float>& points_visibility, const cv::Vec3f& top_direction,
          const cv::Vec3f& front_direction, std::int32_t fitter_id, float face_visibility);
    Shape(const cv::RotatedRect& rect, const std::vector<cv::Point3f>& points, const Pose& pose,
          const std::vector<float>& points_visibility, const cv::Vec3f& top_direction,
          const cv::Vec3f& front_direction, std::int32_t fitter_id, float face_visibility);

    NyxKeyPoints getKeyPoints() const override;
    std::vector<cv::Point3f> getPoints3D() const override;
    std::vector<cv::Point2f> getPoints() const override;
    void getEyes(cv::Point2f& first, cv::Point2f& second) const override;
    Pose getPose() const override { return pose; }
    cv::RotatedRect getRect() const override { return rect; }

    const std::vector<float>& pointsVisibility() const { return points_visibility; }
    float faceVisibility() const { return face_visibility; }
    const cv::Vec3f& topDirection() const { return top_direction; }
    const cv::Vec3f& frontDirection() const { return front_direction; }
    std::int32_t fitterId() const { return fitter_id; }

   private:
    void checkCounts() const;

    cv::RotatedRect rect;
    std::vector<cv::Point3f> points;
    Pose pose;
    std::vector<float> points_visibility;
    float face_visibility;
    cv::Vec3f top_direction;
    cv::Vec3f front_direction;
    std::int32_t fitter_id;
  };

  // Parameters of the fitter id (0 or 1; else 0x35377c0e).
  CNNFitterBase(std::int32_t fitter_id, bool smooth_crop);

  cv::Ptr<IShape> fit(imaget::ImagePtr image, cv::RotatedRect rect, float focal) override;
  cv::Ptr<IShape> fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect, NyxKeyPoints key_points,
                                float focal) override;
  cv::Ptr<IShape> fitByEyes(imaget::ImagePtr image, cv::Point2f first_eye, cv::Point2f second_eye,
                            float focal) override;
  // The first means in network pixels (id 0), 470 zero points (id 1).
  cv::Ptr<IShape> meanShape() const override;
  std::int32_t fitterId() const override { return fitter_id; }

  // key_points: a landmark set already known for the face (may be empty);
  // previous_pose: the pose of the previous fit of the same face.
  virtual cv::Ptr<IShape> fitWithPrior(imaget::ImagePtr image, cv::RotatedRect rect,
                                       NyxKeyPoints key_points, const Pose& previous_pose) = 0;
  virtual CNNFitterParams fitterParams() const { return fitter_params; }
  // The loaded network's identity; 0 for fitters without an engine network.
  virtual std::uint32_t get_cnn_mini_hash() const { return 0; }

 protected:
  std::int32_t fitter_id;
  bool smooth_crop;
  CNNFitterParams fitter_params;
};

}  // namespace fitter
}  // namespace nyx
