// The stage functions of the tracking conveyor: tracking, landmark fitting,
// sample making and the per-result checks.
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <vector>

#include "capturers/capturer.hpp"
#include "trackers/fda_track_state.hpp"
#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"
#include "videoworker/light_and_blur.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// Checks that the pack is non-null and carries the Korrin tracker pack's type tag before the
// unchecked static downcast. A pack of the other kind fails the assertion instead of being
// reinterpreted.
TrackerPackKorrintracker& toTrackerPackKorrintracker(const std::shared_ptr<TrackerPack>& tracking_pack) {
  NYX_ASSERT(tracking_pack, 0xd2b19d54);
  constexpr std::uint32_t TYPE_UUID = TrackerPackKorrintracker::TYPE_UUID;
  NYX_ASSERT(tracking_pack->type_uuid == TYPE_UUID, 0xb33041c5);
  return static_cast<TrackerPackKorrintracker&>(*tracking_pack);
}

// Same check-then-downcast, for the FDA tracker pack.
TrackerPackFDATracker& toTrackerPackFDATracker(const std::shared_ptr<TrackerPack>& tracking_pack) {
  NYX_ASSERT(tracking_pack, 0x871bc3a0);
  constexpr std::uint32_t TYPE_UUID = TrackerPackFDATracker::TYPE_UUID;
  NYX_ASSERT(tracking_pack->type_uuid == TYPE_UUID, 0x03865930);
  return static_cast<TrackerPackFDATracker&>(*tracking_pack);
}

namespace {

// Passed as the orientation argument of every makeRawSample call in this file.
constexpr std::int32_t kFrontal = 0;
// kPassed, kFailed and kNotEvaluated are the three values stored in the per-result check vectors;
// kPassed sharing the value 0 with kFrontal is unrelated.
constexpr std::int32_t kPassed = 0;
constexpr std::int32_t kFailed = 1;
constexpr std::int32_t kNotEvaluated = 2;
// The initial value of both liveness vectors. It is kept for results that are skipped or whose
// frame carries no depth or IR image.
constexpr std::int32_t kLivenessNotComputed = 3;
// Fills track_quality for results that are never scored.
constexpr float kQualityNotComputed = -1e9f;

// The state in slot `slot` of the stream's conveyor, or an empty handle.
// Slots are written only between the cycles' working phases.
cv::Ptr<TrackingState> slotState(KorrinVideoWorker& engine, std::int32_t stream_id, std::int32_t slot) {
  StreamConveyor& conveyor = engine.stream_conveyors[stream_id];
  // A negative or too-large slot number gives an empty handle rather than an exception.
  if (slot < 0 || static_cast<std::size_t>(slot) >= conveyor.conveyor_slots.size()) return {};
  return conveyor.conveyor_slots[static_cast<std::size_t>(slot)];
}

// The stream's latest finished state (slot N), or an empty handle.
cv::Ptr<TrackingState> finishedState(KorrinVideoWorker& engine, const TrackingState& state) {
  return slotState(engine, state.stream_id, engine.conveyor_size);
}

}  // namespace

// Removes from this state the track ids that the stream's finished state lists for deletion. Every
// stage function in this file calls it first, and the tracker stages use the returned state to
// drop the same ids from their trackers. It returns an empty handle when the finished slot is
// empty.
cv::Ptr<TrackingState> catchUpRemoval(KorrinVideoWorker& engine, TrackingState& state) {
  cv::Ptr<TrackingState> finished = finishedState(engine, state);
  if (finished && !finished->delete_track_ids.empty()) state.removeTracks(finished->delete_track_ids);
  return finished;
}

