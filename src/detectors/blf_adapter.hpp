#pragma once
// The BLF detector core behind the two detector interfaces. Adapters with
// equal path, key id and settings share one core.
#include <cstdint>
#include <string>
#include <vector>

#include "detectors/cnn_detector_caches.hpp"
#include "detectors/face_detector.hpp"
#include "detectors/nyx_face_detector.hpp"

namespace nyx {

class BlfAdapter : public NyxFaceDetector, public detector::FaceDetector {
 public:
  BlfAdapter(const std::string& path, const std::string& key_id, const utils::InferenceSettings& settings,
             float coarse_score_threshold, float nms_iou_threshold, float score_threshold);

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override { return false; }
  void setMinNeighbors(int) override {}
  void setMinSize(double value) override { min_size = truncateToInt(value); }
  void setMaxSize(int value) override { max_size = value; }
  void setScaleFactor(double) override {}
  void setThreshold(double value) override { score_threshold = static_cast<float>(value); }
  void reset() override {}
  virtual std::vector<detector::DetectedFace> detectRotated(const imaget::ImagePtr& image,
                                                            const LbfDetectorParams& params);

  std::vector<detector::DetectedFace> detect(const imaget::ImagePtr& image, const LbfDetectorParams& params,
                                             const cv::Mat& mask) override;

  utils::SharedModelHandle<detector::CnnModelKey, detector::BlfCNNDetector> detector;
  // Written by the setters only; detect does not read them.
  std::int32_t min_size = 0;
  std::int32_t max_size = 0;
  float coarse_score_threshold;
  float nms_iou_threshold;
  float score_threshold;
};

}  // namespace nyx
