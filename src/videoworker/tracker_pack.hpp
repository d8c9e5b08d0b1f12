#pragma once
// A stream's tracking components, one pack per stream, tagged by kind.
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "detectors/face_detector.hpp"
#include "detectors/lbf_detector_params.hpp"
#include "fitters/i_fitter.hpp"
#include "trackers/face_tracker_and_landmarks_detector.hpp"
#include "trackers/fda_tracker_with_state.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

struct TrackerPack {
  explicit TrackerPack(std::uint32_t type_uuid) : type_uuid(type_uuid) {}
  virtual ~TrackerPack() = default;
  const std::uint32_t type_uuid;
};

struct TrackerPackKorrintracker : TrackerPack {
  static constexpr std::uint32_t TYPE_UUID = 0x3d5be651;
  TrackerPackKorrintracker() : TrackerPack(TYPE_UUID) {}

  std::shared_ptr<nyx::FaceTrackerAndSeparateLandmarksDetection> tracker;
  cv::Ptr<nyx::fitter::IFitter> fitter;                // shared by every stream
  std::shared_ptr<void> detector_cache;                // shared by every stream
  cv::Ptr<nyx::detector::FaceDetector> detector;       // shared by every stream
  nyx::LbfDetectorParams detector_params;              // this pack's copy
  std::int32_t feedback_stage = 0;
};

struct TrackerPackFDATracker : TrackerPack {
  static constexpr std::uint32_t TYPE_UUID = 0x41e54ff7;
  TrackerPackFDATracker() : TrackerPack(TYPE_UUID) {}

  std::shared_ptr<nyx::fdatracker::FDATrackerWithState> tracker;
};

// The stream's pack as its kind: an empty handle fails with 0xd2b19d54
// (korrin) or 0x871bc3a0 (FDA), a pack of the other kind with 0xb33041c5
// (korrin) or 0x03865930 (FDA).
TrackerPackKorrintracker& toTrackerPackKorrintracker(const std::shared_ptr<TrackerPack>& tracking_pack);
TrackerPackFDATracker& toTrackerPackFDATracker(const std::shared_ptr<TrackerPack>& tracking_pack);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
