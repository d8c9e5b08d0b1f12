/*
 * Runs up to three shared ULD cores on one image and merges their boxes into Face records. detect
 * resolves the minimum face size and runs the always-running core, adding the small and smallest
 * cores when that size is small enough. It then suppresses overlaps across all cores with the
 * configured NMS type and drops boxes under score_threshold. The rotated entry points hand the
 * adapter to detectOnRotatedImage.
 */
#include "detectors/uld_adapter.hpp"

#include "detectors/detector_rotation.hpp"
#include "utils/error.hpp"

namespace nyx {

UldAdapter::UldAdapter(const std::array<std::string, 3>& paths, const std::array<std::string, 3>& key_ids,
                       const utils::InferenceSettings& settings, bool use_old_type_nms, float coarse_score_threshold_,
                       float nms_iou_threshold_, float mask_score_threshold_, float score_threshold_, float min_size_)
    : always_running(detector::uldModelCache(), detector::CnnModelKey{paths[2], key_ids[2], settings}),
      small_faces(detector::uldModelCache(), detector::CnnModelKey{paths[1], key_ids[1], settings}),
      smallest_faces(detector::uldModelCache(), detector::CnnModelKey{paths[0], key_ids[0], settings}),
      min_size(min_size_),
      nms_iou_threshold(nms_iou_threshold_),
      coarse_score_threshold(coarse_score_threshold_),
      mask_score_threshold(mask_score_threshold_),
      score_threshold(score_threshold_),
      nms_type(use_old_type_nms ? 2 : 1) {}

bool UldAdapter::detect(const imaget::ImagePtr& image, std::vector<Face>& faces) {
  NYX_ASSERT_ANON(image, 0x75ac89a9);
  // A min_size of at most 1 is a fraction of the image width: 0.1 on a 640-wide image gives 64
  // pixels, enough for the small-face core but not the smallest one.
  float m = min_size;
  if (m <= 1.f) m *= static_cast<float>(image->cols);
  std::vector<detector::UldBox> boxes;
  const auto run = [&](const Handle& handle) {
    NYX_ASSERT_ANON(handle.model(), 0x2af73ec5);
    const std::vector<detector::UldBox> found = handle.model()->detect(
        image, coarse_score_threshold, nms_iou_threshold, score_threshold, mask_score_threshold);
    boxes.insert(boxes.end(), found.begin(), found.end());
  };
  run(always_running);
  if (m <= 120.f) run(small_faces);
  if (m <= 60.f) run(smallest_faces);
  std::vector<detector::UldBox> kept;
  // Each core has already merged its own output; this pass merges boxes that overlap across cores.
  detector::uldNms(boxes, kept, nms_type, nms_iou_threshold);
  faces.clear();
  for (const detector::UldBox& b : kept) {
    if (b.score < score_threshold) continue;
    Face face;
    face.id = -1;
    face.rect = cv::Rect(truncateToInt(b.x1), truncateToInt(b.y1), truncateToInt(b.x2 - b.x1),
                         truncateToInt(b.y2 - b.y1));
    face.score = b.score;
    faces.push_back(face);
  }
  return true;
}

std::vector<detector::DetectedFace> UldAdapter::detectRotated(const imaget::ImagePtr& image,
                                                              const LbfDetectorParams& params) {
  return detectOnRotatedImage(*this, image, params, 0x5f84a541);
}

std::vector<detector::DetectedFace> UldAdapter::detect(const imaget::ImagePtr& image, const LbfDetectorParams& params,
                                                       const cv::Mat&) {
  return detectRotated(image, params);
}

}  // namespace nyx
