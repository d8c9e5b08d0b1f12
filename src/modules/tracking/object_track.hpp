#pragma once
// The track record of the multi-object tracker (one per detection and per
// track; detections of a frame are records in state New), its box forms and
// its motion operations, and the track list operations used between the
// association stages. Boxes are in thousandths of the frame.
#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "modules/tracking/kalman_filter.hpp"

namespace nyx {
namespace modules {
namespace object_tracking {

enum TrackState : std::int32_t { New = 0, Tracked = 1, Lost = 2, Removed = 3 };

using Box = std::vector<float>;
using CostRows = std::vector<std::vector<float>>;

// Width = right - left, height = bottom - top, in place; returns a copy.
Box tlbrToTlwh(Box& box);
// [centre x, centre y, width / height, height] of [left, top, width, height].
Box tlwhToXyah(const Box& box);

class Track {
 public:
  Track(const Box& tlwh_box, std::int64_t real_id_, float score_);

  Box toXyah() const;
  void refreshTlwh();
  void refreshTlbr();

  void activate(const KalmanFilter& filter, std::int32_t frame);
  void reActivate(const Track& detection, std::int32_t frame, bool new_id = false);
  void update(const Track& detection, std::int32_t frame);
  void reidReactivate(const KalmanFilter& filter, std::int32_t frame, const Box& box, std::int64_t trusted_count);
  std::int32_t endFrame() const { return frame_id; }
  void markLost() { state = Lost; }
  void markRemoved() { state = Removed; }

  bool is_activated = false;
  std::int32_t track_id = 0;
  std::int32_t confirmed_track_id = 0;
  std::int32_t state = New;
  Box raw_tlwh;
  Box tlwh;
  Box tlbr;
  std::int32_t frame_id = 0;
  std::int32_t tracklet_len = 0;
  std::int32_t start_frame = 0;
  cv::Mat mean;
  cv::Mat covariance;
  float score = 0.0f;
  std::vector<std::vector<float>> embeddings;
  std::int64_t real_id = 0;
  KalmanFilter kalman_filter;
};

using TrackRefs = std::vector<std::reference_wrapper<Track>>;

// Predicts every track with the given filter; a track not Tracked first has
// its height velocity zeroed.
void multiPredict(TrackRefs& tracks, const KalmanFilter& filter);

// Overlaps (+1 pixel convention) of corner boxes; no rows when either side is
// empty.
CostRows ious(const std::vector<Box>& a, const std::vector<Box>& b);
// 1 - overlap of the tracks' tlbr boxes, with the two list sizes reported.
CostRows iouDistance(const TrackRefs& a, const TrackRefs& b, std::int32_t& rows, std::int32_t& cols);
CostRows iouDistance(const std::vector<Track>& a, const std::vector<Track>& b);

// The first list followed by the items of the second whose track_id is not in
// the result yet.
TrackRefs jointTracks(const TrackRefs& first, const TrackRefs& second);
std::vector<Track> jointTracks(const std::vector<Track>& first, const std::vector<Track>& second);

// Copies of the first list's tracks whose track_id is not in the second, in
// ascending track_id order (the first of two equal ids stays).
std::vector<Track> subTracks(const std::vector<Track>& first, const std::vector<Track>& second);

// Drops, of each tracked/lost pair overlapping by more than 0.85, the one with
// the shorter span (the tracked one when equal).
void removeDuplicateTracks(const std::vector<Track>& tracked, const std::vector<Track>& lost,
                           std::vector<Track>& new_tracked, std::vector<Track>& new_lost);

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
