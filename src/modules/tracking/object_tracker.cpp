/*
 * Runs one frame of multi-object tracking on a context. It reads detections and approximate heads,
 * splits detections into confident and weak, then matches tracks in stages: first by appearance
 * embeddings, then by box overlap in four rounds. Stored tracks in tracked_tracks and lost_tracks
 * are changed in place through reference lists, while copies of each changed track collect in
 * activated, refound, newly_lost and newly_removed. The bookkeeping step rebuilds both stored
 * lists from these by track_id, and each stage's leftovers feed the next, so stage order matters.
 */
#include "modules/tracking/object_tracker.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "modules/tracking/linear_assignment.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {
namespace object_tracking {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

using Matches = std::vector<std::vector<std::int32_t>>;
using Indices = std::vector<std::int32_t>;

float numberKey(const Context& config, const char* key, double fallback) {
  return static_cast<float>(getContextValue<double>(config, key, fallback));
}

std::int64_t integerKey(const Context& config, const char* key, std::int64_t fallback) {
  return getContextValue<std::int64_t>(config, key, fallback);
}

// One detection of "objects" or "approximate_heads".
Track readDetection(Context& object) {
  // A present item must be a map to hold a bbox; an empty item passes this check.
  if (!object.isEmpty() && !object.isMap()) throw std::runtime_error("Context has no item bbox");
  Context& bbox = object["bbox"];
  if (bbox.isEmpty()) throw std::runtime_error("Context has no index 0");
  Box box(4);
  // Corner coordinates are scaled by 1000 before conversion to left, top, width, height.
  for (int i = 0; i < 4; ++i) box[static_cast<std::size_t>(i)] = static_cast<float>(bbox[i].get<double>() * 1000.0);
  const float score = object["score"].retype_as<float>();
  const std::int64_t id = object["id"].get<std::int64_t>();
  tlbrToTlwh(box);
  // Checked after conversion, so a right edge at or left of the left edge fails.
  NYX_ASSERT_ANON_D(std::isfinite(box[0]) && std::isfinite(box[1]) && std::isfinite(box[2]) &&
                        std::isfinite(box[3]) && box[2] > 0.f && box[3] > 0.f,
                    0x3e5b7a10, "a detection box needs finite values and a width and height above 0");
  return Track(box, id, score);
}

std::vector<Track> readDetections(Context& input, const char* key) {
  std::vector<Track> out;
  // A missing key or an empty list yields no detections.
  if (!input.contains(key)) return out;
  Context& list = input[key];
  const std::size_t n = list.isEmpty() ? 0 : list.size();
  for (std::size_t i = 0; i < n; ++i) out.push_back(readDetection(list[static_cast<std::int64_t>(i)]));
  return out;
}

void solve(const CostRows& cost, std::int32_t rows, std::int32_t cols, float limit, Matches& matches,
           Indices& unmatched_rows, Indices& unmatched_cols) {
  matches.clear();
  unmatched_rows.clear();
  unmatched_cols.clear();
  assignByCost(cost, rows, cols, limit, matches, unmatched_rows, unmatched_cols);
}

// References into the vector stay valid only while it is not resized.
TrackRefs refsOf(std::vector<Track>& tracks) { return TrackRefs(tracks.begin(), tracks.end()); }

// The tracks of `list` whose id is not in `ids`, ascending by id (the first
// of two equal ids stays).
std::vector<Track> withoutIds(const std::vector<Track>& list, const std::set<std::int32_t>& ids) {
  std::map<std::int32_t, const Track*> by_id;
  // emplace keeps the first track of a repeated id, and the map orders the result by id.
  for (const Track& t : list) by_id.emplace(t.track_id, &t);
  std::vector<Track> out;
  for (const auto& entry : by_id)
    if (ids.count(entry.first) == 0) out.push_back(*entry.second);
  return out;
}

// Matched pair of an overlap stage: update a tracked track (into
// `activated`), re-activate any other (into `refound`).
void continueTrack(Track& track, const Track& detection, std::int32_t frame, std::vector<Track>& activated,
                   std::vector<Track>& refound) {
  // The stored track is changed through the reference; the result lists get copies taken after the
  // change.
  if (track.state == Tracked) {
    track.update(detection, frame);
    activated.push_back(track);
  } else {
    track.reActivate(detection, frame, false);
    refound.push_back(track);
  }
}

}  // namespace

