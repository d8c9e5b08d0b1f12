/*
 * Runs the detector that getDetector supplies and copies its results into the upper face type.
 */
#include "detectors/cascade_classifier_face_detectors_based.hpp"

namespace nyx {

bool CascadeClassifierFaceDetectorsBased::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  std::shared_ptr<detector::FaceDetector> detector = getDetector();
  const std::vector<detector::DetectedFace> found = detector->detect(image, params, cv::Mat());
  // faces is replaced, not appended to; only the rectangle, the eyes flag and the two eye points
  // are copied, and other fields keep Face defaults.
  faces.assign(found.size(), Face());
  for (size_t i = 0; i < found.size(); ++i) {
    faces[i].rect = found[i].rect;
    faces[i].eyes_flag = found[i].eyes_flag;
    faces[i].points[0] = found[i].eyes[0];
    faces[i].points[1] = found[i].eyes[1];
  }
  return true;
}

}  // namespace nyx
