/*
 * Implements the tracker's per-track motion state and the list operations used between association
 * stages. A Track starts as a detection in state New whose tlwh is its raw box. activate,
 * reActivate, update and reidReactivate move it to Tracked, after which tlwh and tlbr are derived
 * from the Kalman mean, so refreshTlwh must run before refreshTlbr. Overlap distances compare tlbr
 * boxes, and the joint, subtract and duplicate helpers identify tracks by track_id rather than by
 * object.
 */
#include "modules/tracking/object_track.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "modules/tracking/track_ids.hpp"

namespace nyx {
namespace modules {
namespace object_tracking {

namespace {

cv::Mat measurementOf(const Box& xyah) {
  // A 1 x 4 float row, the measurement shape the filter takes.
  cv::Mat z(1, 4, CV_32F);
  for (int i = 0; i < 4; ++i) z.at<float>(0, i) = xyah[static_cast<std::size_t>(i)];
  return z;
}

float overlap(const Box& a, const Box& b) {
  // Inclusive pixel convention, with +1 on each side. Example: [0,0,9,9] and [5,5,14,14] give 5 x
  // 5 = 25 over 100 + 100 - 25, about 0.143.
  const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1.0f;
  // Written as !(iw > 0) so that a NaN width also gives no overlap.
  if (!(iw > 0.0f)) return 0.0f;
  const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1.0f;
  if (!(ih > 0.0f)) return 0.0f;
  const float inter = iw * ih;
  const float area_a = (a[2] - a[0] + 1.0f) * (a[3] - a[1] + 1.0f);
  const float area_b = (b[2] - b[0] + 1.0f) * (b[3] - b[1] + 1.0f);
  return inter / (area_a + area_b - inter);
}

}  // namespace

Box tlbrToTlwh(Box& box) {
  // Example: [10, 20, 50, 80] becomes [10, 20, 40, 60], and the argument is changed as well.
  box[2] -= box[0];
  box[3] -= box[1];
  return box;
}

Box tlwhToXyah(const Box& box) {
  // Example: [10, 20, 40, 60] gives [30, 50, 0.667, 60]; a zero height gives a non-finite aspect.
  return {box[0] + box[2] * 0.5f, box[1] + box[3] * 0.5f, box[2] / box[3], box[3]};
}

Track::Track(const Box& tlwh_box, std::int64_t real_id_, float score_)
    : raw_tlwh(tlwh_box), tlwh(4), tlbr(4), score(score_), real_id(real_id_) {
  refreshTlwh();
  refreshTlbr();
}

Box Track::toXyah() const { return tlwhToXyah(tlwh); }

void Track::refreshTlwh() {
  if (state == New) {
    tlwh = raw_tlwh;
    return;
  }
  // Past New, the box comes from the filter mean: width is aspect times height, and the centre is
  // shifted back by half of each side.
  const float cx = mean.at<float>(0, 0);
  const float cy = mean.at<float>(0, 1);
  const float a = mean.at<float>(0, 2);
  const float h = mean.at<float>(0, 3);
  const float w = a * h;
  tlwh = {cx - w * 0.5f, cy - h * 0.5f, w, h};
}

void Track::refreshTlbr() { tlbr = {tlwh[0], tlwh[1], tlwh[0] + tlwh[2], tlwh[1] + tlwh[3]}; }

void Track::activate(const KalmanFilter& filter, std::int32_t frame) {
  kalman_filter = filter;
  track_id = nextTrackId();
  // The filter is copied into the track and started from the raw box with zero velocities.
  kalman_filter.initiate(measurementOf(tlwhToXyah(raw_tlwh)), mean, covariance);
  refreshTlwh();
  refreshTlbr();
  state = Tracked;
  tracklet_len = 0;
  // Only tracks born on frame 1 are confirmed at once; the others wait for an update, which sets
  // is_activated.
  if (frame == 1) is_activated = true;
  frame_id = frame;
  start_frame = frame;
}

void Track::reActivate(const Track& detection, std::int32_t frame, bool new_id) {
  raw_tlwh = detection.raw_tlwh;
  // detection.tlwh equals its raw box while the detection is New. If the correction cannot be
  // solved, update returns the given state, so the track keeps its prediction.
  const cv::Mat z = measurementOf(tlwhToXyah(detection.tlwh));
  cv::Mat new_mean;
  cv::Mat new_covariance;
  kalman_filter.update(mean, covariance, z, new_mean, new_covariance);
  mean = new_mean;
  covariance = new_covariance;
  refreshTlwh();
  refreshTlbr();
  state = Tracked;
  is_activated = true;
  frame_id = frame;
  // Re-activation restarts the tracklet length, whereas update keeps counting it.
  tracklet_len = 0;
  real_id = detection.real_id;
  score = detection.score;
  if (new_id) track_id = nextTrackId();
}

void Track::update(const Track& detection, std::int32_t frame) {
  raw_tlwh = detection.raw_tlwh;
  frame_id = frame;
  tracklet_len += 1;
  const cv::Mat z = measurementOf(tlwhToXyah(detection.tlwh));
  cv::Mat new_mean;
  cv::Mat new_covariance;
  kalman_filter.update(mean, covariance, z, new_mean, new_covariance);
  mean = new_mean;
  covariance = new_covariance;
  refreshTlwh();
  refreshTlbr();
  state = Tracked;
  is_activated = true;
  real_id = detection.real_id;
  score = detection.score;
}

void Track::reidReactivate(const KalmanFilter& filter, std::int32_t frame, const Box& box,
                           std::int64_t trusted_count) {
  raw_tlwh = box;
  // A confirmed id is given only once, when the stored embeddings outnumber trusted_count; with 5,
  // the sixth embedding triggers it.
  if (confirmed_track_id == 0 &&
      static_cast<std::uint64_t>(embeddings.size()) > static_cast<std::uint64_t>(trusted_count))
    confirmed_track_id = nextConfirmedTrackId();
  kalman_filter = filter;
  // The filter restarts from the matched box instead of correcting, so earlier motion is dropped.
  kalman_filter.initiate(measurementOf(tlwhToXyah(box)), mean, covariance);
  refreshTlwh();
  refreshTlbr();
  state = Tracked;
  is_activated = true;
  frame_id = frame;
  tracklet_len += 1;
}

void multiPredict(TrackRefs& tracks, const KalmanFilter& filter) {
  for (Track& t : tracks) {
    if (t.state != Tracked) t.mean.at<float>(0, 7) = 0.0f;
    filter.predict(t.mean, t.covariance);
  }
}

CostRows ious(const std::vector<Box>& a, const std::vector<Box>& b) {
  CostRows out;
  // Returns no rows, rather than rows of length zero; assignByCost treats both as nothing to
  // match.
  if (a.empty() || b.empty()) return out;
  out.assign(a.size(), std::vector<float>(b.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) out[i][j] = overlap(a[i], b[j]);
  return out;
}

namespace {

CostRows distanceOf(const std::vector<Box>& a, const std::vector<Box>& b) {
  CostRows out = ious(a, b);
  for (auto& row : out)
    for (auto& c : row) c = 1.0f - c;
  return out;
}

}  // namespace

CostRows iouDistance(const TrackRefs& a, const TrackRefs& b, std::int32_t& rows, std::int32_t& cols) {
  std::vector<Box> ba;
  std::vector<Box> bb;
  for (const Track& t : a) ba.push_back(t.tlbr);
  for (const Track& t : b) bb.push_back(t.tlbr);
  // Sizes are reported separately because the matrix is empty when either list is, and the solver
  // then needs them to list every item as unmatched.
  rows = static_cast<std::int32_t>(a.size());
  cols = static_cast<std::int32_t>(b.size());
  return distanceOf(ba, bb);
}

CostRows iouDistance(const std::vector<Track>& a, const std::vector<Track>& b) {
  std::vector<Box> ba;
  std::vector<Box> bb;
  for (const Track& t : a) ba.push_back(t.tlbr);
  for (const Track& t : b) bb.push_back(t.tlbr);
  return distanceOf(ba, bb);
}

TrackRefs jointTracks(const TrackRefs& first, const TrackRefs& second) {
  TrackRefs out(first);
  std::set<std::int32_t> ids;
  // Seeding with the first list's ids means insert(...).second is true only for an unseen id,
  // which also skips repeats inside second.
  for (const Track& t : first) ids.insert(t.track_id);
  for (const auto& t : second)
    if (ids.insert(t.get().track_id).second) out.push_back(t);
  return out;
}

std::vector<Track> jointTracks(const std::vector<Track>& first, const std::vector<Track>& second) {
  std::vector<Track> out(first);
  std::set<std::int32_t> ids;
  for (const Track& t : first) ids.insert(t.track_id);
  for (const Track& t : second)
    if (ids.insert(t.track_id).second) out.push_back(t);
  return out;
}

std::vector<Track> subTracks(const std::vector<Track>& first, const std::vector<Track>& second) {
  std::map<std::int32_t, const Track*> by_id;
  // emplace keeps the first track of a repeated id, and the map then yields the tracks in
  // ascending id order.
  for (const Track& t : first) by_id.emplace(t.track_id, &t);
  for (const Track& t : second) by_id.erase(t.track_id);
  std::vector<Track> out;
  out.reserve(by_id.size());
  for (const auto& kv : by_id) out.push_back(*kv.second);
  return out;
}

void removeDuplicateTracks(const std::vector<Track>& tracked, const std::vector<Track>& lost,
                           std::vector<Track>& new_tracked, std::vector<Track>& new_lost) {
  const CostRows dist = iouDistance(tracked, lost);
  std::vector<char> drop_tracked(tracked.size(), 0);
  std::vector<char> drop_lost(lost.size(), 0);
  // Any single pair can mark a track, so several pairs can drop tracks from both lists.
  for (std::size_t i = 0; i < dist.size(); ++i) {
    for (std::size_t j = 0; j < dist[i].size(); ++j) {
      if (static_cast<double>(dist[i][j]) < 0.15) {
        // Spans are computed in 64 bits so that subtracting two int32 frames cannot overflow.
        const std::int64_t span_tracked =
            static_cast<std::int64_t>(tracked[i].frame_id) - tracked[i].start_frame;
        const std::int64_t span_lost = static_cast<std::int64_t>(lost[j].frame_id) - lost[j].start_frame;
        if (span_lost < span_tracked) {
          drop_lost[j] = 1;
        } else {
          drop_tracked[i] = 1;
        }
      }
    }
  }
  std::vector<Track> t_out;
  std::vector<Track> l_out;
  for (std::size_t i = 0; i < tracked.size(); ++i)
    if (!drop_tracked[i]) t_out.push_back(tracked[i]);
  for (std::size_t j = 0; j < lost.size(); ++j)
    if (!drop_lost[j]) l_out.push_back(lost[j]);
  new_tracked = std::move(t_out);
  new_lost = std::move(l_out);
}

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
