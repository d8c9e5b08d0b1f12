// Match decisions: the run of consecutive results kept in every tracked
// face, the decision whether a result is reported, the report records with
// their optional squeeze to one entry, the single-frame liveness gate and the
// match-found posts.
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "utils/error.hpp"
#include "videoworker/debug_log.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// All bits set: the person_id and element_id of a search entry that names no database element.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// The four lines that name a result: stream, frame, track and quality.
void resultLines(DebugBlock& block, const MatchData& md) {
  block.line(" stream_id   : ", md.stream_id)
      .line(" frame_id    : ", md.frame_id)
      .line(" track_id    : ", md.sample.id())
      .line(" quality     : ", static_cast<double>(md.quality));
}

// The seven lines of a match: the result's four and the first search result.
void matchLines(DebugBlock& block, const MatchData& md) {
  resultLines(block, md);
  const SearchResult& first = md.search_result.at(0);
  block.line(" person_id   : ", first.person_id)
      .line(" element_id  : ", first.element_id)
      .line(" distance    : ", first.distance);
}

void writeNewMatchBlock(const MatchData& md) {
  DebugBlock block("\n VideoWorker new match  --[[\n  - - - time: ");
  matchLines(block, md);
  block.write();
}

void writeNewUnmatchBlock(const MatchData& md) {
  DebugBlock block("\n VideoWorker new unmatch  --[[\n  - - - time: ");
  resultLines(block, md);
  block.write();
}

void writeMatchFoundBlock(const MatchData& md) {
  DebugBlock block("\n VideoWorker match found callback  --[[\n  - - - time: ");
  matchLines(block, md);
  block.write();
}

void writeLiveness2dBlock(const MatchFoundRecord& record, bool passed) {
  DebugBlock block("\n VideoWorker liveness2d check  --[[\n  - - - time: ");
  block.line(" stream_id   : ", record.stream_id)
      .line(" frame_id    : ", record.sample.frameId())
      .line(" track_id    : ", record.sample.id())
      .line(" passed      : ", passed);
  block.write();
}

// The distance by which the squeeze rule compares the entries of a report.
double squeezeDistance(const MatchData& e, bool found) {
  const std::vector<SearchResult>& r = e.search_result;
  NYX_ASSERT_T(r.size() > 0, "search_result.size() > 0", 0x9dad451f);
  // A found entry's first search result is its match, so that distance counts.
  if (found) {
    NYX_ASSERT_T(r[0].person_id != kNone, "search_result[0].person_id != (uint64_t) -1", 0x849c9788);
    NYX_ASSERT_T(r[0].element_id != kNone, "search_result[0].element_id != (uint64_t) -1", 0x0bf265f9);
    return r[0].distance;
  }
  // A not-found entry starts with the marker entry, so the nearest real element, if any, is its
  // second result.
  NYX_ASSERT_T(r[0].person_id == kNone, "search_result[0].person_id == (uint64_t) -1", 0xe5fd467f);
  NYX_ASSERT_T(r[0].element_id == kNone, "search_result[0].element_id == (uint64_t) -1", 0xb186782c);
  if (r.size() > 1) {
    NYX_ASSERT_T(r[1].person_id != kNone, "search_result[1].person_id != (uint64_t) -1", 0xaec52ed5);
    NYX_ASSERT_T(r[1].element_id != kNone, "search_result[1].element_id != (uint64_t) -1", 0x35296392);
    return r[1].distance;
  }
  // With no real element the entry gets a very large distance, so the squeeze picks it only when
  // no entry of the report has a real one.
  return 1000000000.0;
}

}  // namespace