float embeddingDistance(const Track& detection, const Track& track) {
  // A track without embeddings is at distance 1, and an embedding of a different length gives 2,
  // the largest cosine distance. The detection must carry at least one embedding.
  if (track.embeddings.empty()) return 1.0f;
  // Compared against the mean of the track's embeddings. Example: stored [1,0] and [0,1] average
  // to [0.5,0.5], and a detection [1,0] gives 1 - 0.5 / (1 x 0.707), about 0.29.
  std::vector<float> mean(track.embeddings.front().size(), 0.f);
  for (const auto& e : track.embeddings)
    for (std::size_t i = 0; i < mean.size() && i < e.size(); ++i) mean[i] += e[i];
  const float count = static_cast<float>(track.embeddings.size());
  for (float& v : mean) v /= count;
  const std::vector<float>& d = detection.embeddings.front();
  if (d.size() != mean.size()) return 2.0f;
  float dot = 0.f, nd = 0.f, nm = 0.f;
  for (std::size_t i = 0; i < d.size(); ++i) {
    dot += d[i] * mean[i];
    nd += d[i] * d[i];
    nm += mean[i] * mean[i];
  }
  return 1.0f - dot / (std::sqrt(nd) * std::sqrt(nm));
}

ObjectTracker::ObjectTracker(const Context& config)
    : track_thresh(numberKey(config, "track_thresh", 0.44)),
      high_thresh(numberKey(config, "high_thresh", 0.58)),
      match_thresh(numberKey(config, "match_thresh", 0.8)),
      max_time_lost(static_cast<std::int32_t>(integerKey(config, "max_time_lost", 100))),
      max_embedings_count(static_cast<std::uint64_t>(integerKey(config, "max_embedings_count", 8))),
      trusted_track_embedings_count(static_cast<std::uint64_t>(integerKey(config, "trusted_track_embedings_count", 5))),
      max_unconfirmed_track_frames_lost(
          static_cast<std::uint64_t>(integerKey(config, "max_unconfirmed_track_frames_lost", 90))),
      unconfirmed_track_reid_thresh(numberKey(config, "unconfirmed_track_reid_thresh", 0.26)),
      min_reid_dist(numberKey(config, "min_reid_dist", 0.08)),
      confirmed_track_reid_thresh(numberKey(config, "confirmed_track_reid_thresh", 0.3)) {}

