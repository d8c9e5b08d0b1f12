#pragma once
// The multi-object tracker: one `update` per frame takes the frame's
// detections ("objects": maps with "bbox" [left, top, right, bottom] in
// relative units, "score", "id" and optionally "embeding") and returns the
// tracks alive and confirmed in that frame. Association: re-identification
// by embedding distance, then box overlap in stages for confident
// detections, tracks with and without embeddings, weak detections and
// unconfirmed tracks; new tracks from leftover detections at `high_thresh`.
// Optional "approximate_heads" make weak detections on a head confident and
// give "matched_hb" (std::vector<std::vector<int>> of [head index, id]).
// Boxes are held in thousandths of the frame.
//
// Detections are read before any list changes: a box with a non-finite
// value or a width or height not above 0 is refused with 0x3e5b7a10, a frame
// id beyond the 32-bit frame counter with 0x3e5b7a11.

#include <cstdint>
#include <set>
#include <vector>

#include "data/context.hpp"
#include "modules/tracking/kalman_filter.hpp"
#include "modules/tracking/object_track.hpp"

namespace nyx {
namespace modules {
namespace object_tracking {

// Distance of a detection's first embedding to the mean of a track's
// embeddings: 1 without track embeddings, 2 on a length mismatch, else
// 1 - cosine similarity (float).
float embeddingDistance(const Track& detection, const Track& track);

class ObjectTracker {
 public:
  explicit ObjectTracker(const nyx::data::context::v2::Context& config);

  std::vector<Track> update(nyx::data::context::v2::Context& input);

  std::int32_t frameId() const { return frame_id; }
  const std::vector<Track>& trackedTracks() const { return tracked_tracks; }
  const std::vector<Track>& lostTracks() const { return lost_tracks; }
  const std::set<std::int32_t>& removedTrackIds() const { return removed_track_ids; }

 private:
  float track_thresh;
  float high_thresh;
  float match_thresh;
  std::int32_t frame_id = 0;
  std::int32_t max_time_lost;
  std::uint64_t max_embedings_count;
  std::uint64_t trusted_track_embedings_count;
  std::uint64_t max_unconfirmed_track_frames_lost;
  float unconfirmed_track_reid_thresh;
  float min_reid_dist;
  float confirmed_track_reid_thresh;

  std::vector<Track> tracked_tracks;
  std::vector<Track> lost_tracks;
  // The ids of every track removed so far: only the ids are ever read.
  std::set<std::int32_t> removed_track_ids;
  KalmanFilter kalman_filter;
};

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