// Counts a run of matches to one person. A result for the person of the current match run extends
// it; anything else (first result, another person, or an unmatch run before) starts a new run with
// an empty history. Returns true once the run reaches consecutive and on each later result of the
// run: e.g. with consecutive 3 for person 7, the first two return false and the third and fourth
// return true. Single match mode finalizes the face at the first true, after which every call
// returns false and records nothing.
bool TrackedFace::newMatch(const MatchData& match_data, std::int32_t consecutive, bool single_match_mode) {
  const std::int32_t m = database_match_count;
  const std::int32_t u = database_unmatch_count;
  // At most one of the two counters is non-zero, and neither is negative.
  if (m != 0) {
    NYX_ASSERT_T(u == 0, "database_match_count == 0 || database_unmatch_count == 0", 0x86f34f9b);
    NYX_ASSERT_T(m >= 0, "database_match_count >= 0 && database_unmatch_count >= 0", 0xf1c9917d);
  } else {
    NYX_ASSERT_T(u >= 0, "database_match_count >= 0 && database_unmatch_count >= 0", 0xf1c9917d);
  }
  NYX_ASSERT_T(match_data.search_result.size() > 0, "match_data.search_result.size() > 0", 0x9a565a1d);
  if (match_finalized) return false;
  const std::uint64_t p = match_data.search_result[0].person_id;
  if (m != 0 && last_match == p) {
    database_match_count = m + 1;
  } else {
    last_match = p;
    database_match_count = 1;
    database_unmatch_count = 0;
    match_history.clear();
  }
  match_history.push_back(match_data);
  need_more_match_results = database_match_count < consecutive;
  const bool due = database_match_count >= consecutive;
  if (due && single_match_mode) match_finalized = true;
  return due;
}

// Counts a run of not-found results: a match run before it is ended and its history dropped, while
// an ongoing unmatch run keeps its entries. The result enters the history only when something may
// report it (not-found callbacks or report_all_search_results). It is due only with not-found
// callbacks on, by the same consecutive rule as newMatch.
bool TrackedFace::newUnmatch(const MatchData& match_data, std::int32_t consecutive,
                             bool not_found_match_found_callback, bool single_match_mode,
                             bool report_all_search_results) {
  const std::int32_t m = database_match_count;
  const std::int32_t u = database_unmatch_count;
  if (m != 0) {
    NYX_ASSERT_T(u == 0, "database_match_count == 0 || database_unmatch_count == 0", 0x50d17d4e);
    NYX_ASSERT_T(m >= 0, "database_match_count >= 0 && database_unmatch_count >= 0", 0xc31b403c);
  } else {
    NYX_ASSERT_T(u >= 0, "database_match_count >= 0 && database_unmatch_count >= 0", 0xc31b403c);
  }
  if (match_finalized) return false;
  if (m != 0) match_history.clear();
  database_unmatch_count = u + 1;
  database_match_count = 0;
  if (!not_found_match_found_callback && !report_all_search_results) {
    need_more_match_results = true;
    return false;
  }
  match_history.push_back(match_data);
  need_more_match_results = true;
  // With only report_all_search_results set, decideMatches records the entry itself, so no due is
  // needed.
  if (!not_found_match_found_callback) return false;
  const bool due = database_unmatch_count >= consecutive;
  if (due && single_match_mode) match_finalized = true;
  return due;
}

