#pragma once
// The front end that returns faces together with their landmark sets.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {

class FaceAndLandmarksDetector {
 public:
  struct Face {
    std::int32_t id = -1;
    cv::RotatedRect rect{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};
    fitter::NyxKeyPoints keypoints;
    // Head angles in radians, as the fitter chain gives them.
    float roll = 0.f;
    float yaw = 0.f;
    float pitch = 0.f;
    float score = 1.0f;
    // Frames between the frame the face was found on and the current one.
    std::int32_t age = 0;
  };

  virtual ~FaceAndLandmarksDetector();
  virtual std::vector<Face> detect(const imaget::ImagePtr& image) = 0;
  virtual void reset() = 0;
  virtual void setMinNeighbors(int value) = 0;
  virtual void setMinSize(double value) = 0;
  virtual void setMaxSize(int value) = 0;
  virtual void setScaleFactor(double value) = 0;
  virtual void setThreshold(double value) = 0;
};

}  // namespace nyx
