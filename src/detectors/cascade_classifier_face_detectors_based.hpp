#pragma once
// A face detector that runs a detector of the lower interface with stored
// search parameters.
#include <memory>
#include <vector>

#include "detectors/face_detector.hpp"
#include "detectors/lbf_detector_params.hpp"
#include "detectors/nyx_face_detector.hpp"

namespace nyx {

class CascadeClassifierFaceDetectorsBased : public NyxFaceDetector {
 public:
  CascadeClassifierFaceDetectorsBased() = default;

  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override;
  // The detector to run; may throw when there is none.
  virtual std::shared_ptr<detector::FaceDetector> getDetector() = 0;
  LbfDetectorParams getParams() const { return params; }

 protected:
  LbfDetectorParams params;
};

}  // namespace nyx