// Feeds each stream's results, in drained order, to its track's run counters under that stream's
// face lock. Each result that must be reported becomes a record holding the run's history, and the
// history is then cleared. Results not recorded give back their pending count here; recorded ones
// keep it until reportMatches.
void KorrinVideoWorker::decideMatches(MatchingCycle& cycle) {
  const MatchingBlock& m = _matching_block;
  const std::int32_t consecutive = m.consecutive_match_count_for_match_found_callback;
  for (std::int32_t s = 0; s < _streams_count; ++s) {
    StreamMatchLists& lists = cycle.streams.at(static_cast<std::size_t>(s));
    if (lists.positions.empty()) continue;
    std::lock_guard<std::mutex> lock(_tracking_block.tracked_faces_mutex[s]);
    for (std::size_t j = 0; j < lists.positions.size(); ++j) {
      const std::size_t position = lists.positions[j];
      const MatchingTask& task = cycle.tasks[position];
      const bool found = lists.found[j];
      const MatchData& md = lists.matches[j];
      NYX_ASSERT_T(task.stream_id == s, "task.stream_id == stream_id", 0xb959daee);
      NYX_ASSERT(task.tracked_face, 0xa1014347);
      TrackedFace& face = *task.tracked_face;

      // A track that single match mode has finished records nothing, so it
      // has nothing to report either.
      const bool finalized = face.match_finalized;
      bool record = false;
      if (found) {
        // finalized was read before this call, so the result that finalizes the face is still
        // recorded.
        const bool due = face.newMatch(md, consecutive, m.single_match_mode);
        if (debug_log_enabled) writeNewMatchBlock(md);
        // For an unfinished face, report_all_search_results records every result; otherwise only
        // due ones are recorded, e.g. the third of three consecutive matches.
        record = (m.report_all_search_results || due) && !finalized;
        if (record && enable_liveness_2d &&
            face.liveness_2d_failed_id == static_cast<std::int64_t>(md.search_result[0].person_id)) {
          // Suppressed as the report step would: the run's entries go.
          record = false;
          face.match_history.clear();
        }
      } else {
        const bool due = face.newUnmatch(md, consecutive, m.not_found_match_found_callback, m.single_match_mode,
                                         m.report_all_search_results);
        if (debug_log_enabled) writeNewUnmatchBlock(md);
        record = (m.report_all_search_results || due) && !finalized;
      }

      // The released flag stops releaseRemaining from giving the count back a second time if a
      // later step throws.
      if (!record) {
        NYX_ASSERT_ANON(face.pending_matching_count.load(std::memory_order_acquire) > 0, 0x8420459c);
        face.pending_matching_count.fetch_sub(1, std::memory_order_acq_rel);
        cycle.released[position] = true;
        continue;
      }

      NYX_ASSERT_T(!face.match_history.empty(), "!face.match_history.empty()", 0x874a4111);
      MatchFoundRecord r;
      r.stream_id = s;
      r.found = found;
      // For a not-found record this is the marker id of the first entry.
      r.person_id = md.search_result.at(0).person_id;
      r.tracked_face = task.tracked_face;
      // The record's sample is the history's highest-quality entry, the earliest among equal
      // qualities; reportMatches runs the liveness check on it.
      std::size_t best = 0;
      for (std::size_t e = 1; e < face.match_history.size(); ++e)
        if (face.match_history[e].quality > face.match_history[best].quality) best = e;
      r.sample = face.match_history[best].sample;
      // Squeeze keeps one entry: the one with the smallest squeezeDistance, the earliest on ties;
      // e.g. distances 0.42, 0.35, 0.35 pick the second.
      if (m.squeeze_match_found_callback_groups) {
        std::size_t chosen = 0;
        double chosen_d = 0;
        for (std::size_t e = 0; e < face.match_history.size(); ++e) {
          const double d = squeezeDistance(face.match_history[e], found);
          if (e == 0 || d < chosen_d) {
            chosen = e;
            chosen_d = d;
          }
        }
        r.matches.push_back(face.match_history[chosen]);
      } else {
        r.matches = face.match_history;
      }
      // Cleared, so the next report of this track holds only results after this one.
      face.match_history.clear();
      cycle.records.push_back(std::move(r));
      // The task position lets reportMatches release the right task after posting.
      cycle.record_tasks.push_back(position);
    }
  }
}

// Posts each record's entries unless the 2D liveness gate rejects them; the gate applies only to
// found records with enable_liveness_2d. The verdict is cached per face as one person id that
// passed and one that failed, so the estimator runs only for a person who is neither, and a new
// verdict replaces the stored id of its kind. Every record, posted or not, gives back its task's
// pending count and is marked released.
void KorrinVideoWorker::reportMatches(MatchingCycle& cycle) {
  for (std::size_t i = 0; i < cycle.records.size(); ++i) {
    const MatchFoundRecord& record = cycle.records[i];
    TrackedFace& face = *record.tracked_face;
    bool post = true;
    if (enable_liveness_2d && record.found) {
      const std::int64_t person = static_cast<std::int64_t>(record.person_id);
      if (face.liveness_2d_failed_id == person) {
        post = false;
      } else if (face.liveness_2d_passed_id != person) {
        const std::int32_t verdict = liveness_2d_estimator->estimateLivenessImpl(&record.sample).first;
        post = verdict == 1;
        if (post)
          face.liveness_2d_passed_id = person;
        else
          face.liveness_2d_failed_id = person;
        if (debug_log_enabled) writeLiveness2dBlock(record, post);
      }
    }
    if (post) {
      for (const MatchData& e : record.matches) {
        postMatchFoundCallback(e.stream_id, e.frame_id, e.sample, e.face_template, e.search_result, e.quality);
        if (debug_log_enabled) writeMatchFoundBlock(e);
      }
    }
    NYX_ASSERT_ANON(face.pending_matching_count.load(std::memory_order_acquire) > 0, 0x7dea4594);
    face.pending_matching_count.fetch_sub(1, std::memory_order_acq_rel);
    cycle.released[cycle.record_tasks[i]] = true;
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