namespace {

// The stream's maximum track id only ever grows.
void raiseMaxTrackId(KorrinVideoWorker& engine, std::int32_t stream_id, std::int32_t track_id) {
  std::int32_t& max_id = engine._tracking_block.max_track_ids[stream_id];
  max_id = std::max(max_id, track_id);
}

// The delay indexes last_frames newest first, so delay 0 is the state's own frame. at() throws
// when the delay goes past the stored history.
const FrameRecord& frameAt(const TrackingState& state, std::int32_t delay) {
  return state.last_frames.at(static_cast<std::size_t>(delay));
}

// Any check still at kNotEvaluated counts as not passed, so a result that skipped a check never
// reaches liveness.
bool eligibleForLiveness(const TrackingState& state, std::size_t i) {
  return !state.track_occluded.at(i) && !state.track_remove_by_face_size.at(i) &&
         state.track_good_face_size.at(i) == kPassed && state.track_good_angles.at(i) == kPassed &&
         state.track_detector_confirmed.at(i) == kPassed;
}

}  // namespace

void KorrinVideoWorker::trackWithKorrinTracker(TrackingState& state_in) {
  TrackingStateKorrintracker& state = toTrackingStateKorrintracker(state_in);
  TrackerPackKorrintracker& pack = toTrackerPackKorrintracker(_tracking_block.tracker_packs[state.stream_id]);
  nyx::FaceTrackerAndSeparateLandmarksDetection& tracker = *pack.tracker;

  // Deletions are applied to this state and to the tracker itself before the new frame is tracked.
  const cv::Ptr<TrackingState> finished = catchUpRemoval(*this, state);
  if (finished) {
    for (const std::int32_t id : finished->delete_track_ids) tracker.removeFace(id);
  }

  // The frame whose landmarks step 1 fitted in the previous cycle.
  const cv::Ptr<TrackingState> feedback = slotState(*this, state.stream_id, pack.feedback_stage + 1);
  if (feedback) {
    const TrackingStateKorrintracker& fitted = toTrackingStateKorrintracker(*feedback);
    // Points are handed to the tracker only when the fed-back state actually has fitted points.
    if (!fitted.new_tracked_points.empty()) tracker.setLandmarks(fitted.new_tracked_points, true);
  }

  // A reset requested for this frame is applied after the removals and landmark feedback, just
  // before tracking.
  if (state.reset_tracker) tracker.reset();

  // tracked_faces_set is asserted by fitKorrinLandmarks and checked by removeTracks before it
  // touches tracked_faces.
  state.tracked_faces = tracker.track(state.frame.image);
  state.tracked_faces_set = true;
  for (const korrintracker::TrackedFaceEntry& face : state.tracked_faces)
    raiseMaxTrackId(*this, state.stream_id, face.id);
}

void KorrinVideoWorker::fitKorrinLandmarks(TrackingState& state_in) {
  TrackingStateKorrintracker& state = toTrackingStateKorrintracker(state_in);
  catchUpRemoval(*this, state);
  TrackerPackKorrintracker& pack = toTrackerPackKorrintracker(_tracking_block.tracker_packs[state.stream_id]);
  NYX_ASSERT(state.tracked_faces_set, 0x4e5f95f2);

  // The fitter gets the images of all recent frames, newest first, so a result can refer to an
  // older frame by its age.
  std::deque<imaget::ImagePtr> images;
  for (const FrameRecord& frame : state.last_frames) images.push_back(frame.image);

  std::vector<korrintracker::LandmarkSet> points;
  std::vector<nyx::FaceAndLandmarksDetector::Face> fitted;
  {
    // The engine's landmark_fitting_mutex serializes fitting across every caller on this engine,
    // whichever stream it serves.
    std::lock_guard<std::mutex> lock(landmark_fitting_mutex);
    fitted = pack.tracker->fitLandmarks(state.frame.image, images, state.tracked_faces, true, points);
  }

  const std::vector<nyx::FaceAndLandmarksDetector::Face>& new_tracked = fitted;
  const std::deque<FrameRecord>& last_frames = state.last_frames;
  // Each result's age must be a valid index into last_frames, and ages must not increase, so
  // results come oldest frame first. For example, ages 2, 2, 0 pass, while 0, 1 fails the second
  // assertion.
  for (std::size_t i = 0; i < new_tracked.size(); ++i) {
    NYX_ASSERT_T(new_tracked[i].age < (int)last_frames.size(),
                 "new_tracked[i].frame_delay < (int) last_frames.size()", 0x308e7810);
    if (i > 0)
      NYX_ASSERT_T(new_tracked[i].age <= new_tracked[i - 1].age,
                   "new_tracked[i].frame_delay <= new_tracked[i - 1].frame_delay", 0x16e94472);
  }

  // `fitted` is moved only after the checks, since new_tracked referred to it during them.
  state.new_tracked = std::move(fitted);
  state.new_tracked_points = std::move(points);
  state.new_tracked_set = true;
  // The track_res vectors mirror new_tracked index by index, with age used as the frame delay.
  // Later stages size their vectors from track_res_size.
  state.track_res_size = state.new_tracked.size();
  state.track_res_track_id.clear();
  state.track_res_frame_delay.clear();
  for (const nyx::FaceAndLandmarksDetector::Face& face : state.new_tracked) {
    state.track_res_track_id.push_back(face.id);
    state.track_res_frame_delay.push_back(face.age);
  }
  state.track_res_set = true;
}

