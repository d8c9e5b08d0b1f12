/*
 * Default behaviour for the face detector base: single-box and box-list wrappers over detect, an
 * empty reset, and a saturating double-to-int conversion.
 */
#include "detectors/nyx_face_detector.hpp"

#include <cmath>
#include <limits>

namespace nyx {

NyxFaceDetector::~NyxFaceDetector() = default;

bool NyxFaceDetector::detectOne(const imaget::ImagePtr& image, cv::Rect& rect) {
  // Cleared first so that a failed or empty detect leaves the zero box.
  rect = cv::Rect(0, 0, 0, 0);
  std::vector<Face> faces;
  if (detect(image, faces) && !faces.empty()) {
    rect = faces.front().rect;
    return true;
  }
  return false;
}

bool NyxFaceDetector::detectRects(const imaget::ImagePtr& image, std::vector<cv::Rect>& rects) {
  rects.clear();
  std::vector<Face> faces;
  if (detect(image, faces) && !faces.empty()) {
    rects.reserve(faces.size());
    for (const Face& face : faces) rects.push_back(face.rect);
    return true;
  }
  return false;
}

void NyxFaceDetector::reset() {}

int truncateToInt(double value) {
  // NaN is tested first because every comparison with it is false and the cast would be undefined.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

}  // namespace nyx