std::vector<Track> ObjectTracker::update(Context& input) {
  // 1. The frame.
  const bool use_reid = getContextValue<bool>(input, "use_reid", false);
  const std::int64_t given = getContextValue<std::int64_t>(input, "frame_id", 0);
  // A given frame_id n gives frame n + 1, so 41 gives 42; a frame_id of 0 or an absent one
  // advances the stored counter.
  const std::int64_t frame64 = given != 0 ? given + 1 : static_cast<std::int64_t>(frame_id) + 1;
  NYX_ASSERT_ANON_D(frame64 > std::numeric_limits<std::int32_t>::min() &&
                        frame64 <= std::numeric_limits<std::int32_t>::max(),
                    0x3e5b7a11, "frame_id " << given << " is beyond the frame counter");
  frame_id = static_cast<std::int32_t>(frame64);
  const std::int32_t frame = frame_id;

  // 2-4. Heads and detections, all read before any list changes.
  const std::vector<Track> heads = readDetections(input, "approximate_heads");
  std::vector<Track> objects = readDetections(input, "objects");
  std::vector<bool> head_flags(objects.size(), false);
  Matches matches;
  Indices unmatched_rows, unmatched_cols;
  // A detection overlapping a head by more than 0.997 (cost limit 0.003 on 1 - overlap) counts as
  // confident whatever its score.
  if (!heads.empty()) {
    solve(iouDistance(heads, objects), static_cast<std::int32_t>(heads.size()),
          static_cast<std::int32_t>(objects.size()), 0.003f, matches, unmatched_rows, unmatched_cols);
    for (const auto& m : matches) head_flags[static_cast<std::size_t>(m[1])] = true;
  }
  std::vector<Track> confident, weak;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Track& detection = objects[i];
    // Context items come in the same order as readDetections read them, so index i names the same
    // detection.
    Context& element = input["objects"][static_cast<std::int64_t>(i)];
    // Each detection holds at most one embedding, so the single trimming step in the re-id stage
    // keeps the count bounded.
    if (element.contains("embeding")) detection.embeddings.push_back(element["embeding"].get<std::vector<float>>());
    detection.frame_id = frame;
    // track_thresh splits the detections here; the stricter high_thresh only gates new tracks
    // later.
    if (detection.score >= track_thresh || head_flags[i])
      confident.push_back(detection);
    else
      weak.push_back(detection);
  }

  // 5. Unconfirmed tracks and the pool (references to the stored tracks).
  TrackRefs unconfirmed, confirmed;
  // Only confirmed and lost tracks join the pool, which is predicted once here; a lost track whose
  // id is already confirmed is left out.
  for (Track& t : tracked_tracks) (t.is_activated ? confirmed : unconfirmed).push_back(t);
  TrackRefs pool = jointTracks(confirmed, refsOf(lost_tracks));
  multiPredict(pool, kalman_filter);

  std::vector<Track> activated, refound, newly_lost, newly_removed;

  // 6-7. Re-identification stage.
  TrackRefs with_embedding, without_embedding;
  // Re-id applies only when use_reid is set and the detection has an embedding.
  for (Track& d : confident)
    ((use_reid && !d.embeddings.empty()) ? with_embedding : without_embedding).push_back(d);
  CostRows reid_cost;
  for (const Track& d : with_embedding) {
    std::vector<float> costs;
    for (const Track& t : pool) costs.push_back(embeddingDistance(d, t));
    reid_cost.push_back(std::move(costs));
  }
  // A match needs an embedding distance below confirmed_track_reid_thresh. An empty side leaves
  // reid_cost empty, and the passed sizes then make every pool track unmatched.
  solve(reid_cost, static_cast<std::int32_t>(with_embedding.size()), static_cast<std::int32_t>(pool.size()),
        confirmed_track_reid_thresh, matches, unmatched_rows, unmatched_cols);
  for (const auto& m : matches) {
    const Track& d = with_embedding[static_cast<std::size_t>(m[0])];
    Track& t = pool[static_cast<std::size_t>(m[1])];
    // Only embeddings farther than min_reid_dist from the track mean are stored; the oldest is
    // dropped once the count passes max_embedings_count.
    if (reid_cost[static_cast<std::size_t>(m[0])][static_cast<std::size_t>(m[1])] > min_reid_dist)
      t.embeddings.insert(t.embeddings.end(), d.embeddings.begin(), d.embeddings.end());
    if (t.embeddings.size() > max_embedings_count) t.embeddings.erase(t.embeddings.begin());
    // The track restarts its filter at the detection box; a lost track returns to Tracked here.
    t.reidReactivate(kalman_filter, frame, d.raw_tlwh, static_cast<std::int64_t>(trusted_track_embedings_count));
    activated.push_back(t);
  }

  // 8. What is left of both sides.
  TrackRefs remaining(without_embedding);
  for (const std::int32_t r : unmatched_rows) remaining.push_back(with_embedding[static_cast<std::size_t>(r)]);
  TrackRefs tracks_e, tracks_n, dets_e, dets_n;
  for (const std::int32_t c : unmatched_cols) {
    Track& t = pool[static_cast<std::size_t>(c)];
    // Confirmed tracks that are lost come back only through re-identification, never through
    // overlap.
    if (t.confirmed_track_id != 0 && t.state == Lost) continue;
    (t.embeddings.empty() ? tracks_n : tracks_e).push_back(t);
  }
  for (Track& d : remaining) (d.embeddings.empty() ? dets_n : dets_e).push_back(d);

  std::int32_t rows = 0, cols = 0;
  TrackRefs retry;
  // 9. Stage A: tracks with embeddings, detections without.
  CostRows cost = iouDistance(tracks_e, dets_n, rows, cols);
  solve(cost, rows, cols, match_thresh, matches, unmatched_rows, unmatched_cols);
  // Stage A needs 1 - overlap below match_thresh (default 0.8, so overlap above 0.2).
  for (const auto& m : matches)
    continueTrack(tracks_e[static_cast<std::size_t>(m[0])], dets_n[static_cast<std::size_t>(m[1])], frame, activated,
                  refound);
  // Only tracks still Tracked get a second chance with weak detections; lost ones stay lost.
  for (const std::int32_t r : unmatched_rows)
    if (tracks_e[static_cast<std::size_t>(r)].get().state == Tracked) retry.push_back(tracks_e[static_cast<std::size_t>(r)]);
  // Unmatched detections without embeddings join those with embeddings for stage B.
  for (const std::int32_t c : unmatched_cols) dets_e.push_back(dets_n[static_cast<std::size_t>(c)]);

  // 10. Stage B: tracks without embeddings, the other detections.
  const auto takeEmbeddings = [](Track& track, const Track& detection) {
    // Copies the detection's embedding to a track that has none.
    if (!detection.embeddings.empty() && track.embeddings.empty()) track.embeddings = detection.embeddings;
  };
  cost = iouDistance(tracks_n, dets_e, rows, cols);
  solve(cost, rows, cols, match_thresh, matches, unmatched_rows, unmatched_cols);
  for (const auto& m : matches) {
    Track& t = tracks_n[static_cast<std::size_t>(m[0])];
    const Track& d = dets_e[static_cast<std::size_t>(m[1])];
    takeEmbeddings(t, d);
    continueTrack(t, d, frame, activated, refound);
  }
  for (const std::int32_t r : unmatched_rows)
    if (tracks_n[static_cast<std::size_t>(r)].get().state == Tracked) retry.push_back(tracks_n[static_cast<std::size_t>(r)]);
  TrackRefs leftover;
  // Confident detections unmatched after stage B go on to the unconfirmed tracks and to new
  // tracks.
  for (const std::int32_t c : unmatched_cols) leftover.push_back(dets_e[static_cast<std::size_t>(c)]);

  // 11. Stage C: weak detections.
  TrackRefs weak_refs = refsOf(weak);
  cost = iouDistance(retry, weak_refs, rows, cols);
  // Weak detections need overlap above 0.5; those left unmatched are not used again.
  solve(cost, rows, cols, 0.5f, matches, unmatched_rows, unmatched_cols);
  for (const auto& m : matches) {
    Track& t = retry[static_cast<std::size_t>(m[0])];
    const Track& d = weak_refs[static_cast<std::size_t>(m[1])];
    takeEmbeddings(t, d);
    continueTrack(t, d, frame, activated, refound);
  }
  for (const std::int32_t r : unmatched_rows) {
    Track& t = retry[static_cast<std::size_t>(r)];
    // The state is set on the stored track, and a copy goes to newly_lost.
    if (t.state != Lost) {
      t.markLost();
      newly_lost.push_back(t);
    }
  }

  // 12. Stage D: unconfirmed tracks.
  cost = iouDistance(unconfirmed, leftover, rows, cols);
  // Unconfirmed tracks need overlap above 0.3; one left unmatched is removed at once.
  solve(cost, rows, cols, 0.7f, matches, unmatched_rows, unmatched_cols);
  for (const auto& m : matches) {
    Track& t = unconfirmed[static_cast<std::size_t>(m[0])];
    t.update(leftover[static_cast<std::size_t>(m[1])], frame);
    activated.push_back(t);
  }
  for (const std::int32_t r : unmatched_rows) {
    Track& t = unconfirmed[static_cast<std::size_t>(r)];
    t.markRemoved();
    newly_removed.push_back(t);
  }

  // 13. New tracks.
  for (const std::int32_t c : unmatched_cols) {
    Track& d = leftover[static_cast<std::size_t>(c)];
    // A leftover detection starts a track only at high_thresh; activate confirms it only on frame
    // 1.
    if (d.score < high_thresh) continue;
    d.activate(kalman_filter, frame);
    activated.push_back(d);
  }

  // 14. Ageing.
  for (Track& t : lost_tracks) {
    // Age counts frames since the last update. Example: last seen at 10 and now frame 101 gives
    // 91, which is within max_time_lost 100. It still passes max_unconfirmed_track_frames_lost 90,
    // so the track is removed if it holds fewer than trusted_track_embedings_count embeddings.
    const std::int64_t age = static_cast<std::int64_t>(frame) - t.endFrame();
    const bool too_old = age > max_time_lost;
    const bool unconfirmed_too_old = age > static_cast<std::int64_t>(max_unconfirmed_track_frames_lost) &&
                                     t.embeddings.size() < trusted_track_embedings_count;
    if (too_old || unconfirmed_too_old) {
      t.markRemoved();
      newly_removed.push_back(t);
    }
  }

  // 15. Bookkeeping.
  std::vector<Track> still_tracked;
  // Stored tracks already reflect this frame's changes, so the state filter drops those just
  // marked lost or removed; activated and refound then add new and returning tracks by id.
  for (const Track& t : tracked_tracks)
    if (t.state == Tracked) still_tracked.push_back(t);
  still_tracked = jointTracks(still_tracked, activated);
  still_tracked = jointTracks(still_tracked, refound);
  // Lost tracks that are tracked again leave the lost list. removed_track_ids is extended after
  // the filter, so at that point it holds only ids removed before this frame.
  std::vector<Track> lost = subTracks(lost_tracks, still_tracked);
  lost.insert(lost.end(), newly_lost.begin(), newly_lost.end());
  lost = withoutIds(lost, removed_track_ids);
  for (const Track& t : newly_removed) removed_track_ids.insert(t.track_id);
  std::vector<Track> new_tracked, new_lost;
  // Tracked and lost tracks overlapping above 0.85 are deduplicated last, so the stored lists do
  // not keep both of such a pair.
  removeDuplicateTracks(still_tracked, lost, new_tracked, new_lost);
  tracked_tracks = std::move(new_tracked);
  lost_tracks = std::move(new_lost);

  // 16. Output.
  std::vector<Track> output;
  // Unconfirmed tracks are stored but not reported.
  for (const Track& t : tracked_tracks)
    if (t.is_activated) output.push_back(t);

  // 17. Head matches.
  std::vector<std::vector<int>> pairs;
  if (!heads.empty()) {
    // Heads match reported tracks at overlap above 0.422. A pair also needs a track score of at
    // least 0.64 and carries the confirmed id when the track has one.
    solve(iouDistance(heads, output), static_cast<std::int32_t>(heads.size()),
          static_cast<std::int32_t>(output.size()), 0.578f, matches, unmatched_rows, unmatched_cols);
    for (const auto& m : matches) {
      const Track& t = output[static_cast<std::size_t>(m[1])];
      if (static_cast<double>(t.score) >= 0.64)
        pairs.push_back({m[0], t.confirmed_track_id > 0 ? t.confirmed_track_id : t.track_id});
    }
  }
  // Written on every call, and empty when there are no heads.
  input["matched_hb"] = std::move(pairs);
  return output;
}

}  // namespace object_tracking
}  // namespace modules
}  // namespace nyx
