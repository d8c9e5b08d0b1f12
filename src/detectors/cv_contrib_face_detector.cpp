/*
 * Wraps the detection-based tracker as a face detector. The constructor checks its arguments,
 * builds the tracker parameters and starts the detection thread. Each detect call feeds the gray
 * image to the tracker and turns the boxes it currently shows into faces, sorted as the flag
 * chosen at construction asks. The setters change one tracker parameter at a time.
 */
#include "detectors/cv_contrib_face_detector.hpp"

#include <algorithm>
#include <stdexcept>

#include "utils/error.hpp"

namespace nyx {

CvContribFaceDetector::CvContribFaceDetector(const char* cascade_path, int min_object_size, int max_object_size,
                                             int min_detection_period, int flag)
    : not_running(true), flag_(flag) {
  // Both checks run before the tracker is built, so a bad argument throws before any thread has
  // started.
  if (!cascade_path) throw std::logic_error("CvContribFaceDetector: null INI pointer");
  if (flag < 0 || flag > 2) throw std::logic_error("CvContribFaceDetector: invalid flag");
  cv2::DetectionBasedTracker::Parameters params;
  params.minObjectSize = min_object_size;
  params.maxObjectSize = max_object_size;
  params.scaleFactor = 1.2;
  params.minNeighbors = 3;
  params.minDetectionPeriod = min_detection_period;
  tracker_.reset(new cv2::DetectionBasedTracker(cascade_path, params));
  tracker_->run();
  // Cleared only after run, so empty() reports true until the detection thread has been started.
  not_running = false;
}

CvContribFaceDetector::~CvContribFaceDetector() {
  if (tracker_) tracker_->stop();
}

void CvContribFaceDetector::facesFromObjects(const std::vector<std::pair<cv::Rect, int>>& objects,
                                             int image_width, int image_height, int flag,
                                             std::vector<Face>& faces) {
  faces.clear();
  for (const auto& object : objects) {
    const cv::Rect& r = object.first;
    // The strict comparisons drop boxes that touch any edge: in a 640-wide image, a box at x 0 or
    // with x + width equal to 640 is skipped.
    if (r.x > 0 && r.y > 0 && r.width > 0 && r.height > 0 && r.x + r.width < image_width &&
        r.y + r.height < image_height) {
      Face face;
      face.id = object.second;
      face.rect = r;
      faces.push_back(face);
    }
  }
  // The constructor limits flag to 0..2. std::sort is not stable, so faces of equal width, or of
  // equal identity, come out in unspecified order.
  if (flag == 0) {
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.rect.width > b.rect.width; });
  } else if (flag == 1) {
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.id < b.id; });
  } else if (flag == 2) {
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.id > b.id; });
  }
}

bool CvContribFaceDetector::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  faces.clear();
  // faces is already cleared, so a false return always leaves it empty.
  if (not_running || !image) return false;
  // process asserts that the gray image is 8-bit single channel.
  tracker_->process(image->getGray());
  std::vector<std::pair<cv::Rect, int>> objects;
  tracker_->getObjects(objects);
  facesFromObjects(objects, image->cols, image->rows, flag_, faces);
  return true;
}

void CvContribFaceDetector::setMinNeighbors(int value) {
  // Each setter reads the current parameters, changes one field and writes them back. The tracker
  // refuses an invalid set and keeps the old one, and that refusal is ignored here; for example,
  // setScaleFactor(1.0) leaves the old factor because scaleFactor must exceed 1.0.
  cv2::DetectionBasedTracker::Parameters params = tracker_->getParameters();
  params.minNeighbors = value;
  tracker_->setParameters(params);
}

void CvContribFaceDetector::setMinSize(double value) {
  cv2::DetectionBasedTracker::Parameters params = tracker_->getParameters();
  params.minObjectSize = truncateToInt(value);
  tracker_->setParameters(params);
}

void CvContribFaceDetector::setMaxSize(int value) {
  cv2::DetectionBasedTracker::Parameters params = tracker_->getParameters();
  params.maxObjectSize = value;
  tracker_->setParameters(params);
}

void CvContribFaceDetector::setScaleFactor(double value) {
  cv2::DetectionBasedTracker::Parameters params = tracker_->getParameters();
  params.scaleFactor = value;
  tracker_->setParameters(params);
}

void CvContribFaceDetector::setThreshold(double) {
  // Always throws, whatever the value.
  throw NYX_ERROR("threshold changing is not supported for this capturer", 0x22bf1d7f);
}

}  // namespace nyx