void KorrinVideoWorker::makeKorrinSamples(TrackingState& state_in) {
  TrackingStateKorrintracker& state = toTrackingStateKorrintracker(state_in);
  catchUpRemoval(*this, state);
  const TrackerPackKorrintracker& pack =
      toTrackerPackKorrintracker(_tracking_block.tracker_packs[state.stream_id]);
  NYX_ASSERT(state.new_tracked_set, 0x76b4c7ef);

  const std::size_t n = state.new_tracked.size();
  // Every result starts occluded and unconfirmed. Only results with keypoints and a successfully
  // cut sample are cleared below; a face with no keypoints keeps a default RawSample.
  state.track_occluded.assign(n, true);
  state.track_sample.assign(n, RawSample());
  state.track_detector_confirmed.assign(n, kNotEvaluated);

  for (std::size_t i = 0; i < n; ++i) {
    const nyx::FaceAndLandmarksDetector::Face& face = state.new_tracked[i];
    if (face.keypoints.points.empty()) continue;
    state.track_occluded[i] = false;
    // The sample is cut from the frame the face was fitted on, chosen by its age, not necessarily
    // from the current frame.
    const FrameRecord& frame = frameAt(state, face.age);
    bool failed = false;
    // No iris points are given here (empty NyxKeyPoints). The face's yaw, pitch and roll go
    // through poseDegrees in that argument order.
    state.track_sample[i] = makeRawSample(_tracking_block.downscale_rawsamples_to_preferred_size, frame.image,
                                          face.keypoints, face.rect, face.id, kFrontal, failed,
                                          nyx::fitter::NyxKeyPoints(), poseDegrees(face.yaw),
                                          poseDegrees(face.pitch), poseDegrees(face.roll), 1.0f, 0.0f);
    // A failed cut marks the result occluded and leaves its detector check at kNotEvaluated.
    if (failed) {
      state.track_occluded[i] = true;
      continue;
    }
    RawSample& sample = state.track_sample[i];
    sample.setFrameId(frame.frame_id);
    if (_tracking_block.store_original_frame_in_raw_sample) sample.setOriginalImage(frame.image);
    const nyx::fitter::NyxKeyPoints& keypoints = sample.keypoints();
    // The eye points come from the sample's own keypoints, which match the sample image given to
    // checkFace, rather than from face.keypoints.
    const cv::Point2d left = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
    const cv::Point2d right = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE);
    // The detector serves concurrent callers.
    const bool confirmed = pack.detector->checkFace(sample.image(), cv::Point2f(left), cv::Point2f(right),
                                                    pack.detector_params);
    state.track_detector_confirmed[i] = confirmed ? kPassed : kFailed;
  }

  state.track_occluded_set = true;
  state.track_sample_set = true;
  state.track_detector_confirmed_set = true;
}

