/*
 * Wraps a cached RetinaFace core for the two detector interfaces. The list detect filters core
 * results by the score threshold and turns each into a face record with reordered points, an
 * in-plane angle and an angle-blended box. The parameter-based detect ignores the mask and hands
 * the work to the shared rotated-image search.
 */
#include "detectors/retinaface_adapter.hpp"

#include <cmath>

#include "detectors/detector_rotation.hpp"
#include "utils/error.hpp"

namespace nyx {

namespace {

detector::RetinafaceModelKey makeKey(const std::string& path, const std::string& key_id,
                                     const utils::InferenceSettings& settings) {
  detector::RetinafaceModelKey key;
  key.path = path;
  key.key_id = key_id;
  key.settings = settings;
  key.instance_number = detector::nextRetinafaceInstanceNumber();
  return key;
}

}  // namespace

RetinafaceAdapter::RetinafaceAdapter(const std::string& path, const std::string& key_id,
                                     const utils::InferenceSettings& settings, float min_size_, float max_size_,
                                     float coarse_score_threshold_, float nms_iou_threshold_, float score_threshold_,
                                     float memory_limit_)
    : detector(detector::retinafaceModelCache(), makeKey(path, key_id, settings)),
      min_size(min_size_),
      max_size(max_size_),
      coarse_score_threshold(coarse_score_threshold_),
      nms_iou_threshold(nms_iou_threshold_),
      score_threshold(score_threshold_),
      memory_limit(memory_limit_) {}

NyxFaceDetector::Face retinafaceFaceRecord(const detector::RetinafaceFace& r) {
  NyxFaceDetector::Face face;
  face.id = -1;
  face.score = r.score;
  face.eyes_flag = true;
  face.points_flag = true;
  // Core points 0 to 2 keep their slots, core points 4 and 3 go to slots 6 and 7, and slots 3 to 5
  // stay zero.
  face.points[0] = r.points[0];
  face.points[1] = r.points[1];
  face.points[2] = r.points[2];
  face.points[6] = r.points[4];
  face.points[7] = r.points[3];
  // When points 0 and 1 lie straight above points 3 and 4, Y is 0 and X is positive, so the angle
  // is 0; the constant converts radians to degrees, giving -180 to 180.
  const float Y = (r.points[0].x + r.points[1].x) - (r.points[3].x + r.points[4].x);
  const float X = (r.points[3].y + r.points[4].y) - (r.points[0].y + r.points[1].y);
  const double a = std::atan2(static_cast<double>(Y), static_cast<double>(X)) * 57.29577951308232;
  face.angle_flag = true;
  face.angle = static_cast<float>(a);
  // 1 upright, 0.5 at a quarter turn either way, 0 upside down.
  const float t = (180.f - std::fabs(static_cast<float>(a))) / 180.f;
  const float w = static_cast<float>(r.width);
  const float h = static_cast<float>(r.height);
  // Example: a 100 by 140 result at 90 degrees has t 0.5 and becomes 120 by 120; at 180 degrees t
  // is 0 and the sides swap to 140 by 100. The corner stays at the core's x and y.
  face.rect = cv::Rect(r.x, r.y, truncateToInt(w * t + h * (1.f - t)), truncateToInt(h * t + w * (1.f - t)));
  return face;
}

bool RetinafaceAdapter::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  NYX_ASSERT_ANON(detector.model(), 0x2af73ec5);
  const std::vector<detector::RetinafaceFace> results = detector.model()->detect(
      image, min_size, max_size, coarse_score_threshold, nms_iou_threshold, memory_limit);
  faces.clear();
  for (const detector::RetinafaceFace& r : results) {
    // Results below score_threshold are dropped after the core's own coarse threshold; the method
    // returns true even when no face remains.
    if (r.score < score_threshold) continue;
    faces.push_back(retinafaceFaceRecord(r));
  }
  return true;
}

std::vector<detector::DetectedFace> RetinafaceAdapter::detectRotated(const imaget::ImagePtr& image,
                                                                     const LbfDetectorParams& params) {
  return detectOnRotatedImage(*this, image, params, 0x30091fd7);
}

std::vector<detector::DetectedFace> RetinafaceAdapter::detect(const imaget::ImagePtr& image,
                                                              const LbfDetectorParams& params, const cv::Mat&) {
  // The mask is ignored.
  return detectRotated(image, params);
}

}  // namespace nyx
