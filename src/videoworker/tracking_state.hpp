#pragma once
// What the tracking conveyor carries for one frame of one stream: the frame,
// the recent frames, and the per-result vectors each stage fills (with a
// flag once filled). Two kinds, one per tracker type, told apart by
// `type_uuid`.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/face_and_landmarks_detector.hpp"
#include "estimators/active_liveness_estimator.hpp"
#include "sample/raw_sample.hpp"
#include "trackers/fda_track_state.hpp"
#include "trackers/head_tracker.hpp"
#include "videoworker/frame_record.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

class TrackingState {
 public:
  explicit TrackingState(std::uint32_t type_uuid) : type_uuid(type_uuid) {}
  virtual ~TrackingState() = default;

  // Drops every result whose track id is in ids from every filled vector.
  virtual void removeTracks(const std::vector<std::int32_t>& ids) = 0;
  // A copy sharing the frame data.
  virtual cv::Ptr<TrackingState> clone() const = 0;

  const std::uint32_t type_uuid;
  std::int32_t stream_id = 0;
  std::int32_t frame_id = 0;
  bool reset_tracker = false;
  FrameRecord frame;
  std::deque<FrameRecord> last_frames;  // newest first; element 0 is `frame`

  std::uint64_t track_res_size = 0;
  std::vector<std::int32_t> track_res_track_id;
  std::vector<std::int32_t> track_res_frame_delay;
  bool track_res_set = false;
  std::vector<bool> track_occluded;
  std::vector<RawSample> track_sample;
  std::vector<std::int32_t> track_detector_confirmed;
  bool track_occluded_set = false;
  bool track_sample_set = false;
  bool track_detector_confirmed_set = false;
  std::vector<std::int32_t> track_depth_liveness_confirmed;
  bool track_depth_liveness_confirmed_set = false;
  std::vector<std::int32_t> track_ir_liveness_confirmed;
  bool track_ir_liveness_confirmed_set = false;
  std::vector<std::int32_t> track_good_angles;
  std::vector<float> track_quality;
  std::vector<std::int32_t> track_good_light_and_blur;
  bool track_good_angles_set = false;
  bool track_quality_set = false;
  bool track_good_light_and_blur_set = false;
  std::vector<ActiveLivenessEstimator::ActiveLivenessResult> active_liveness_results;
  std::map<std::int32_t, std::shared_ptr<ActiveLivenessEstimator>> new_active_liveness_estimators;
  std::vector<std::int32_t> track_good_face_size;
  std::vector<bool> track_remove_by_face_size;
  bool track_sizes_set = false;
  std::vector<std::int32_t> delete_track_ids;

 protected:
  TrackingState(const TrackingState&) = default;
  // Drops the results at the given indices from every filled per-result
  // vector of the common part, order kept; indices past a vector's end are
  // ignored, repeated ones count once.
  void removeResults(const std::vector<std::size_t>& indices);
};

class TrackingStateKorrintracker : public TrackingState {
 public:
  static constexpr std::uint32_t TYPE_UUID = 0x936941e8;
  TrackingStateKorrintracker() : TrackingState(TYPE_UUID) {}

  void removeTracks(const std::vector<std::int32_t>& ids) override;
  cv::Ptr<TrackingState> clone() const override;

  std::vector<korrintracker::TrackedFaceEntry> tracked_faces;
  bool tracked_faces_set = false;
  std::vector<nyx::FaceAndLandmarksDetector::Face> new_tracked;  // `age`: the frame delay
  std::vector<korrintracker::LandmarkSet> new_tracked_points;
  bool new_tracked_set = false;
};

class TrackingStateFDATracker : public TrackingState {
 public:
  static constexpr std::uint32_t TYPE_UUID = 0x2c16101c;
  TrackingStateFDATracker() : TrackingState(TYPE_UUID) {}

  void removeTracks(const std::vector<std::int32_t>& ids) override;
  cv::Ptr<TrackingState> clone() const override;

  std::vector<nyx::fdatracker::TrackState> faces;
  bool faces_set = false;
};

// The state typed as its kind, or the kind's check error.
TrackingStateKorrintracker& toTrackingStateKorrintracker(TrackingState& state);
TrackingStateFDATracker& toTrackingStateFDATracker(TrackingState& state);

// Makes the new state of a frame for the engine's tracker type.
using TrackingStateCreator = std::function<cv::Ptr<TrackingState>(std::int32_t stream_id, std::int32_t frame_id)>;

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
