// The matching thread: each cycle drains the matching queue, searches every
// template in the database index and hands the results to the match
// decisions.
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"
#include "videoworker/queue_trimming.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// All bits set marks the person and element of the not-found entry.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// The entry that heads a not-found result; its other fields keep their defaults.
SearchResult notFoundEntry() {
  SearchResult r;
  r.person_id = kNone;
  r.element_id = kNone;
  return r;
}

// Drops tasks beyond the limit (newest of every stream kept in turn), gives
// back the dropped tasks' pending counts and warns on the error stream.
void trimMatchingTasks(std::vector<MatchingTask>& tasks, std::int32_t limit, std::int32_t streams_count) {
  // Dropped tasks never reach the decisions or the cycle's release, so their pending counts go
  // back here.
  const std::size_t dropped = trimTasks(tasks, limit, streams_count, [](const MatchingTask& task) {
    if (task.tracked_face) decrementIfPositive(task.tracked_face->pending_matching_count);
  });
  warnSkippedTasks(dropped, "templates in matching queue");
}

}  // namespace

void KorrinVideoWorker::matchingThreadFunc() {
  while (!_matching_block.stop_flag.load(std::memory_order_acquire)) {
    bool idle = false;
    try {
      // matchingCycle returns false on an empty queue, and only then does the thread sleep 10 ms.
      // An error is stored and the loop goes on with the next cycle.
      idle = !matchingCycle();
    } catch (const nyx::utils::rassert::Error& e) {
      storeThreadError(e, 0x79a64284, "Error in KorrinVideoWorker::matchingThreadFunc: ");
    } catch (const std::exception& e) {
      storeThreadStdException(e, 0xbb7e2ddd, "std::exception in KorrinVideoWorker::matchingThreadFunc: ");
    } catch (...) {
      storeThreadUnknownException(0x179d8215, "Error ... in KorrinVideoWorker::matchingThreadFunc");
    }
    // Stopping joins the thread within one sleep period.
    if (idle) std::this_thread::sleep_for(std::chrono::microseconds(10000));
  }
}

bool KorrinVideoWorker::matchingCycle() {
  MatchingBlock& m = _matching_block;
  // The database lock is taken under gate_mutex and held until the cycle returns, across search,
  // decisions and posts.
  std::unique_lock<std::mutex> database_lock;
  {
    std::lock_guard<std::mutex> gate(gate_mutex);
    database_lock = std::unique_lock<std::mutex>(database_mutex);
  }

  MatchingCycle cycle;
  {
    std::lock_guard<std::mutex> queue(m.matching_queue_mutex);
    for (MatchingTask& task : m.matching_queue) {
      // A task of a frame before its stream's last reset is dropped as it is.
      if (task.stream_id >= 0 && task.stream_id < min_frame_ids.size() && task.frame_id < min_frame_ids[task.stream_id])
        continue;
      cycle.tasks.push_back(std::move(task));
    }
    m.matching_queue.clear();
  }
  if (cycle.tasks.empty()) return false;

  if (m.matching_queue_size_limit > 0 && cycle.tasks.size() > static_cast<std::size_t>(m.matching_queue_size_limit))
    trimMatchingTasks(cycle.tasks, m.matching_queue_size_limit, _streams_count);

  // Sized after trimming, so the flags line up with the kept tasks.
  cycle.released.assign(cycle.tasks.size(), false);
  cycle.streams.resize(static_cast<std::size_t>(_streams_count > 0 ? _streams_count : 0));
  try {
    NYX_ASSERT_T(m.database.empty() == !m.database_index, "database.empty() == !database_index", 0xc1a7b6ec);
    const std::int32_t k = m.search_k.load(std::memory_order_acquire);
    // At least one row, so positions[0] exists even for k <= 0; e.g. k = 0 gives one row.
    const std::size_t rows = static_cast<std::size_t>(k > 0 ? k : 1);
    std::vector<std::int64_t> positions(rows);
    std::vector<float> distances(rows), far_rates(rows), frr_rates(rows), scores(rows);

    for (std::size_t i = 0; i < cycle.tasks.size(); ++i) {
      const MatchingTask& task = cycle.tasks[i];
      MatchData md;
      md.stream_id = task.stream_id;
      md.frame_id = task.frame_id;
      md.sample = task.sample;
      md.quality = task.quality;
      md.face_template = task.face_template;
      bool found = false;
      if (!m.database_index) {
        md.search_result.push_back(notFoundEntry());
      } else {
        const Template* query = task.face_template.get();
        SearchResultPtrs out;
        out.indices = positions.data();
        out.distances = distances.data();
        out.far_rates = far_rates.data();
        out.frr_rates = frr_rates.data();
        out.scores = scores.data();
        // One query against the index, with up to k results written into the row buffers.
        m.recognizer4matching->searchImpl(m.acceleration != 0, 1, &query, *m.database_index, k, out);
        // found is decided by the first result alone, against that element's own threshold; e.g.
        // distance 0.4 with threshold 0.5 is found, and 0.5 is not.
        const std::int64_t found_j = positions[0];
        NYX_ASSERT(found_j >= 0, 0xaa4f0040);
        // Positions index the database, which the index mirrors; at() keeps
        // a position beyond it from reading past the elements.
        found = distances[0] < m.database.at(static_cast<std::size_t>(found_j)).distance_threshold;
        // Putting the marker first keeps search_result non-empty and tells squeezeDistance to read
        // the next entry for a not-found result.
        if (!found) md.search_result.push_back(notFoundEntry());
        // A negative position ends the results early when fewer than k came back.
        for (std::size_t r = 0; r < rows && positions[r] >= 0; ++r) {
          const DatabaseElement& element = m.database.at(static_cast<std::size_t>(positions[r]));
          // Without report_all_search_results only elements within their own threshold are listed;
          // a not-found result can still list elements whose thresholds are larger.
          if (!m.report_all_search_results && !(distances[r] < element.distance_threshold)) continue;
          SearchResult entry;
          entry.person_id = element.person_id;
          entry.element_id = element.element_id;
          entry.distance = distances[r];
          entry.far = far_rates[r];
          entry.frr = frr_rates[r];
          entry.score = scores[r];
          md.search_result.push_back(entry);
        }
      }
      // at() rejects a stream id outside the cycle's stream lists.
      StreamMatchLists& lists = cycle.streams.at(static_cast<std::size_t>(task.stream_id));
      lists.positions.push_back(i);
      lists.found.push_back(found);
      lists.matches.push_back(std::move(md));
    }

    // decideMatches must run first, since reportMatches only sees the records it made.
    decideMatches(cycle);
    reportMatches(cycle);
  } catch (...) {
    // A failure anywhere after draining gives back the pending count of every task not yet
    // released, then passes the error on to matchingThreadFunc.
    cycle.releaseRemaining();
    throw;
  }
  return true;
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
