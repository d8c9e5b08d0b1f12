/*
 * Finds faces with one face detector, on a downscaled copy when the image exceeds the limit, then
 * fits landmarks and head angles with the given fitters. Boxes become rotated rects in full-image
 * coordinates; LBF fitters start from the detector's two eye points, while a single other fitter
 * refines each box through fitRect.
 */
#include "detectors/combined_face_and_landmarks_detector.hpp"

#include <algorithm>

#include "fitters/lbf_fitter.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {

namespace {

// The detector must exist and be loaded, and neither side of the size limit may be negative.
std::shared_ptr<NyxFaceDetector> checkedDetector(std::shared_ptr<NyxFaceDetector> face_detector) {
  NYX_ASSERT(face_detector, 0x00000000);
  NYX_ASSERT(!face_detector->empty(), 0x00000000);
  return face_detector;
}

cv::Size checkedSize(const cv::Size& max_image4detector_size) {
  NYX_ASSERT(max_image4detector_size.width >= 0, 0x00000000);
  NYX_ASSERT(max_image4detector_size.height >= 0, 0x00000000);
  return max_image4detector_size;
}

int truncated(float value) { return truncateToInt(static_cast<double>(value)); }

}  // namespace

CombinedFaceAndLandmarksDetector::CombinedFaceAndLandmarksDetector(std::shared_ptr<NyxFaceDetector> face_detector,
                                                                   std::int32_t points_source,
                                                                   const zorb::lumivex::FitterList& fitters,
                                                                   cv::Size max_image4detector_size)
    : _face_detector(checkedDetector(std::move(face_detector))),
      _points_source(points_source),
      _fitters(fitters),
      _max_image4detector_size(checkedSize(max_image4detector_size)) {
  // Stops at the first non-LBF fitter, which is allowed only as the sole fitter; for a non-empty
  // list all_fitters_lbf ends true only when every fitter is LBF.
  for (std::size_t i = 0; i < _fitters.size(); ++i) {
    NYX_ASSERT(_fitters[i], 0x00000000);
    all_fitters_lbf = dynamic_cast<fitter::LbfFitter*>(_fitters[i].get()) != nullptr;
    if (!all_fitters_lbf) {
      NYX_ASSERT(_fitters.size() == 1 || all_fitters_lbf, 0x00000000);
      break;
    }
  }
}

std::vector<FaceAndLandmarksDetector::Face> CombinedFaceAndLandmarksDetector::detect(const imaget::ImagePtr& image) {
  const cv::Size& limit = _max_image4detector_size;
  bool scaled = false;
  float m = 1.f;
  imaget::ImagePtr seen = image;
  // A limit side of 0 turns scaling off. Example: 1920x1080 under 640x480 gives m = min(480/1080,
  // 640/1920) = 0.333, so the detector sees 640x360.
  if (limit.width >= 1 && limit.height >= 1 && (image->rows > limit.height || image->cols > limit.width)) {
    m = std::min(static_cast<float>(limit.height) / static_cast<float>(image->rows),
                 static_cast<float>(limit.width) / static_cast<float>(image->cols));
    seen = imaget::scaleImage(image, m);
    scaled = true;
  }
  std::vector<NyxFaceDetector::Face> detected_rects;
  const bool detected = _face_detector->detect(seen, detected_rects);
  // A false detect is treated as an error, not as an empty result.
  NYX_ASSERT(detected, 0x00000000);

  std::vector<Face> out(detected_rects.size());
  for (std::size_t i = 0; i < detected_rects.size(); ++i) {
    NyxFaceDetector::Face& f = detected_rects[i];
    const cv::Rect& r = f.rect;
    out[i].id = f.id;
    // The rotated rect is centred on the box; its angle is used only when the detector flagged
    // one.
    out[i].rect = cv::RotatedRect(cv::Point2f(static_cast<float>(r.x) + 0.5f * static_cast<float>(r.width),
                                              static_cast<float>(r.y) + 0.5f * static_cast<float>(r.height)),
                                  cv::Size2f(static_cast<float>(r.width), static_cast<float>(r.height)),
                                  f.angle_flag ? f.angle : 0.f);
    out[i].score = f.score;
    // Boxes and points are scaled back inside detected_rects itself, so the fitters below get
    // full-image coordinates; with m = 0.333 each coordinate is multiplied by 3 and truncated.
    if (scaled) {
      const float back = 1.f / m;
      f.rect = cv::Rect(truncated(static_cast<float>(r.x) * back), truncated(static_cast<float>(r.y) * back),
                        truncated(static_cast<float>(r.width) * back), truncated(static_cast<float>(r.height) * back));
      out[i].rect.center *= back;
      out[i].rect.size.width *= back;
      out[i].rect.size.height *= back;
      for (cv::Point2f& p : f.points) p *= back;
    }
  }
  if (_fitters.empty()) return out;

  // The focal length given to the fitters is the longer side of the full image, in pixels.
  const std::int32_t focal = std::max(image->rows, image->cols);
  if (all_fitters_lbf) {
    for (std::size_t i = 0; i < detected_rects.size(); ++i) {
      // LBF fitting starts from the two eye points, so every face must carry them.
      NYX_ASSERT(detected_rects[i].eyes_flag, 0x00000000);
      const zorb::lumivex::FittedKeyPoints fitted = zorb::lumivex::fitWithFitters(
          _points_source, _fitters, image, focal, detected_rects[i].points[0], detected_rects[i].points[1]);
      out[i].keypoints = fitted.keypoints;
      out[i].roll = fitted.roll;
      out[i].yaw = fitted.yaw;
      out[i].pitch = fitted.pitch;
    }
    return out;
  }
  NYX_ASSERT(_fitters.size() == 1, 0x00000000);
  for (std::size_t i = 0; i < detected_rects.size(); ++i) {
    const NyxFaceDetector::Face& f = detected_rects[i];
    // The single fitter gets the box and a key-point hint built from the two points; pose elements
    // 3, 4 and 5 are taken as roll, yaw and pitch.
    const fitter::NyxKeyPoints hint = fitter::keyPointsFromTwoPoints(f.points[0], f.points[1]);
    const cv::Ptr<fitter::IShape> shape = _fitters[0]->fitRect(image, f.rect, hint, static_cast<float>(focal));
    const fitter::NyxKeyPoints landmarks = shape->getKeyPoints();
    NYX_ASSERT(!landmarks.empty(), 0x00000000);
    const fitter::Pose pose = shape->getPose();
    out[i].keypoints = landmarks;
    out[i].roll = pose[3];
    out[i].yaw = pose[4];
    out[i].pitch = pose[5];
  }
  return out;
}

}  // namespace nyx
