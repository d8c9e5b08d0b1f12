/*
 * Turns an image by one of three fixed base angles so a detector that only finds upright faces can
 * search it, then maps each box found back to the unturned image. detectOnRotatedImage calls
 * rotateImage, runs the detector on the turned copy and passes every face box through
 * rotateRectBack. rotateRectBack needs the turned image, because its mapping uses that image's
 * rows and cols.
 */
#include "detectors/detector_rotation.hpp"

#include <cstdio>
#include <string>

#include "utils/error.hpp"

namespace nyx {

imaget::ImagePtr rotateImage(const imaget::ImagePtr& image, const LbfDetectorParams& params) {
  NYX_ASSERT(image, 0x00000000);
  // The BGR form even for an RGB original: the cores expect B, G, R.
  cv::Mat source = image->colored ? image->getBgr() : image->getGray();
  cv::Mat turned;
  // Codes 1 and 2 give an image with rows and cols swapped, and any code other than 1 to 3 gives
  // an unturned copy.
  switch (params.base_angle) {
    case 1:
      cv::transpose(source, turned);
      cv::flip(turned, turned, 1);
      break;
    case 2:
      cv::transpose(source, turned);
      cv::flip(turned, turned, 0);
      break;
    case 3:
      cv::flip(source, turned, -1);
      break;
    default:
      source.copyTo(turned);
      break;
  }
  return imaget::makeImageFromMat(turned, false, true);
}

cv::Rect rotateRectBack(const imaget::ImagePtr& rotated, const cv::Rect& rect, const LbfDetectorParams& params) {
  const int R = rotated->rows;
  const int C = rotated->cols;
  // Worked case 3: a turned image of 100 cols and 80 rows with box (10, 20, 30, 40) maps back to
  // (60, 20, 30, 40), the mirror through both axes.
  switch (params.base_angle) {
    case 1:
      return cv::Rect(rect.y, C - rect.x - rect.width, rect.height, rect.width);
    case 2:
      return cv::Rect(R - rect.y - rect.height, rect.x, rect.height, rect.width);
    case 3:
      return cv::Rect(C - rect.x - rect.width, R - rect.y - rect.height, rect.width, rect.height);
    default:
      return rect;
  }
}

std::vector<detector::DetectedFace> detectOnRotatedImage(NyxFaceDetector& detector, const imaget::ImagePtr& image,
                                                         const LbfDetectorParams& params, std::uint32_t error_code) {
  const imaget::ImagePtr turned = rotateImage(image, params);
  std::vector<NyxFaceDetector::Face> faces;
  const bool found = detector.detect(turned, faces);
  std::vector<detector::DetectedFace> result;
  if (found) {
    for (const NyxFaceDetector::Face& face : faces) {
      detector::DetectedFace d;
      d.rect = rotateRectBack(turned, face.rect, params);
      d.score = face.score;
      result.push_back(d);
    }
  }
  // The sizes differ only when detect failed but still left faces in its list, since a successful
  // detect has every face mapped.
  if (result.size() != faces.size()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", error_code);
    throw utils::rassert::Error(error_code, std::string("Assertion failed, error code: ") + code + ".");
  }
  return result;
}

}  // namespace nyx