void KorrinVideoWorker::trackWithFDATracker(TrackingState& state_in) {
  TrackingStateFDATracker& state = toTrackingStateFDATracker(state_in);
  TrackerPackFDATracker& pack = toTrackerPackFDATracker(_tracking_block.tracker_packs[state.stream_id]);
  nyx::fdatracker::FDATrackerWithState& tracker = *pack.tracker;

  const cv::Ptr<TrackingState> finished = catchUpRemoval(*this, state);
  if (finished) {
    for (const std::int32_t id : finished->delete_track_ids) tracker.removeTrack(id);
  }
  // As in the Korrin path, the reset comes after the removals and right before the frame is
  // tracked.
  if (state.reset_tracker) tracker.reset();

  nyx::fdatracker::Frame frame;
  frame.image = state.frame.image;
  // The frame's tick serves as the tracker's timestamp.
  frame.timestamp = state.frame.frame_tick;
  frame.frame_id = state.frame.frame_id;
  const std::vector<nyx::fdatracker::TrackState> results = tracker.trackFrame(frame);

  // Result delays below are positions in last_frames, so element 0 must be this state's frame.
  NYX_ASSERT(state.last_frames.size() > 0, 0xa120dbfa);
  NYX_ASSERT(state.last_frames[0].frame_id == state.frame.frame_id, 0x331e4edd);

  state.faces.clear();
  state.track_res_track_id.clear();
  state.track_res_frame_delay.clear();
  state.track_res_size = 0;
  // A result is kept only if its frame is still in last_frames, and its position there becomes its
  // delay. For example, with frame ids [12, 11, 10], a face on frame 11 gets delay 1, and a face
  // on frame 9 is dropped.
  for (const nyx::fdatracker::TrackState& face : results) {
    // `confirmed`: the face was good in an earlier frame of its track.
    if (!face.good && !face.confirmed) continue;
    for (std::size_t d = 0; d < state.last_frames.size(); ++d) {
      if (state.last_frames[d].frame_id != face.frame_id) continue;
      state.faces.push_back(face);
      state.track_res_track_id.push_back(face.id);
      state.track_res_frame_delay.push_back(static_cast<std::int32_t>(d));
      ++state.track_res_size;
      break;
    }
  }
  // The tracker must return results oldest frame first, the same order fitKorrinLandmarks asserts.
  for (std::size_t i = 1; i < state.track_res_frame_delay.size(); ++i)
    NYX_ASSERT(state.track_res_frame_delay[i] <= state.track_res_frame_delay[i - 1], 0xbd30bca8);

  state.track_res_set = true;
  state.faces_set = true;
  // Only kept results raise the stream's maximum track id.
  for (const nyx::fdatracker::TrackState& face : state.faces) raiseMaxTrackId(*this, state.stream_id, face.id);
}

