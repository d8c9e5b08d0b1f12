/*
 * Adapts the angle-searching LBF detector to the face-and-landmarks interface. detect shrinks the
 * image when its rows plus columns exceed the summed processing limits, runs the cached detector
 * with an empty mask, and merges the results through groupByEyes. It then maps each box and eye
 * pair back to full-image coordinates, where the fitter chain derives keypoints and head angles.
 */
#include "detectors/lbf_face_detector_with_angles.hpp"

#include <algorithm>
#include <cmath>

#include "detectors/nyx_face_detector.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {

namespace {

double distance(const cv::Point2f& a, const cv::Point2f& b) {
  const double dx = static_cast<double>(a.x) - static_cast<double>(b.x);
  const double dy = static_cast<double>(a.y) - static_cast<double>(b.y);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

std::vector<detector::DetectedFace> groupByEyes(const std::vector<detector::DetectedFace>& objects, int min_group) {
  if (objects.size() < 2) return objects;
  // Two or more detections must all carry eyes; a single detection is returned before this check.
  for (std::size_t i = 0; i < objects.size(); ++i) NYX_ASSERT(objects[i].eyes_flag, 0x00000000);
  std::vector<bool> used(objects.size(), false);
  std::vector<detector::DetectedFace> out;
  // Each unused detection seeds a group and absorbs later unused ones, so the output keeps seed
  // order and each detection joins at most one group.
  for (std::size_t k = 0; k < objects.size(); ++k) {
    if (used[k]) continue;
    cv::Point2f left = objects[k].eyes[0];
    cv::Point2f right = objects[k].eyes[1];
    int count = 1;
    for (std::size_t l = k + 1; l < objects.size(); ++l) {
      if (used[l]) continue;
      // Recomputed for each candidate because the running means move as members join. Example:
      // means (0,0) and (100,0) give a limit of 30; a member at (10,0) and (110,0) joins and moves
      // the means to (5,0) and (105,0).
      const double limit = 0.3 * distance(left, right);
      if (distance(left, objects[l].eyes[0]) < limit && distance(right, objects[l].eyes[1]) < limit) {
        used[l] = true;
        const float n = static_cast<float>(count);
        left = (left * n + objects[l].eyes[0]) / (n + 1.f);
        right = (right * n + objects[l].eyes[1]) / (n + 1.f);
        ++count;
      }
    }
    if (count >= min_group) {
      // The merged record keeps every field of its seed, rect included; only the eyes are replaced
      // by the group means.
      detector::DetectedFace merged = objects[k];
      merged.eyes[0] = left;
      merged.eyes[1] = right;
      out.push_back(merged);
    }
  }
  return out;
}

LBFFaceDetectorWithAngles::LBFFaceDetectorWithAngles(std::int32_t points_source,
                                                     const zorb::lumivex::FitterList& fitters,
                                                     const LbfDetectorParams& params,
                                                     const std::string& lbf_detector_file, int max_processed_width,
                                                     int max_processed_height)
    : _points_source(points_source),
      _lbf_detector(lbf_detector_file),
      _params(params),
      _fitters(fitters),
      _max_processed_width(max_processed_width),
      _max_processed_height(max_processed_height) {
  NYX_ASSERT(_fitters.size() > 0, 0x00000000);
  for (std::size_t i = 0; i < _fitters.size(); ++i) NYX_ASSERT(_fitters[i], 0x00000000);
  NYX_ASSERT(_max_processed_width >= 1 && _max_processed_height >= 1, 0xa3c1e27b);
}

void LBFFaceDetectorWithAngles::setMinSize(double value) {
  // Saturating truncation, so 47.9 gives a 47 by 47 minimum.
  const int size = truncateToInt(value);
  _params.min_size = cv::Size(size, size);
}

std::vector<FaceAndLandmarksDetector::Face> LBFFaceDetectorWithAngles::detect(const imaget::ImagePtr& image) {
  // Example: limits 640 and 480 give S 1120; a 1920 by 1080 image gives T 3000, so the search runs
  // at about 0.373 and c is about 2.679.
  const int S = _max_processed_width + _max_processed_height;
  const int T = image->rows + image->cols;
  imaget::ImagePtr searched = image;
  float c = 1.f;
  if (S < T) {
    searched = imaget::scaleImage(image, static_cast<float>(S) / static_cast<float>(T));
    c = static_cast<float>(T) / static_cast<float>(S);
  }
  NYX_ASSERT_ANON(!_lbf_detector.empty(), 0x85d781b8);
  // A min_group of 0 keeps every group, so this call only merges and never drops.
  const std::vector<detector::DetectedFace> detected =
      groupByEyes(_lbf_detector->detect(searched, _params, cv::Mat()), 0);

  std::vector<Face> out(detected.size());
  const std::int32_t focal = std::max(image->rows, image->cols);
  for (std::size_t i = 0; i < detected.size(); ++i) {
    const cv::Rect& r = detected[i].rect;
    const float x = static_cast<float>(r.x), y = static_cast<float>(r.y);
    const float w = static_cast<float>(r.width), h = static_cast<float>(r.height);
    // Centre and size are scaled back by c, with the angle fixed at 0.
    out[i].rect = cv::RotatedRect(cv::Point2f((x + 0.5f * w) * c, (y + 0.5f * h) * c), cv::Size2f(w * c, h * c), 0.f);
    NYX_ASSERT(detected[i].eyes_flag, 0x00000000);
    // Fitting runs on the full image, with the eyes scaled back by c and the full image's larger
    // side.
    const zorb::lumivex::FittedKeyPoints fitted = zorb::lumivex::fitWithFitters(
        _points_source, _fitters, image, focal, detected[i].eyes[0] * c, detected[i].eyes[1] * c);
    out[i].keypoints = fitted.keypoints;
    out[i].roll = fitted.roll;
    out[i].yaw = fitted.yaw;
    out[i].pitch = fitted.pitch;
  }
  return out;
}

}  // namespace nyx
