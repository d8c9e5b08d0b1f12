#pragma once
// Up to three ULD detector cores behind the two detector interfaces: the
// always-running one, and two more for small and smallest faces, run when
// the minimum face size asks for them. Adapters with equal keys share cores.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "detectors/cnn_detector_caches.hpp"
#include "detectors/face_detector.hpp"
#include "detectors/nyx_face_detector.hpp"

namespace nyx {

class UldAdapter : public NyxFaceDetector, public detector::FaceDetector {
 public:
  // paths[2] and key_ids[2] name the always-running core, [1] the small-face
  // core, [0] the smallest-face core.
  UldAdapter(const std::array<std::string, 3>& paths, const std::array<std::string, 3>& key_ids,
             const utils::InferenceSettings& settings, bool use_old_type_nms, float coarse_score_threshold,
             float nms_iou_threshold, float mask_score_threshold, float score_threshold, float min_size);

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  bool empty() const override { return false; }
  void setMinNeighbors(int) override {}
  void setMinSize(double value) override { min_size = static_cast<float>(value); }
  void setMaxSize(int value) override { max_size = value; }
  void setScaleFactor(double) override {}
  void setThreshold(double value) override { score_threshold = static_cast<float>(value); }
  void reset() override {}
  virtual std::vector<detector::DetectedFace> detectRotated(const imaget::ImagePtr& image,
                                                            const LbfDetectorParams& params);

  std::vector<detector::DetectedFace> detect(const imaget::ImagePtr& image, const LbfDetectorParams& params,
                                             const cv::Mat& mask) override;

  using Handle = utils::SharedModelHandle<detector::CnnModelKey, detector::UldCNNDetector>;
  // Acquired in this order and released in the reverse one.
  Handle always_running;
  Handle small_faces;
  Handle smallest_faces;
  float min_size;
  // Written by the setter only; detect does not read it.
  std::int32_t max_size = 0;
  float nms_iou_threshold;
  float coarse_score_threshold;
  float mask_score_threshold;
  float score_threshold;
  std::int32_t nms_type;
};

}  // namespace nyx
