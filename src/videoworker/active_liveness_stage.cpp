// The active-liveness stage of the tracking conveyor: every visible track of
// a frame is fed to its own challenge-response estimator, whose verdict goes
// into the frame's tracking state.
#include <cstdint>
#include <memory>
#include <mutex>

#include "estimators/active_liveness_config.hpp"
#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

using nyx::data::context::v2::Context;
using ActiveLivenessResult = ActiveLivenessEstimator::ActiveLivenessResult;

// What the stage needs of a track, read under the stream's lock.
struct TrackView {
  // The shared_ptr is copied out of the table so the estimator stays usable after the lock is
  // released. It remains null when the stream has no estimator for this track id.
  std::shared_ptr<ActiveLivenessEstimator> estimator;  // from the stream's table
  bool face_found = false;
  bool has_emotions = false;
  EmotionsEstimator::Emotions emotions{};
};

}  // namespace

// Removals are caught up before the enable check, so they happen even when active liveness is off.
// Afterwards, every slot of state.active_liveness_results holds either a fresh verdict or
// no_verdict.
void KorrinVideoWorker::checkActiveLiveness(TrackingState& state) {
  catchUpRemoval(*this, state);
  if (!_tracking_block.enable_active_liveness) return;

  NYX_ASSERT_T(state.track_occluded_set, "state.track_occluded_set", 0xad18445e);
  NYX_ASSERT_T(state.track_sample_set, "state.track_sample_set", 0xaa1b72fb);
  NYX_ASSERT_T(state.track_detector_confirmed_set, "state.track_detector_confirmed_set", 0xd56a1ba3);

  // Every slot starts as no_verdict. Occluded tracks, tracks with no matching tracked face, and
  // SMILE tracks without an emotions result keep this value.
  const ActiveLivenessResult no_verdict{5, 0, 0.0f};
  state.active_liveness_results.assign(static_cast<std::size_t>(state.track_res_size), no_verdict);

  const std::int32_t s = state.stream_id;
  for (std::size_t i = 0; i < state.track_res_size; ++i) {
    if (state.track_occluded.at(i)) continue;
    const RawSample& sample = state.track_sample.at(i);
    const std::int32_t track_id = sample.id();

    TrackView view;
    {
      // The estimator table and the tracked-face list of stream s are read under a single lock.
      // The estimator's processing runs later, outside the lock.
      std::lock_guard<std::mutex> lock(_tracking_block.tracked_faces_mutex[s]);
      const auto& table = _tracking_block.active_liveness_estimators[s];
      const auto entry = table.find(track_id);
      if (entry != table.end()) view.estimator = entry->second;
      for (const std::shared_ptr<TrackedFace>& face : _tracking_block.stream_tracked_faces[s]) {
        if (!face || face->track_id != track_id) continue;
        view.face_found = true;
        view.has_emotions = face->emotions_slot.has_result;
        view.emotions = face->emotions_slot.result;
        break;
      }
    }

    // A new estimator is not put into the stream table here. It is recorded in
    // state.new_active_liveness_estimators under the track id, and the same step runs again if
    // this loop meets that track id again.
    if (!view.estimator) {
      view.estimator = std::make_shared<ActiveLivenessEstimator>(_tracking_block.active_liveness_settings);
      state.new_active_liveness_estimators[track_id] = view.estimator;
    }
    ActiveLivenessEstimator& estimator = *view.estimator;

    const bool smile = estimator.is_check_enabled(LivenessChecks::SMILE);
    // This assertion runs before the face_found check. It therefore fires for any visible track
    // whose estimator has SMILE enabled while there are fewer emotion threads than streams.
    NYX_ASSERT_TD(!(_emotions_threads_count < _streams_count && smile),
                  "!(_emotions_threads_count < _streams_count && estimator->is_check_enabled(LivenessChecks::SMILE))",
                  0x8694f231,
                  "For active liveness with the SMILE check, an emotion estimation is required. Enable them when "
                  "creating VideoWorker (via `emotions_estimation_threads_count`)or disable this check ");

    if (!view.face_found) continue;
    if (!view.has_emotions && smile) continue;
    Context frame;
    frame["raw_sample"] = sample;
    if (smile) {
      // The count is clamped to the range 0..max_count: a count of -3 reads no entries, and a
      // count above max_count reads max_count entries. This keeps the loop inside the emotion and
      // confidence arrays.
      const std::int32_t count = view.emotions.count < 0 ? 0
                                 : view.emotions.count > EmotionsEstimator::Emotions::max_count
                                     ? EmotionsEstimator::Emotions::max_count
                                     : view.emotions.count;
      for (std::int32_t e = 0; e < count; ++e)
        if (view.emotions.emotion[e] == 1) frame["happy"] = view.emotions.confidence[e];
    }
    estimator.process(frame);
    const Context& out = frame;
    const ActiveLivenessResult result = out.at("active_liveness_result").get<ActiveLivenessResult>();
    state.active_liveness_results[i] = result;
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
