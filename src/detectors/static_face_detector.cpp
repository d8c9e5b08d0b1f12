/*
 * Returns one fixed face rectangle, given at construction, for each image whose size matches the
 * configured one. Every runtime setter throws instead of changing anything.
 */
#include "detectors/static_face_detector.hpp"

#include "utils/error.hpp"

namespace nyx {

namespace {
[[noreturn]] void refuseSetter() {
  throw NYX_ERROR("static capturer has no parameters to set in runtime", 0x063749b4);
}
}  // namespace

StaticFaceDetector::StaticFaceDetector(const cv::Size& image_size, const cv::Rect& face)
    : _image_size(image_size), _face(face) {}

bool StaticFaceDetector::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  // A null image yields false and leaves faces untouched; a size mismatch fails the assertions
  // instead.
  if (!image) return false;
  NYX_ASSERT_T(image->cols == _image_size.width, "image->cols == _image_size.width", 0xf7514dfd);
  NYX_ASSERT_T(image->rows == _image_size.height, "image->rows == _image_size.height", 0xaf6638fc);
  faces.assign(1, Face());
  faces.front().rect = _face;
  return true;
}

void StaticFaceDetector::setMinNeighbors(int) { refuseSetter(); }
void StaticFaceDetector::setMinSize(double) { refuseSetter(); }
void StaticFaceDetector::setMaxSize(int) { refuseSetter(); }
void StaticFaceDetector::setScaleFactor(double) { refuseSetter(); }
void StaticFaceDetector::setThreshold(double) { refuseSetter(); }

}  // namespace nyx
