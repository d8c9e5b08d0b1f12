/*
 * Scores fitted shapes by face visibility, decides when two tracks are one face, and drops tracks
 * that should not continue. filterTracks first marks tracks that failed, stayed weak or bad too
 * long, have too little visibility or are too small. It then settles each duplicate pair found by
 * sameFace using the confirmed flags and visibility. Where two confirmed tracks merge, the
 * survivor takes a new id from next_id. Every track passed to it must be on the same frame.
 */
#include "trackers/fda_track_state.hpp"

#include <algorithm>
#include <cmath>

#include "fitters/cnn_fitter_base.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fdatracker {

// Only CNN fitter shapes carry a visibility; any other shape, or none, scores 0.
float visibilityScore(const cv::Ptr<fitter::IShape>& shape) {
  const auto* cnn = dynamic_cast<const fitter::CNNFitterBase::Shape*>(shape.get());
  return cnn ? cnn->faceVisibility() : 0.0f;
}

// Example with the default factors: heights 100 and 70 give s = 100 and a gap of 30 < 40; angles 0
// and 30 degrees give a cosine of 0.87 ≥ 0.8; centres 30 pixels apart are < 40, so the two tracks
// match.
bool sameFace(const FdaTrackerParams& params, const TrackState& a, const TrackState& b) {
  const float s = std::max(a.box_height, b.box_height);
  const double ra = a.box_angle * CV_PI / 180.0, rb = b.box_angle * CV_PI / 180.0;
  const float dot = static_cast<float>(std::sin(ra)) * static_cast<float>(std::sin(rb)) +
                    static_cast<float>(std::cos(ra)) * static_cast<float>(std::cos(rb));
  const float dx = a.box_x - b.box_x, dy = a.box_y - b.box_y;
  return std::fabs(a.box_height - b.box_height) < s * params.duplicate_size_factor &&
         dot >= 1.0f - params.duplicate_angle_tolerance &&
         std::sqrt(dx * dx + dy * dy) < s * params.duplicate_distance_factor;
}

std::vector<TrackState> filterTracks(std::int32_t& next_id, const FdaTrackerParams& params,
                                     const std::vector<TrackState>& faces) {
  if (faces.empty()) return faces;
  const std::int32_t frame_id = faces[0].frame_id;
  for (std::size_t i = 0; i < faces.size(); ++i) NYX_ASSERT(faces[i].frame_id == frame_id, 0xe078ff45);
  std::vector<TrackState> states = faces;
  std::vector<bool> removed(states.size(), false);
  for (std::size_t i = 0; i < states.size(); ++i) {
    const TrackState& s = states[i];
    removed[i] = s.tracker_fail || s.bad_count > params.max_bad_count_wait || s.weak_count > params.max_weak_count_wait ||
                 visibilityScore(s.shape) < params.bad_visibility_threshold || s.box_height < params.min_face_size;
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    // If both are confirmed, the less visible one goes (i on a tie) and the survivor is renumbered
    // and unconfirmed. If only one is confirmed, it stays. If neither is, the more visible stays
    // (j on a tie). The inner loop ends once i is removed.
    for (std::size_t j = i + 1; j < states.size() && !removed[i]; ++j) {
      if (removed[j] || !sameFace(params, states[i], states[j])) continue;
      const float si = visibilityScore(states[i].shape), sj = visibilityScore(states[j].shape);
      if (states[i].confirmed && states[j].confirmed) {
        const std::size_t loser = sj < si ? j : i, winner = loser == j ? i : j;
        removed[loser] = true;
        states[winner].id = next_id++;
        states[winner].confirmed = false;
      } else if (states[i].confirmed) {
        removed[j] = true;
      } else if (!states[j].confirmed && sj < si) {
        removed[j] = true;
      } else {
        removed[i] = true;
      }
    }
  }
  std::vector<TrackState> kept;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (!removed[i]) kept.push_back(states[i]);
  return kept;
}

}  // namespace fdatracker
}  // namespace nyx
