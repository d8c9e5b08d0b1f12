#pragma once
// nyx::modules::FakeDetectorSingleFaceModule: the FACE_DETECTOR block of the
// modification "plain". It finds at most one face without a detection
// network: candidate squares ("fake_rects", by default one large square in
// the centre and two smaller ones beside it) are fitted with the FDA face
// fitter, each candidate is moved onto the face its keypoints describe
// (fitRectangleToKeypoints), duplicates are dropped, and the candidate whose
// face is most visible (above "face_visibility_threshold", at least 10 pixels
// high) over "rerun_count" selection passes becomes the only element of
// "objects": {"bbox", "confidence"}. Without one "objects" is an empty
// Context.
//
// Configuration (the constructor sets "extra_output" true in it): the FDA
// fitter's keys with "model_version" 3 (another or a missing version fails
// with 0x5b0e7d22), "face_visibility_threshold" (double, 0.4), "rerun_count"
// (64-bit integer, 5; below 1 fails with 0x5b0e7d21), "fake_rects" (an array
// of {"fake_rect_center_x", "fake_rect_center_y"} in image fractions and
// "fake_rect_size" in fractions of the larger image side; not an array:
// 0xc53c94b7). A failed call leaves the caller's Context as it was.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "modules/fitting/fitter_module.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

class FakeDetectorSingleFaceModule : public ProcessingBlock {
 public:
  explicit FakeDetectorSingleFaceModule(nyx::data::context::v2::Context& config);
  ~FakeDetectorSingleFaceModule() override;

  void process(nyx::data::context::v2::Context& context) override;

 private:
  std::unique_ptr<FitterModule> fitter;
  double faceVisibilityThreshold;
  nyx::data::context::v2::Context fakeRects;
  double minFaceHeight = 10.0;
  std::int64_t rerunCount;
};

namespace fake_detector {

// The face template fitted to a candidate's first 21 keypoints (FDA layout),
// weighted by its "points_visibility", blended by its "pose"."yaw"; returns
// the fitted rectangle (0.8 s x s, angle in degrees) or the candidate's
// "rrect" when the fit did not improve enough.
cv::RotatedRect fitRectangleToKeypoints(const nyx::data::context::v2::Context& candidate, int width, int height);

// Drops from `objects` every candidate that duplicates an earlier or later
// one of higher "visibility_score" (similar height, angle and centre).
void suppressDuplicateCandidates(nyx::data::context::v2::Context& objects);

// The bounding rectangle OpenCV gives a rotated rectangle; false when a
// corner is not finite.
bool boundingRectOf(const cv::RotatedRect& r, cv::Rect& out);

// Frontal template point i (template units).
cv::Point2f frontalTemplatePoint(int i);

}  // namespace fake_detector

}  // namespace modules
}  // namespace nyx
