/*
 * Puts the shared BLF CNN core behind the face-detector interfaces. The list-based detect runs the
 * core with the adapter's coarse and NMS thresholds, then keeps only faces at or above
 * score_threshold. The rotated calls go through detectOnRotatedImage with this adapter.
 */
#include "detectors/blf_adapter.hpp"

#include "detectors/detector_rotation.hpp"
#include "utils/error.hpp"

namespace nyx {

BlfAdapter::BlfAdapter(const std::string& path, const std::string& key_id, const utils::InferenceSettings& settings,
                       float coarse_score_threshold_, float nms_iou_threshold_, float score_threshold_)
    : detector(detector::blfModelCache(), detector::CnnModelKey{path, key_id, settings}),
      coarse_score_threshold(coarse_score_threshold_),
      nms_iou_threshold(nms_iou_threshold_),
      score_threshold(score_threshold_) {}

bool BlfAdapter::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  NYX_ASSERT_ANON(detector.model(), 0x2af73ec5);
  const std::vector<detector::BlfFace> results =
      detector.model()->detect(image, coarse_score_threshold, nms_iou_threshold);
  faces.clear();
  for (const detector::BlfFace& r : results) {
    // This second filter is the only one setThreshold changes; the core has already dropped
    // candidates at or below the coarse threshold.
    if (r.score < score_threshold) continue;
    Face face;
    face.id = -1;
    face.rect = cv::Rect(r.x, r.y, r.width, r.height);
    face.score = r.score;
    for (int k = 0; k < 4; ++k) face.points[k] = r.points[k];
    // Points 4 and 5 are written in swapped order relative to the core's output; points 0 to 3
    // keep their order.
    face.points[4] = r.points[5];
    face.points[5] = r.points[4];
    faces.push_back(face);
  }
  return true;
}

std::vector<detector::DetectedFace> BlfAdapter::detectRotated(const imaget::ImagePtr& image,
                                                              const LbfDetectorParams& params) {
  return detectOnRotatedImage(*this, image, params, 0xdd59282d);
}

// The mask is not used: this overload is the same as detectRotated.
std::vector<detector::DetectedFace> BlfAdapter::detect(const imaget::ImagePtr& image, const LbfDetectorParams& params,
                                                       const cv::Mat&) {
  return detectRotated(image, params);
}

}  // namespace nyx
