/*
 * Keeps a bounded set of head poses with their landmarks and decides from them whether the face
 * moves like a solid shape. addFrame fills up to 30 entries, then replaces one only when the new
 * pose widens the yaw or pitch range or spreads the poses further apart, so entries holding the
 * range's extremes tend to stay. estimateVerdict, once the range is wide enough, fits an affine
 * shape model three ways, compares their errors, and stores the result as the last verdict.
 */
#include "estimators/liveness_history.hpp"

#include <cmath>

#include "estimators/affine_shape_model.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// Pose distance is the sum of the absolute yaw and pitch differences, in the angles' own units.
float poseDistance(float yaw1, float pitch1, float yaw2, float pitch2) {
  return std::abs(yaw1 - yaw2) + std::abs(pitch1 - pitch2);
}

// Runs one fit to its end and answers its last mean error.
float runFit(AffineShapeModel& model, const std::vector<std::vector<cv::Point2d>>& data, bool use_z,
             bool use_surface) {
  model.initialize(data);
  // Starting from 1e9 makes the first iteration always count as an improvement.
  float previous = 1e9f;
  float error = previous;
  int iterations = 0;
  int non_improving = 0;
  do {
    model.iterate(use_z, use_surface, 0.4f);
    error = model.meanError();
    ++iterations;
    // An iteration that lowers the error by less than 1e-5, or raises it, counts as non-improving.
    // The count is a total, not a run, so the fit ends after 100 iterations or at the third such
    // iteration.
    if (static_cast<double>(previous) < static_cast<double>(error) + 1e-5) ++non_improving;
    previous = error;
  } while (iterations < 100 && non_improving < 3);
  return error;
}

}  // namespace

// With no entries the range keeps its sentinels (min 1e9, max -1e9).
LivenessHistory::AngleRange LivenessHistory::angleRange() const {
  AngleRange range;
  for (const HistoryEntry& e : _entries) {
    if (e.yaw < range.min_yaw) range.min_yaw = e.yaw;
    if (e.yaw > range.max_yaw) range.max_yaw = e.yaw;
    if (e.pitch < range.min_pitch) range.min_pitch = e.pitch;
    if (e.pitch > range.max_pitch) range.max_pitch = e.pitch;
  }
  return range;
}

int LivenessHistory::replaceCandidate(const AngleRange& range, float yaw, float pitch, bool shared_extremes,
                                      float& best_score) const {
  const int count = static_cast<int>(_entries.size());
  // Whether another entry than i has this yaw (or pitch).
  const auto shared = [&](int i, float value, bool is_yaw) {
    for (int j = 0; j < count; ++j)
      if (j != i && (is_yaw ? _entries[j].yaw : _entries[j].pitch) == value) return true;
    return false;
  };
  // An extreme the new frame would not take over keeps its entry (unless,
  // with shared_extremes, another entry holds it too).
  const auto keeps = [&](int i, float value, float extreme, bool beyond, bool is_yaw) {
    // Example: the entry holding min_yaw -20 is kept while the new yaw is above -20; a new yaw of
    // -20 or less would take over that extreme, so the entry may then go.
    return value == extreme && beyond && !(shared_extremes && shared(i, value, is_yaw));
  };

  int best = -1;
  best_score = 1e9f;
  for (int i = 0; i < count; ++i) {
    const HistoryEntry& e = _entries[i];
    if (keeps(i, e.yaw, range.min_yaw, e.yaw < yaw, true) || keeps(i, e.yaw, range.max_yaw, e.yaw > yaw, true) ||
        keeps(i, e.pitch, range.min_pitch, e.pitch < pitch, false) ||
        keeps(i, e.pitch, range.max_pitch, e.pitch > pitch, false))
      continue;
    // own_nearest is the entry's distance to its nearest other entry. new_nearest is the new
    // pose's distance to those same others, with the candidate left out as it would be gone.
    float own_nearest = 100000.0f;
    float new_nearest = 100000.0f;
    for (int j = 0; j < count; ++j) {
      if (j == i) continue;
      const HistoryEntry& other = _entries[j];
      const float t = poseDistance(e.yaw, e.pitch, other.yaw, other.pitch);
      if (t < own_nearest) own_nearest = t;
      const float u = poseDistance(yaw, pitch, other.yaw, other.pitch);
      if (u < new_nearest) new_nearest = u;
    }
    // A negative score means the new pose would sit farther from its neighbours than this entry
    // does; for example, own 2 and new 7 give -5. The lowest score wins, and with no candidate
    // best_score stays 1e9.
    const float score = own_nearest - new_nearest;
    if (score < best_score) {
      best_score = score;
      best = i;
    }
  }
  return best;
}

