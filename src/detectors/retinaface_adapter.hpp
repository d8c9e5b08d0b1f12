#pragma once
// The RetinaFace detector core behind the two detector interfaces. Every
// adapter loads and owns its own core.
#include <string>
#include <vector>

#include "detectors/cnn_detector_caches.hpp"
#include "detectors/face_detector.hpp"
#include "detectors/nyx_face_detector.hpp"

namespace nyx {

class RetinafaceAdapter : public NyxFaceDetector, public detector::FaceDetector {
 public:
  RetinafaceAdapter(const std::string& path, const std::string& key_id, const utils::InferenceSettings& settings,
                    float min_size, float max_size, float coarse_score_threshold, float nms_iou_threshold,
                    float score_threshold, float memory_limit);

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override { return false; }
  void setMinNeighbors(int) override {}
  void setMinSize(double value) override { min_size = static_cast<float>(value); }
  void setMaxSize(int value) override { max_size = static_cast<float>(value); }
  void setScaleFactor(double) override {}
  void setThreshold(double value) override { score_threshold = static_cast<float>(value); }
  void reset() override {}
  virtual std::vector<detector::DetectedFace> detectRotated(const imaget::ImagePtr& image,
                                                            const LbfDetectorParams& params);

  std::vector<detector::DetectedFace> detect(const imaget::ImagePtr& image, const LbfDetectorParams& params,
                                             const cv::Mat& mask) override;

  utils::SharedModelHandle<detector::RetinafaceModelKey, detector::RetinafaceCNNDetector> detector;
  float min_size;
  float max_size;
  float coarse_score_threshold;
  float nms_iou_threshold;
  float score_threshold;
  float memory_limit;
};

// The face record of one core result: the box width and height blended by
// the in-plane angle of the points.
NyxFaceDetector::Face retinafaceFaceRecord(const detector::RetinafaceFace& result);

}  // namespace nyx
