#pragma once
// A detector that reports one configured box for every image of the
// configured size.
#include <opencv2/core.hpp>

#include "detectors/nyx_face_detector.hpp"

namespace nyx {

class StaticFaceDetector : public NyxFaceDetector {
 public:
  StaticFaceDetector(const cv::Size& image_size, const cv::Rect& face);

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override { return false; }
  void setMinNeighbors(int value) override;
  void setMinSize(double value) override;
  void setMaxSize(int value) override;
  void setScaleFactor(double value) override;
  void setThreshold(double value) override;

 private:
  cv::Size _image_size;
  cv::Rect _face;
};

}  // namespace nyx