void KorrinVideoWorker::makeFDASamples(TrackingState& state_in) {
  TrackingStateFDATracker& state = toTrackingStateFDATracker(state_in);
  catchUpRemoval(*this, state);
  NYX_ASSERT(state.faces_set, 0xc3e20b1e);
  NYX_ASSERT(state.track_res_set, 0x37e7c53f);

  // track_res_size equals faces.size() here, because both grew together in trackWithFDATracker.
  const std::size_t n = static_cast<std::size_t>(state.track_res_size);
  state.track_occluded.assign(n, false);
  state.track_sample.assign(n, RawSample());
  state.track_detector_confirmed.assign(n, kNotEvaluated);

  const TrackerPackFDATracker& pack = toTrackerPackFDATracker(_tracking_block.tracker_packs[state.stream_id]);
  // Iris points are used only when the tracker has iris enabled and the face has an iris shape;
  // otherwise an empty set is passed.
  const bool with_iris = pack.tracker->iris_enabled;

  for (std::size_t i = 0; i < state.faces.size(); ++i) {
    const nyx::fdatracker::TrackState& face = state.faces[i];
    state.track_occluded.at(i) = false;
    if (!face.shape) {
      // No fitting result: nothing to cut a sample by.
      state.track_occluded[i] = true;
      continue;
    }
    // Pose elements 4, 5 and 3 fill the yaw, pitch and roll places of makeRawSample, the places
    // the Korrin path fills with face.yaw, face.pitch and face.roll. The last argument here is the
    // shape's visibility score, where the Korrin path passes 0.0f.
    const nyx::fitter::Pose pose = face.shape->getPose();
    const nyx::fitter::NyxKeyPoints iris =
        with_iris && face.iris_shape ? face.iris_shape->getKeyPoints() : nyx::fitter::NyxKeyPoints();
    const FrameRecord& frame = frameAt(state, state.track_res_frame_delay.at(i));
    bool failed = false;
    state.track_sample[i] =
        makeRawSample(_tracking_block.downscale_rawsamples_to_preferred_size, frame.image,
                      face.shape->getKeyPoints(), face.rect(), face.id, kFrontal, failed, iris, poseDegrees(pose[4]),
                      poseDegrees(pose[5]), poseDegrees(pose[3]), 1.0f, nyx::fdatracker::visibilityScore(face.shape));
    if (failed) {
      state.track_occluded[i] = true;
      continue;
    }
    RawSample& sample = state.track_sample[i];
    // face.frame_id is the id of the frame at this result's delay, since trackWithFDATracker
    // matched it to last_frames.
    sample.setFrameId(face.frame_id);
    if (_tracking_block.store_original_frame_in_raw_sample) sample.setOriginalImage(frame.image);
    // Detector confirmation comes from the tracker's `good` flag, so a result kept only because it
    // was confirmed earlier gets kFailed.
    state.track_detector_confirmed[i] = face.good ? kPassed : kFailed;
  }

  state.track_occluded_set = true;
  state.track_sample_set = true;
  state.track_detector_confirmed_set = true;
}

void KorrinVideoWorker::checkAngles(TrackingState& state) {
  catchUpRemoval(*this, state);
  NYX_ASSERT(state.track_occluded_set, 0xad18445e);
  NYX_ASSERT(state.track_sample_set, 0xaa1b72fb);
  NYX_ASSERT(state.track_detector_confirmed_set, 0xd56a1ba3);

  const std::size_t n = static_cast<std::size_t>(state.track_res_size);
  // Occluded results keep kNotEvaluated.
  state.track_good_angles.assign(n, kNotEvaluated);
  const TrackingBlock& t = _tracking_block;
  for (std::size_t i = 0; i < n; ++i) {
    if (state.track_occluded.at(i)) continue;
    const cv::Vec3d angles = state.track_sample.at(i).angles();
    // Only yaw (element 0) and pitch (element 1) are checked; roll is not. The bounds are
    // inclusive, so with a yaw maximum of 30, a yaw of 30 passes and 30.5 fails.
    const double yaw = angles[0], pitch = angles[1];
    const bool good = static_cast<double>(t.recognition_yaw_min_threshold) <= yaw &&
                      yaw <= static_cast<double>(t.recognition_yaw_max_threshold) &&
                      static_cast<double>(t.recognition_pitch_min_threshold) <= pitch &&
                      pitch <= static_cast<double>(t.recognition_pitch_max_threshold);
    state.track_good_angles[i] = good ? kPassed : kFailed;
  }
  state.track_good_angles_set = true;
}

