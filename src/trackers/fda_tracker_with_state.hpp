#pragma once
// The FDA tracker its users hold: configuration, the engine and the running
// state (tracks, last frame, detector worker).
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "trackers/fda_tracker.hpp"

namespace nyx {
namespace fdatracker {

class FDATrackerWithState {
 public:
  FDATrackerWithState(const cv::Ptr<fitter::IFitter>& fitter, bool use_legacy_tracker);
  ~FDATrackerWithState();

  // Accepts only the iris fitter (id 2): 0x514e8637 otherwise.
  void setFitter(const cv::Ptr<fitter::IFitter>& iris_fitter);
  std::vector<TrackState> track(const imaget::ImagePtr& frame_image);
  std::vector<TrackState> trackFrame(Frame& frame);
  void reset();
  void removeTrack(std::int32_t id);

  cv::Ptr<detector::FaceDetector> detector;
  cv::Ptr<void> detector_keeper;
  // Each fake face's rotated_rect holds its centre as shares of the image
  // width and height, its side (width) as a share of the larger image side,
  // and its angle.
  std::vector<detector::DetectedFace> fake_detections;
  std::int32_t fake_detections_period = 0;
  bool single_face_mode = false;
  std::int32_t rerun_count = -1;
  LbfDetectorParams detection_params;
  std::int32_t history_limit = 10;
  std::int32_t move_detection_threshold = 8;
  std::int32_t max_processed_width = 0;
  std::int32_t max_processed_height = 0;
  float min_detection_period = 0.0f;
  std::int32_t max_detection_period = 0;
  FdaTrackerParams params;
  bool iris_enabled = false;
  FDATracker engine;
  Frame last_frame;
  std::vector<TrackState> tracks;
  std::int32_t next_track_id = 0;
  std::int32_t next_frame_number = 0;
  std::int32_t step_counter = 0;
  cv::Ptr<FDATracker::DetectorWorkstate> worker;
  cv::Ptr<fitter::IFitter> iris_fitter;

 private:
  void fitIris(TrackState& state, const Frame& frame) const;
  std::vector<TrackState> singleFaceStep(const Frame& frame);
};

}  // namespace fdatracker
}  // namespace nyx
