#pragma once
// The face detector over the multi-angle LBF detector of one file, taken from
// the process-wide LBF detector cache.
#include <memory>
#include <string>

#include "detectors/cascade_classifier_face_detectors_based.hpp"
#include "detectors/lbf_detector.hpp"

namespace nyx {

class CascadeClassifierFaceDetector4 : public CascadeClassifierFaceDetectorsBased {
 public:
  // Takes the detector of the path from the cache; an empty path fails with
  // code 0 (checked before the cache is asked).
  CascadeClassifierFaceDetector4(const std::string& lbf_detector_file, const LbfDetectorParams& params);

  bool empty() const override { return false; }
  void setMinNeighbors(int value) override;
  void setMinSize(double value) override;
  void setMaxSize(int value) override;
  void setScaleFactor(double value) override;
  void setThreshold(double value) override;
  // The cached detector; 0x85d781b8 when the handle holds none.
  std::shared_ptr<detector::FaceDetector> getDetector() override;

 private:
  static std::string checkedPath(const std::string& path);

  utils::LbfDetectorLoader _lbf_detector;
};

}  // namespace nyx