void KorrinVideoWorker::checkFaceSizes(TrackingState& state) {
  catchUpRemoval(*this, state);
  NYX_ASSERT(state.track_occluded_set, 0x782c4805);
  NYX_ASSERT(state.track_sample_set, 0x80c55214);

  const std::size_t n = static_cast<std::size_t>(state.track_res_size);
  state.track_good_face_size.assign(n, kNotEvaluated);
  state.track_remove_by_face_size.assign(n, false);
  const TrackingBlock& t = _tracking_block;
  for (std::size_t i = 0; i < n; ++i) {
    if (state.track_occluded.at(i)) continue;
    const std::vector<nyx::fitter::NyxKeyPoints::Point>& points = state.track_sample.at(i)._keypoints.points;
    NYX_ASSERT(points.size() > 0, 0x81154e7d);
    // The face size is the mean distance of the keypoints from their centroid, times a factor
    // chosen by the keypoint count, times 2. For example, a mean distance of 40 with 21 points
    // gives 40 * 2.1 * 2 = 168.
    double mx = 0, my = 0;
    for (const nyx::fitter::NyxKeyPoints::Point& p : points) {
      mx += p.x;
      my += p.y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double spread = 0;
    for (const nyx::fitter::NyxKeyPoints::Point& p : points) spread += std::hypot(p.x - mx, p.y - my);
    spread /= static_cast<double>(points.size());

    double factor = 0;
    // Any keypoint count not listed throws, which aborts the whole stage for this state.
    switch (points.size()) {
      case 21:
      case 470:
        factor = 2.1;
        break;
      case 31:
        factor = 2.5;
        break;
      case 47:
        factor = 1.9;
        break;
      default:
        throw NYX_ERROR("unknown points set in videoworker", 0x5acc63b2);
    }
    const double size = spread * factor * 2;
    // A limit of 0 or less disables that bound. A face outside the limits is marked for removal,
    // and its good_face_size stays kNotEvaluated.
    if ((t.min_tracking_face_size > 0 && size < t.min_tracking_face_size) ||
        (t.max_tracking_face_size > 0 && size > t.max_tracking_face_size)) {
      state.track_remove_by_face_size[i] = true;
      continue;
    }
    // A face can be inside the tracking limits yet still fail here when it is below the template
    // generation size.
    state.track_good_face_size[i] = size >= t.min_template_generation_face_size ? kPassed : kFailed;
  }
  state.track_sizes_set = true;
}

void KorrinVideoWorker::checkDepthLiveness(TrackingState& state) {
  catchUpRemoval(*this, state);
  NYX_ASSERT(state.track_occluded_set, 0xf43e47f1);
  NYX_ASSERT(state.track_sample_set, 0x227e67a0);
  NYX_ASSERT(state.track_detector_confirmed_set, 0x9f72dd77);
  NYX_ASSERT(state.track_res_set, 0x3731b9e7);
  NYX_ASSERT(state.track_good_angles_set, 0x10a90cee);
  NYX_ASSERT(state.track_sizes_set, 0x71ce3580);

  const std::size_t n = static_cast<std::size_t>(state.track_res_size);
  state.track_depth_liveness_confirmed.assign(n, kLivenessNotComputed);
  for (std::size_t i = 0; i < n; ++i) {
    // Ineligible results keep kLivenessNotComputed, and so do results whose frame has an empty
    // depth map.
    if (!eligibleForLiveness(state, i)) continue;
    const FrameRecord& frame = frameAt(state, state.track_res_frame_delay.at(i));
    if (frame.depth_frame.total() == 0) continue;
    // The estimator is asserted only when a result actually needs it, so a missing estimator fails
    // only once a depth frame arrives.
    DepthLivenessEstimator* estimator = _tracking_block.depth_liveness_estimator.get();
    NYX_ASSERT(estimator, 0x5d7f3a21);
    DepthFrame depth;
    depth.depth = frame.depth_frame;
    depth.depth_map_2_image_offset_x = frame.depth_map_2_image_offset_x;
    depth.depth_map_2_image_offset_y = frame.depth_map_2_image_offset_y;
    depth.depth_map_2_image_scale_x = frame.depth_map_2_image_scale_x;
    depth.depth_map_2_image_scale_y = frame.depth_map_2_image_scale_y;
    depth.horizontal_fov = frame.horizontal_fov;
    depth.vertical_fov = frame.vertical_fov;
    depth.depth_unit_in_millimeters = frame.depth_unit_in_millimeters;
    // The lock is held just for one estimate and is released at the end of each iteration; the
    // engine mutex serializes depth estimates across streams.
    std::lock_guard<std::mutex> lock(depth_liveness_mutex);
    state.track_depth_liveness_confirmed[i] = estimator->estimateLivenessImpl(&state.track_sample[i], depth);
  }
  state.track_depth_liveness_confirmed_set = true;
}

void KorrinVideoWorker::checkIRLiveness(TrackingState& state) {
  catchUpRemoval(*this, state);
  NYX_ASSERT(state.track_occluded_set, 0x9a02e222);
  NYX_ASSERT(state.track_sample_set, 0xc15c0aae);
  NYX_ASSERT(state.track_detector_confirmed_set, 0x2c166f07);
  NYX_ASSERT(state.track_res_set, 0x6c246e55);
  NYX_ASSERT(state.track_good_angles_set, 0x743bf707);
  NYX_ASSERT(state.track_sizes_set, 0x5b41ab3f);

  const std::size_t n = static_cast<std::size_t>(state.track_res_size);
  state.track_ir_liveness_confirmed.assign(n, kLivenessNotComputed);
  for (std::size_t i = 0; i < n; ++i) {
    // Same gating as depth liveness, except that the frame must carry a non-empty IR image.
    if (!eligibleForLiveness(state, i)) continue;
    const FrameRecord& frame = frameAt(state, state.track_res_frame_delay.at(i));
    if (frame.ir_frame.total() == 0) continue;
    IRLivenessEstimator* estimator = _tracking_block.ir_liveness_estimator.get();
    NYX_ASSERT(estimator, 0x2e64c1b8);
    // The engine's ir_liveness_mutex serializes IR estimates across streams.
    std::lock_guard<std::mutex> lock(ir_liveness_mutex);
    state.track_ir_liveness_confirmed[i] = estimator->estimateLivenessImpl(&state.track_sample[i], frame.ir_frame);
  }
  state.track_ir_liveness_confirmed_set = true;
}

void KorrinVideoWorker::estimateQualityLightAndBlur(TrackingState& state) {
  catchUpRemoval(*this, state);
  NYX_ASSERT(state.track_occluded_set, 0x9b631947);
  NYX_ASSERT(state.track_sample_set, 0x174e648a);
  NYX_ASSERT(state.track_detector_confirmed_set, 0x54f855dd);
  NYX_ASSERT(state.track_good_angles_set, 0xc2136e73);
  NYX_ASSERT(state.track_sizes_set, 0xcde343ab);

  const std::size_t n = static_cast<std::size_t>(state.track_res_size);
  state.track_quality.assign(n, kQualityNotComputed);
  state.track_good_light_and_blur.assign(n, kNotEvaluated);
  const TrackingBlock& t = _tracking_block;
  for (std::size_t i = 0; i < n; ++i) {
    // Quality is scored for any non-occluded, detector-passed result that is not removed by size,
    // whatever its angles. Skipped results keep kQualityNotComputed and kNotEvaluated.
    if (state.track_occluded.at(i) || state.track_detector_confirmed.at(i) != kPassed ||
        state.track_remove_by_face_size.at(i))
      continue;
    const RawSample& sample = state.track_sample.at(i);
    {
      // Quality estimation is serialized across callers by the engine's face_quality_mutex.
      std::lock_guard<std::mutex> lock(face_quality_mutex);
      state.track_quality[i] = t.face_quality_model.estimate(sample.image(), sample.keypoints());
    }
    // Light and blur are checked only when the angle and size checks also passed; otherwise the
    // result stays kNotEvaluated.
    if (state.track_good_angles.at(i) == kPassed && state.track_good_face_size.at(i) == kPassed) {
      const bool good = checkLightAndBlur(sample.image(), sample.keypoints(), t.good_light_dark_threshold,
                                          t.good_light_range_threshold, t.good_blur_threshold);
      state.track_good_light_and_blur[i] = good ? kPassed : kFailed;
    }
  }
  state.track_quality_set = true;
  state.track_good_light_and_blur_set = true;
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
