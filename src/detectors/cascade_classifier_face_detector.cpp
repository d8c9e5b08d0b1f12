/*
 * Runs OpenCV cascade classifiers over greyscale images and reports face boxes largest first. The
 * plain detector searches once per image; the video detector keeps the boxes of its last
 * successful search and reports them again through a run of empty searches counted in miss_count;
 * the two-cascade detector keeps only first-cascade boxes the second cascade finds again near the
 * same corners. Each constructor checks for a null path, then existence, then loading, throwing
 * std::logic_error with its class prefix at the first failure.
 */
#include "detectors/cascade_classifier_face_detector.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"

namespace nyx {

namespace {

// A parse exception from load and a false return end in the same logic_error, so callers see one
// failure kind.
void loadCascade(cv::CascadeClassifier& cascade, const char* path, const std::string& prefix) {
  bool loaded = false;
  try {
    loaded = cascade.load(path);
  } catch (const cv::Exception&) {
    // A readable file that is not a cascade.
    loaded = false;
  }
  if (!loaded || cascade.empty()) throw std::logic_error(prefix + "error loading '" + path + "'");
}

void requireExisting(const char* path, const std::string& prefix) {
  if (access(path, F_OK) != 0) throw std::logic_error(prefix + "'" + path + "' not exists");
}

const char kOnePrefix[] = "CascadeClassifierFaceDetector: ";
const char kTwoPrefix[] = "CascadeClassifierFaceDetector2: ";

}  // namespace

// Appends without clearing faces, then sorts the whole vector, earlier entries included, by
// descending area; areas are multiplied in 64 bits so large boxes cannot overflow int, and equal
// areas keep no fixed order.
void appendFacesByArea(const std::vector<cv::Rect>& boxes, std::vector<NyxFaceDetector::Face>& faces) {
  for (const cv::Rect& box : boxes) {
    NyxFaceDetector::Face face;
    face.rect = box;
    faces.push_back(face);
  }
  std::sort(faces.begin(), faces.end(), [](const NyxFaceDetector::Face& a, const NyxFaceDetector::Face& b) {
    return static_cast<std::int64_t>(a.rect.width) * a.rect.height >
           static_cast<std::int64_t>(b.rect.width) * b.rect.height;
  });
}

void CvBasedCascadeClassifierFaceDetector::setMinNeighbors(int value) { min_neighbors = value; }
void CvBasedCascadeClassifierFaceDetector::setMinSize(double value) { min_size = truncateToInt(value); }
void CvBasedCascadeClassifierFaceDetector::setMaxSize(int value) { max_size = value; }
void CvBasedCascadeClassifierFaceDetector::setScaleFactor(double value) {
  scale_factor = static_cast<float>(value);
}
// Always throws: the cascade detectors have no score threshold to change.
void CvBasedCascadeClassifierFaceDetector::setThreshold(double) {
  throw NYX_ERROR("threshold changing is not supported for this capturer", 0x68514ee2);
}

CascadeClassifierFaceDetector::CascadeClassifierFaceDetector(const char* cascade_path, int min_size_,
                                                             int max_size_)
    : CvBasedCascadeClassifierFaceDetector(min_size_, max_size_) {
  // Seven replaces the base default of three here and in the video detector; the two-cascade
  // detector keeps three.
  min_neighbors = 7;
  // The null check comes first because the later messages build a std::string from the path.
  if (!cascade_path) throw std::logic_error(std::string(kOnePrefix) + "null INI pointer");
  requireExisting(cascade_path, kOnePrefix);
  loadCascade(cascade, cascade_path, kOnePrefix);
}

bool CascadeClassifierFaceDetector::empty() const { return cascade.empty(); }

bool CascadeClassifierFaceDetector::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  // Both outputs are cleared first, so a false return leaves no faces.
  faces.clear();
  boxes.clear();
  if (empty() || !image) return false;
  cv::Mat gray = image->getGray();
  cascade.detectMultiScale(gray, boxes, static_cast<double>(scale_factor), min_neighbors,
                           cv::CASCADE_SCALE_IMAGE, cv::Size(min_size, min_size), cv::Size(max_size, max_size));
  appendFacesByArea(boxes, faces);
  return true;
}

VideoCascadeDetector::VideoCascadeDetector(const char* cascade_path, int min_size_, int max_size_)
    : CascadeClassifierFaceDetector(cascade_path, min_size_, max_size_) {
  miss_count = 0;
}

void VideoCascadeDetector::reset() { boxes.clear(); }

