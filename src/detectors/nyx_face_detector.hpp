#pragma once
// The detector that capturers, trackers and front ends drive: one image in,
// a list of face records out.
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"

namespace nyx {

class NyxFaceDetector {
 public:
  struct Face {
    std::int32_t id = -1;
    cv::Rect rect{0, 0, 0, 0};
    float score = 1.0f;
    bool eyes_flag = false;
    bool points_flag = false;
    cv::Point2f points[8] = {};
    bool angle_flag = false;
    float angle = 0.f;
  };

  NyxFaceDetector() = default;
  virtual ~NyxFaceDetector();

  virtual bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) = 0;
  // The box of the first face of detect; (0, 0, 0, 0) and false when detect
  // failed or found nothing.
  virtual bool detectOne(const imaget::ImagePtr& image, cv::Rect& rect);
  // Every box of detect in its order; false with an empty list when detect
  // failed or found nothing.
  virtual bool detectRects(const imaget::ImagePtr& image, std::vector<cv::Rect>& rects);
  virtual bool empty() const = 0;
  virtual void setMinNeighbors(int value) = 0;
  virtual void setMinSize(double value) = 0;
  virtual void setMaxSize(int value) = 0;
  virtual void setScaleFactor(double value) = 0;
  virtual void setThreshold(double value) = 0;
  virtual void reset();
};

// A double truncated toward zero to int, saturating at the int range; NaN
// gives 0.
int truncateToInt(double value);

}  // namespace nyx
