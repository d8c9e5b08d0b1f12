/*
 * Defines the interface's virtual destructor out of line.
 */
#include "detectors/face_and_landmarks_detector.hpp"

namespace nyx {

FaceAndLandmarksDetector::~FaceAndLandmarksDetector() = default;

}  // namespace nyx
