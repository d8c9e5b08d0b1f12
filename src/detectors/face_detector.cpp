/*
 * Supplies FaceDetector's default checkFace, which always throws, so checking faces by eye
 * position works only in detectors that override it.
 */
#include "detectors/face_detector.hpp"

#include "utils/error.hpp"

namespace nyx {
namespace detector {

bool FaceDetector::checkFace(const imaget::ImagePtr&, const cv::Point2f&, const cv::Point2f&,
                             const LbfDetectorParams&) {
  throw NYX_ERROR("FaceDetector::checkFace not implemented", 0x00000000);
}

FaceDetector::~FaceDetector() = default;

}  // namespace detector
}  // namespace nyx
