/*
 * Removes deleted tracks from tracking states and makes new states of the kind the engine needs.
 * Each kind's removeTracks finds the positions of the listed ids in its own face vector, removes
 * them there, and passes those positions to removeResults. removeResults then drops the same
 * positions from each common per-result vector whose _set flag is on, plus
 * active_liveness_results, so all of them stay index-aligned. stateCreator picks the kind from the
 * engine's conveyor_size.
 */
#include "videoworker/tracking_state.hpp"

#include <algorithm>

#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// Keeps the entries of v whose index is not marked in drop.
template <class V>
void keepUnmarked(V& v, const std::vector<bool>& drop) {
  // An index past the end of drop counts as unmarked, so that entry is kept.
  V kept;
  kept.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i >= drop.size() || !drop[i]) kept.push_back(std::move(v[i]));
  }
  // Swapping puts the kept entries in v in their original order; the old contents go away with
  // `kept`.
  v.swap(kept);
}

// Out-of-range indices are skipped, and a repeated index only sets the same flag again. For
// example, v of size 3 with indices {1, 1, 5} gives drop {false, true, false}, which keeps entries
// 0 and 2. If no index is in range, v is left untouched.
template <class V>
void removeAt(V& v, const std::vector<std::size_t>& indices) {
  // The usual case on every stage of every frame: nothing to remove.
  if (indices.empty()) return;
  std::vector<bool> drop(v.size(), false);
  bool any = false;
  for (std::size_t i : indices) {
    if (i < v.size()) {
      drop[i] = true;
      any = true;
    }
  }
  if (any) keepUnmarked(v, drop);
}

bool listed(const std::vector<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Removes the records whose id is listed; returns their indices.
template <class V, class Id>
std::vector<std::size_t> removeListed(V& records, const std::vector<std::int32_t>& ids, Id id_of) {
  // The indices are collected in ascending order, as positions before any removal, which is the
  // form removeAt and removeResults expect.
  std::vector<std::size_t> indices;
  for (std::size_t j = 0; j < records.size(); ++j) {
    if (listed(ids, id_of(records[j]))) indices.push_back(j);
  }
  removeAt(records, indices);
  return indices;
}

}  // namespace

// The indices are positions in the kind's own face vector. Applying them here relies on each
// filled vector being built index by index from that vector, as the stage functions do.
// track_res_size is then recomputed from what remains.
void TrackingState::removeResults(const std::vector<std::size_t>& indices) {
  if (track_res_set) {
    removeAt(track_res_track_id, indices);
    removeAt(track_res_frame_delay, indices);
    NYX_ASSERT(track_res_frame_delay.size() == track_res_track_id.size(), 0xca99e898);
    track_res_size = track_res_track_id.size();
  }
  if (track_occluded_set) removeAt(track_occluded, indices);
  if (track_sample_set) removeAt(track_sample, indices);
  if (track_detector_confirmed_set) removeAt(track_detector_confirmed, indices);
  if (track_depth_liveness_confirmed_set) removeAt(track_depth_liveness_confirmed, indices);
  if (track_ir_liveness_confirmed_set) removeAt(track_ir_liveness_confirmed, indices);
  if (track_good_angles_set) removeAt(track_good_angles, indices);
  if (track_quality_set) removeAt(track_quality, indices);
  if (track_good_light_and_blur_set) removeAt(track_good_light_and_blur, indices);
  // There is no filled flag for this vector, so it is always pruned; indices past its current size
  // are ignored.
  removeAt(active_liveness_results, indices);
  if (track_sizes_set) {
    removeAt(track_good_face_size, indices);
    removeAt(track_remove_by_face_size, indices);
  }
}

void TrackingStateKorrintracker::removeTracks(const std::vector<std::int32_t>& ids) {
  if (tracked_faces_set) {
    // The positions removed from tracked_faces are discarded. Only the new_tracked positions drive
    // removeResults, because the per-result vectors follow new_tracked.
    removeListed(tracked_faces, ids, [](const korrintracker::TrackedFaceEntry& f) { return f.id; });
  }
  if (new_tracked_set) {
    removeResults(removeListed(new_tracked, ids, [](const nyx::FaceAndLandmarksDetector::Face& f) { return f.id; }));
  }
}

cv::Ptr<TrackingState> TrackingStateKorrintracker::clone() const {
  return cv::Ptr<TrackingState>(new TrackingStateKorrintracker(*this));
}

void TrackingStateFDATracker::removeTracks(const std::vector<std::int32_t>& ids) {
  if (faces_set) {
    removeResults(removeListed(faces, ids, [](const nyx::fdatracker::TrackState& f) { return f.id; }));
  }
}

cv::Ptr<TrackingState> TrackingStateFDATracker::clone() const {
  return cv::Ptr<TrackingState>(new TrackingStateFDATracker(*this));
}

TrackingStateKorrintracker& toTrackingStateKorrintracker(TrackingState& state) {
  NYX_ASSERT_T(state.type_uuid == TrackingStateKorrintracker::TYPE_UUID, "state.type_uuid == TYPE_UUID", 0x132dc11d);
  return static_cast<TrackingStateKorrintracker&>(state);
}

TrackingStateFDATracker& toTrackingStateFDATracker(TrackingState& state) {
  NYX_ASSERT_T(state.type_uuid == TrackingStateFDATracker::TYPE_UUID, "state.type_uuid == TYPE_UUID", 0x6929434e);
  return static_cast<TrackingStateFDATracker&>(state);
}

// A conveyor_size of 4 gives Korrin tracker states and 3 gives FDA tracker states; any other size
// throws. Neither lambda captures anything, so the returned creator does not refer to the engine.
TrackingStateCreator KorrinVideoWorker::stateCreator() {
  if (conveyor_size == 4) {
    return [](std::int32_t stream_id, std::int32_t frame_id) {
      cv::Ptr<TrackingState> state(new TrackingStateKorrintracker());
      state->stream_id = stream_id;
      state->frame_id = frame_id;
      return state;
    };
  }
  if (conveyor_size == 3) {
    return [](std::int32_t stream_id, std::int32_t frame_id) {
      cv::Ptr<TrackingState> state(new TrackingStateFDATracker());
      state->stream_id = stream_id;
      state->frame_id = frame_id;
      return state;
    };
  }
  throw NYX_ERROR("error creating VideoWorker: invalid tracker_type", 0x71777748);
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
