/*
 * Adapts one LBF detector file to the face detector interface: the search settings live in the
 * inherited params, which the setters rewrite and the base detect hands to the detector taken from
 * the loader.
 */
#include "detectors/cascade_classifier_face_detector4.hpp"

#include "utils/error.hpp"

namespace nyx {

// Static so it can run in the member initializer, before _lbf_detector is built from its result.
std::string CascadeClassifierFaceDetector4::checkedPath(const std::string& lbf_detector_file) {
  NYX_ASSERT(!lbf_detector_file.empty(), 0x00000000);
  return lbf_detector_file;
}

CascadeClassifierFaceDetector4::CascadeClassifierFaceDetector4(const std::string& lbf_detector_file,
                                                               const LbfDetectorParams& params_)
    : _lbf_detector(checkedPath(lbf_detector_file)) {
  // params belongs to the base class, so it is assigned here rather than initialized.
  params = params_;
}

void CascadeClassifierFaceDetector4::setMinNeighbors(int value) { params.min_neighbors = value; }

// Minimum and maximum sizes are always stored as squares of one side.
void CascadeClassifierFaceDetector4::setMinSize(double value) {
  const int size = truncateToInt(value);
  params.min_size = cv::Size(size, size);
}

void CascadeClassifierFaceDetector4::setMaxSize(int value) { params.max_size = cv::Size(value, value); }

void CascadeClassifierFaceDetector4::setScaleFactor(double value) {
  params.scale_factor = static_cast<float>(value);
}

// Unlike the cascade detectors, a threshold is accepted and stored as the LBF threshold.
void CascadeClassifierFaceDetector4::setThreshold(double value) {
  params.lbf_threshold = static_cast<float>(value);
}

std::shared_ptr<detector::FaceDetector> CascadeClassifierFaceDetector4::getDetector() {
  NYX_ASSERT_ANON(!_lbf_detector.empty(), 0x85d781b8);
  return _lbf_detector.get();
}

}  // namespace nyx
