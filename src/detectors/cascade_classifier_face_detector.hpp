#pragma once
// Face detectors over OpenCV cascade classifier files: one cascade, one
// cascade remembering the faces of the last frame, and two cascades where the
// second confirms the boxes of the first.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "detectors/nyx_face_detector.hpp"

namespace nyx {

class CvBasedCascadeClassifierFaceDetector : public NyxFaceDetector {
 public:
  void setMinNeighbors(int value) override;
  void setMinSize(double value) override;
  void setMaxSize(int value) override;
  void setScaleFactor(double value) override;
  void setThreshold(double value) override;

  int minSize() const { return min_size; }
  int maxSize() const { return max_size; }
  int minNeighbors() const { return min_neighbors; }
  float scaleFactor() const { return scale_factor; }

 protected:
  CvBasedCascadeClassifierFaceDetector(int min_size_, int max_size_)
      : min_size(min_size_), max_size(max_size_) {}

  std::int32_t min_size;
  std::int32_t max_size;
  std::int32_t min_neighbors = 3;
  float scale_factor = 1.1f;
};

class CascadeClassifierFaceDetector : public CvBasedCascadeClassifierFaceDetector {
 public:
  CascadeClassifierFaceDetector(const char* cascade_path, int min_size, int max_size);

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override;

 protected:
  cv::CascadeClassifier cascade;
  std::vector<cv::Rect> boxes;
};

class VideoCascadeDetector : public CascadeClassifierFaceDetector {
 public:
  VideoCascadeDetector(const char* cascade_path, int min_size, int max_size);

  void reset() override;
  // Searches one frame (8-bit grey or BGR); the faces of the last successful
  // search are reported again for up to 21 fruitless searches.
  virtual bool detectFrame(const cv::Mat& frame, std::vector<Face>& faces);

 private:
  std::int32_t miss_count = 0;
};

class CascadeClassifierFaceDetector2 : public CvBasedCascadeClassifierFaceDetector {
 public:
  CascadeClassifierFaceDetector2(const char* first_cascade_path, const char* second_cascade_path, int min_size,
                                 int max_size);

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override;

 private:
  bool confirm(const cv::Mat& gray, const cv::Rect& box);

  cv::CascadeClassifier first_cascade;
  cv::CascadeClassifier second_cascade;
  std::vector<cv::Rect> first_boxes;
  std::vector<cv::Rect> confirming_boxes;
};

// Faces from one search, largest box first.
void appendFacesByArea(const std::vector<cv::Rect>& boxes, std::vector<NyxFaceDetector::Face>& faces);

}  // namespace nyx
