#pragma once
// The landmark fitter interface and the fitted shape interface.
//
// Every fitter places landmarks on one face of an internal image inside a
// rotated face rectangle and returns a new, immutable shape. Fitters and
// shapes are held through cv::Ptr.
//
// Fitter ids (fitterId): LBF -1, ESR -2, FDA (21 points) 0, face mesh (470
// points) 1, iris (40 points) 2.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {
namespace fitter {

constexpr std::int32_t LBF_FITTER_ID = -1;
constexpr std::int32_t ESR_FITTER_ID = -2;
constexpr std::int32_t FDA_FITTER_ID = 0;
constexpr std::int32_t MESH_FITTER_ID = 1;
constexpr std::int32_t IRIS_FITTER_ID = 2;

// x, y, z of a face position, then roll, yaw, pitch in radians.
using Pose = std::array<float, 6>;

class IShape {
 public:
  virtual ~IShape();
  // The shape as a landmark set, built on every call.
  virtual NyxKeyPoints getKeyPoints() const = 0;
  virtual std::vector<cv::Point3f> getPoints3D() const = 0;
  virtual std::vector<cv::Point2f> getPoints() const = 0;
  // The point of FF_LEFT_EYE into first, that of FF_RIGHT_EYE into second.
  virtual void getEyes(cv::Point2f& first, cv::Point2f& second) const = 0;
  virtual Pose getPose() const = 0;
  virtual cv::RotatedRect getRect() const = 0;
};

class IFitter {
 public:
  virtual ~IFitter();

  // Fits in the axis-aligned rect: calls fitWithParams with the rotated
  // rectangle of the same centre and size and angle 0.
  virtual cv::Ptr<IShape> fitRect(imaget::ImagePtr image, cv::Rect rect, NyxKeyPoints key_points,
                                  float focal);
  virtual cv::Ptr<IShape> fit(imaget::ImagePtr image, cv::RotatedRect rect, float focal) = 0;
  // Default: fit with the image, rectangle and focal; the key points are not used.
  virtual cv::Ptr<IShape> fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect,
                                        NyxKeyPoints key_points, float focal);
  virtual cv::Ptr<IShape> fitByEyes(imaget::ImagePtr image, cv::Point2f first_eye,
                                    cv::Point2f second_eye, float focal) = 0;
  virtual cv::Ptr<IShape> meanShape() const = 0;
  virtual std::int32_t fitterId() const = 0;
};

// The face rectangle of two eye points: centre the eyes' midpoint moved by
// half the eye distance at a right angle to the eye line, side 2.5 times the
// eye distance, angle the eye line's in degrees.
cv::RotatedRect rectFromEyes(cv::Point2f first_eye, cv::Point2f second_eye);

}  // namespace fitter
}  // namespace nyx