bool VideoCascadeDetector::detectFrame(const cv::Mat& frame, std::vector<Face>& faces) {
  faces.clear();
  if (empty()) return false;
  cv::Mat gray;
  // Only 8-bit BGR and 8-bit grey frames are searched; any other type returns false with faces
  // empty.
  if (frame.type() == CV_8UC3) {
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  } else if (frame.type() == CV_8UC1) {
    gray = frame;
  } else {
    return false;
  }
  const int flags = cv::CASCADE_SCALE_IMAGE | cv::CASCADE_FIND_BIGGEST_OBJECT;
  // With no remembered boxes the result is taken as is, even when empty, and the miss count
  // restarts at 0.
  if (boxes.empty()) {
    cascade.detectMultiScale(gray, boxes, static_cast<double>(scale_factor), min_neighbors, flags,
                             cv::Size(min_size, min_size), cv::Size(max_size, max_size));
    miss_count = 0;
  } else {
    std::vector<cv::Rect> found;
    cascade.detectMultiScale(gray, found, static_cast<double>(scale_factor), min_neighbors, flags,
                             cv::Size(min_size, min_size), cv::Size(max_size, max_size));
    // A hit replaces the remembered boxes without zeroing the count; a miss keeps them. From a
    // count of 0, misses 1 to 21 still report the old boxes, and the 22nd, seeing 21 > 20, clears
    // them so the next frame searches afresh.
    if (!found.empty()) {
      boxes.swap(found);
    } else {
      if (miss_count > 20) boxes.clear();
      ++miss_count;
    }
  }
  appendFacesByArea(boxes, faces);
  return true;
}

CascadeClassifierFaceDetector2::CascadeClassifierFaceDetector2(const char* first_cascade_path,
                                                               const char* second_cascade_path, int min_size_,
                                                               int max_size_)
    : CvBasedCascadeClassifierFaceDetector(min_size_, max_size_) {
  if (!first_cascade_path || !second_cascade_path)
    throw std::logic_error(std::string(kTwoPrefix) + "null INI pointer");
  requireExisting(first_cascade_path, kTwoPrefix);
  requireExisting(second_cascade_path, kTwoPrefix);
  loadCascade(first_cascade, first_cascade_path, kTwoPrefix);
  loadCascade(second_cascade, second_cascade_path, kTwoPrefix);
}

bool CascadeClassifierFaceDetector2::empty() const { return first_cascade.empty() || second_cascade.empty(); }

// Widens the box by a sixth of its size on each side, clipped to the image, and runs the second
// cascade there with a minimum of width and height each less w/6 and no maximum; it confirms when
// some result has both corners within w/8 of the box's corners in window coordinates. Example:
// (100,100,60,60) in 640x480 gives window (90,90,80,80), minimum 50x50, limit 7, targets (10,10)
// and (70,70); a result (12,11,57,58) lies 2.2 and 1.4 away, so it confirms.
bool CascadeClassifierFaceDetector2::confirm(const cv::Mat& gray, const cv::Rect& box) {
  const int x = box.x, y = box.y, w = box.width, h = box.height;
  const int left = std::max(x - w / 6, 0);
  const int right = std::min(x + w + w / 6, gray.cols);
  const int top = std::max(y - h / 6, 0);
  const int bottom = std::min(y + h + h / 6, gray.rows);
  cv::Rect window(0, 0, 0, 0);
  if (right - left > 0 && bottom - top > 0) window = cv::Rect(left, top, right - left, bottom - top);
  confirming_boxes.clear();
  // An empty window rejects the box without running the second cascade.
  if (window.area() <= 0) return false;
  const int shrink = w / 6;
  second_cascade.detectMultiScale(gray(window), confirming_boxes, static_cast<double>(scale_factor), min_neighbors,
                                  0, cv::Size(w - shrink, h - shrink), cv::Size(0, 0));
  const double limit = static_cast<double>(w / 8);
  const cv::Point2d tl(x - left, y - top);
  const cv::Point2d br(x - left + w, y - top + h);
  for (const cv::Rect& r : confirming_boxes) {
    const double d1 = std::hypot(tl.x - r.x, tl.y - r.y);
    const double d2 = std::hypot(br.x - (r.x + r.width), br.y - (r.y + r.height));
    if (d1 < limit && d2 < limit) return true;
  }
  return false;
}

// Only confirmed boxes are reported; the unconfirmed ones stay in first_boxes until the next call.
bool CascadeClassifierFaceDetector2::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  faces.clear();
  first_boxes.clear();
  if (empty() || !image) return false;
  cv::Mat gray = image->getGray();
  first_cascade.detectMultiScale(gray, first_boxes, static_cast<double>(scale_factor), min_neighbors, 0,
                                 cv::Size(min_size, min_size), cv::Size(max_size, max_size));
  std::vector<cv::Rect> confirmed;
  for (const cv::Rect& box : first_boxes)
    if (confirm(gray, box)) confirmed.push_back(box);
  appendFacesByArea(confirmed, faces);
  return true;
}

}  // namespace nyx