void LivenessHistory::addFrame(const std::vector<cv::Point2d>& points, float yaw, float pitch) {
  // Until 30 entries are held, every frame is appended, whatever its pose.
  if (_entries.size() < kCapacity) {
    _entries.push_back({yaw, pitch, points});
    return;
  }
  const AngleRange range = angleRange();
  const bool extends =
      yaw < range.min_yaw || yaw > range.max_yaw || pitch < range.min_pitch || pitch > range.max_pitch;
  float best_score = 0;
  int best_replace_candidate = replaceCandidate(range, yaw, pitch, false, best_score);
  // When every entry holds an extreme (30 identical poses, or poses on the
  // rim only), entries whose extreme another entry shares may go, so that
  // the history can still follow a turning head.
  if (best_replace_candidate < 0) best_replace_candidate = replaceCandidate(range, yaw, pitch, true, best_score);
  NYX_ASSERT(best_replace_candidate >= 0, 0x25154806);
  // The candidate is replaced only if the new frame widens some range or improves the spread;
  // otherwise the frame is dropped and the history is unchanged.
  if (extends || best_score < 0) {
    HistoryEntry& e = _entries[static_cast<std::size_t>(best_replace_candidate)];
    e.points = points;
    e.yaw = yaw;
    e.pitch = pitch;
  }
}

LivenessHistory::Verdict LivenessHistory::estimateVerdict() {
  const AngleRange range = angleRange();
  // Needs all 30 entries, a yaw both above 10 and below -10, and a pitch span plus yaw span over
  // 25. Example: yaw -12 to 12 with a pitch span of 2 gives 26, which is enough.
  const bool wide_enough = _entries.size() >= kCapacity && range.max_yaw > 10 && range.min_yaw < -10 &&
                           (range.max_pitch - range.min_pitch) + (range.max_yaw - range.min_yaw) > 25;
  if (!wide_enough) {
    // Once a verdict has been stored, a history that is no longer wide enough raises an error
    // instead of returning NOT_ENOUGH_DATA.
    NYX_ASSERT(_last_verdict.type == Verdict::NOT_ENOUGH_DATA, 0xeb20e162);
    return _last_verdict;
  }
  std::vector<std::vector<cv::Point2d>> data;
  data.reserve(_entries.size());
  for (const HistoryEntry& e : _entries) data.push_back(e.points);

  AffineShapeModel model;
  // One model object serves all three fits, each starting with initialize on the same data. The
  // first fit sets use_z, the second use_surface, and the third neither.
  const float e1 = runFit(model, data, true, false);
  const float e2 = runFit(model, data, false, true);
  const float e3 = runFit(model, data, false, false);
  Verdict verdict;
  verdict.frames = static_cast<std::int32_t>(_entries.size());
  verdict.error1 = e1;
  verdict.error2 = e2;
  verdict.error3 = e3;
  // VOLUMETRIC needs both restricted fits to be clearly worse than the first. Example: e1 1, e2 2
  // and e3 3 give VOLUMETRIC, while e2 1.4 gives FLAT.
  verdict.type = (e3 > 2.5f * e1 && e2 > 1.5f * e1) ? Verdict::VOLUMETRIC : Verdict::FLAT;
  _last_verdict = verdict;
  return verdict;
}

}  // namespace lumivex
}  // namespace zorb
