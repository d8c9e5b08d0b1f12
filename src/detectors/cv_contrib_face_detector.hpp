#pragma once
// The video detector over the detection-based tracker: reports the faces the
// tracker currently shows, each with its track identity.
#include <memory>
#include <utility>
#include <vector>

#include "detectors/detection_based_tracker.hpp"
#include "detectors/nyx_face_detector.hpp"

namespace nyx {

class CvContribFaceDetector : public NyxFaceDetector {
 public:
  // flag: output order, 0 widest box first, 1 identity ascending, 2 identity
  // descending.
  CvContribFaceDetector(const char* cascade_path, int min_object_size, int max_object_size,
                        int min_detection_period, int flag);
  ~CvContribFaceDetector() override;

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override { return not_running; }
  void setMinNeighbors(int value) override;
  void setMinSize(double value) override;
  void setMaxSize(int value) override;
  void setScaleFactor(double value) override;
  void setThreshold(double value) override;

  cv2::DetectionBasedTracker& tracker() { return *tracker_; }

  // Faces from the tracker's shown objects: only boxes strictly inside the
  // image, in the order flag asks.
  static void facesFromObjects(const std::vector<std::pair<cv::Rect, int>>& objects, int image_width,
                               int image_height, int flag, std::vector<Face>& faces);

 private:
  std::unique_ptr<cv2::DetectionBasedTracker> tracker_;
  bool not_running = true;
  int flag_;
};

}  // namespace nyx
