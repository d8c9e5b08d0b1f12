/*
 * Drives the FDA engine one frame at a time and keeps the running state between frames. Each
 * frame, the stored tracks are carried from the last frame to the new one, tracks for the fake
 * detections that are due are added, and the set is filtered. Then either one best face is picked
 * (single-face mode), or the tracks go through the engine's background detector and only those it
 * brings to this frame are kept. Iris shapes are fitted on the returned states once an iris fitter
 * is set, and the frame becomes the first frame of the next call.
 */
#include "trackers/fda_tracker_with_state.hpp"

#include "trackers/utility.hpp"

#include <algorithm>
#include <chrono>

namespace nyx {
namespace fdatracker {

FDATrackerWithState::FDATrackerWithState(const cv::Ptr<fitter::IFitter>& fitter, bool use_legacy_tracker)
    : engine(fitter, use_legacy_tracker) {}

// Releasing the pointer drops this object's hold on the detector worker before the other members
// go.
FDATrackerWithState::~FDATrackerWithState() { worker.release(); }

void FDATrackerWithState::setFitter(const cv::Ptr<fitter::IFitter>& fitter) {
  if (!fitter || fitter->fitterId() != fitter::IRIS_FITTER_ID) NYX_ASSERT(false, 0x514e8637);
  iris_fitter = fitter;
  iris_enabled = true;
}

std::vector<TrackState> FDATrackerWithState::track(const imaget::ImagePtr& frame_image) {
  NYX_ASSERT(frame_image, 0xa8dad041);
  Frame frame;
  frame.image = frame_image;
  frame.timestamp = facetrackerscommon::monotonicNanoseconds();
  // The counter only proposes an id; trackFrame resyncs next_frame_number to whatever id a caller
  // passes directly.
  frame.frame_id = next_frame_number++;
  return trackFrame(frame);
}

void FDATrackerWithState::fitIris(TrackState& state, const Frame& frame) const {
  // A state without a shape still gets an iris fit, from its box alone with empty key points.
  const fitter::NyxKeyPoints key_points = state.shape ? state.shape->getKeyPoints() : fitter::NyxKeyPoints();
  state.iris_shape = iris_fitter->fitWithParams(
      frame.image, cv::RotatedRect({state.box_x, state.box_y}, {state.box_width, state.box_height}, state.box_angle),
      key_points, 0.0f);
}

std::vector<TrackState> FDATrackerWithState::trackFrame(Frame& frame) {
  NYX_ASSERT(frame.image, 0xe2417f0a);
  next_frame_number = frame.frame_id + 1;
  // The frame is stored as last_frame at the end, so it keeps its own image rather than one the
  // caller may go on changing.
  frame.image = imaget::cloneImage(frame.image);
  for (TrackState& t : tracks) t = engine.trackToFrame(params, last_frame, frame, t);
  ++step_counter;
  const int width = frame.image->cols, height = frame.image->rows;
  for (std::size_t j = 0; j < fake_detections.size(); ++j) {
    // Fake detection j is due when (step_counter + j) is a multiple of the period, which staggers
    // them: with period 3, face 0 is added on steps 3, 6, … and face 1 on steps 2, 5, …. A period
    // of zero or less adds every fake face on every step.
    if (fake_detections_period > 0 && (step_counter + static_cast<long long>(j)) % fake_detections_period != 0)
      continue;
    const detector::DetectedFace& fake = fake_detections[j];
    const cv::RotatedRect& r = fake.rotated_rect;
    // On a 640x480 frame, a fake with centre (0.5, 0.5) and width 0.25 becomes a 160-pixel square
    // centred at (320, 240).
    const float side = r.size.width * static_cast<float>(std::max(width, height));
    const cv::RotatedRect placed({r.center.x * static_cast<float>(width), r.center.y * static_cast<float>(height)},
                                 {side, side}, r.angle);
    detector::DetectedFace face = fake;
    face.rect = placed.boundingRect();
    face.roll = r.angle;
    tracks.push_back(engine.newTrack(next_track_id, params, face, frame));
  }
  tracks = filterTracks(next_track_id, params, tracks);
  // Single-face mode returns before the detector and before last_frame is set; singleFaceStep
  // resets all state anyway.
  if (single_face_mode) return singleFaceStep(frame);

  std::vector<TrackState> result = tracks;
  if (detector) {
    // The worker is created on the first frame that has a detector, and again after each reset.
    if (!worker) worker = cv::makePtr<FDATracker::DetectorWorkstate>();
    DetectionSettings settings;
    settings.params = detection_params;
    settings.history_limit = history_limit;
    settings.move_detection_threshold = move_detection_threshold;
    settings.max_processed_width = max_processed_width;
    settings.max_processed_height = max_processed_height;
    settings.min_detection_period = min_detection_period;
    settings.max_detection_period = max_detection_period;
    result = engine.updateWithDetector(next_track_id, params, settings, frame, tracks, detector, *worker);
    tracks.clear();
    // The result can hold states for other frames; only those brought to this frame are carried
    // into the next call.
    for (const TrackState& s : result)
      if (s.frame_id == frame.frame_id) tracks.push_back(s);
  }
  // Iris shapes go on the returned copies only; the stored tracks never hold them.
  if (iris_enabled)
    for (TrackState& s : result) fitIris(s, frame);
  last_frame = frame;
  return result;
}

std::vector<TrackState> FDATrackerWithState::singleFaceStep(const Frame& frame) {
  int pass = 1;
  bool have_best = false;
  TrackState best;
  // With rerun_count 3: pass 1 picks, refits and filters, pass 2 does the same, and pass 3 picks
  // and stops. That is three picks and two refits on the same image. The default of -1 picks once.
  // The best is kept across passes, and ties keep the earlier state.
  for (;;) {
    for (const TrackState& t : tracks) {
      if (!have_best || visibilityScore(t.shape) > visibilityScore(best.shape)) {
        best = t;
        have_best = true;
      }
    }
    if (rerun_count <= pass) break;
    for (TrackState& t : tracks) t = engine.trackToFrame(params, frame, frame, t);
    tracks = filterTracks(next_track_id, params, tracks);
    ++pass;
  }
  // Reset clears the tracks, so in this mode each frame starts empty and its faces come only from
  // the fake detections.
  reset();
  if (!have_best) return {};
  if (iris_enabled) fitIris(best, frame);
  return {best};
}

void FDATrackerWithState::reset() {
  worker.release();
  tracks.clear();
  last_frame = Frame();
}

void FDATrackerWithState::removeTrack(std::int32_t id) {
  // Erases every track with this id; an unknown id changes nothing.
  tracks.erase(std::remove_if(tracks.begin(), tracks.end(), [id](const TrackState& t) { return t.id == id; }),
               tracks.end());
}

}  // namespace fdatracker
}  // namespace nyx
