// The processing threads: each takes a ready task of the stream served
// longest ago, makes its template with its own recognizer, reports it, stores
// it in the track's face and queues it for matching. An overfull queue is
// trimmed to 90 % of its limit, keeping the newest tasks of every stream in
// turn.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/locks.hpp>

#include "trackers/utility.hpp"
#include "utils/error.hpp"
#include "videoworker/debug_log.hpp"
#include "videoworker/korrin_video_worker.hpp"
#include "videoworker/queue_trimming.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// Keeps 90 % of the limit (at least one task): in passes, the next newest
// task of every stream in turn. Dropped tasks give their counts back and
// mark their faces; the warning names how many were dropped.
void trimQueue(std::vector<ProcessingTask>& queue, std::int32_t limit, std::int32_t streams_count) {
  const std::size_t dropped = trimTasks(queue, limit, streams_count, [](const ProcessingTask& task) {
    if (const std::shared_ptr<TrackedFace>& face = task.tracked_face) {
      face->in_template_processing.fetch_sub(1);
      face->processing_skipped.store(true, std::memory_order_release);
    }
  });
  warnSkippedTasks(dropped, "samples in processing queue");
}

void giveBackCounts(const ProcessingTask& task, bool processing_count, bool matching_count) {
  if (!task.tracked_face) return;
  if (processing_count) task.tracked_face->in_template_processing.fetch_sub(1);
  if (matching_count) task.tracked_face->pending_matching_count.fetch_sub(1);
}

}  // namespace

void KorrinVideoWorker::processingThreadFunc(std::int32_t thread_index) {
  while (!_processing_block.stop_flag.load(std::memory_order_acquire)) {
    // Shutdown joins a sleeping thread within one sleep.
    if (!processingCycle(thread_index)) std::this_thread::sleep_for(std::chrono::microseconds(30000));
  }
}

bool KorrinVideoWorker::processingCycle(std::int32_t thread_index) {
  ProcessingTask task_face;
  {
    std::lock_guard<std::mutex> lock(_processing_block.queue_mutex);
    purgeStaleProcessingTasks();
    std::vector<ProcessingTask>& queue = _processing_block.processing_task;
    const std::int32_t limit = _processing_block.processing_queue_size_limit;
    if (limit > 0 && queue.size() > static_cast<std::size_t>(limit)) trimQueue(queue, limit, _streams_count);

    // Every stream's first ready task; the stream served longest ago wins,
    // the lowest index among equal times.
    const std::int32_t wanted = _matching_block.consecutive_match_count_for_match_found_callback;
    std::int32_t chosen_stream = -1;
    std::size_t chosen = 0;
    for (std::int32_t s = 0; s < _streams_count; ++s) {
      for (std::size_t j = 0; j < queue.size(); ++j) {
        const ProcessingTask& task = queue[j];
        if (task.stream_id != s || !task.priority) continue;
        if (task.tracked_face && task.tracked_face->pending_matching_count.load(std::memory_order_acquire) >= wanted)
          continue;
        if (chosen_stream < 0 || _processing_block.last_served[s] < _processing_block.last_served[chosen_stream]) {
          chosen_stream = s;
          chosen = j;
        }
        break;
      }
    }
    if (chosen_stream < 0) return false;
    _processing_block.last_served[chosen_stream] = facetrackerscommon::monotonicNanoseconds();
    task_face = std::move(queue[chosen]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(chosen));
  }

  // The counts this cycle holds until the template is stored in the face and
  // queued for matching; a failure gives back what it still holds.
  bool holds_processing_count = true;
  bool holds_matching_count = false;
  try {
    const std::int32_t stream_id = task_face.stream_id;
    std::unique_lock<std::mutex> entry(stream_entry_mutexes[stream_id]);
    boost::shared_lock<boost::shared_mutex> reset_lock(stream_reset_locks[stream_id]);
    entry.unlock();

    // A task of a frame before the stream's reset: its face is gone with the
    // reset, nothing is reported.
    if (task_face.frame_id < min_frame_ids[stream_id].load()) {
      holds_processing_count = false;
      return true;
    }

    const std::shared_ptr<Template> face_template(
        _processing_block.recognizers4processing[thread_index]->processingImpl(task_face.sample));

    postTemplateCreatedCallback(stream_id, task_face.frame_id, task_face.sample, face_template, task_face.quality);

    {
      std::lock_guard<std::mutex> faces_lock(_tracking_block.tracked_faces_mutex[stream_id]);
      if (!task_face.tracked_face) holds_processing_count = false;
      NYX_ASSERT(task_face.tracked_face, 0xaf6be583);
      TrackedFace& face = *task_face.tracked_face;
      const std::int32_t in_template_processing = face.in_template_processing.load();
      if (in_template_processing <= 0) holds_processing_count = false;
      NYX_ASSERT_T(in_template_processing > 0, "face.in_template_processing > 0", 0x447c5615);
      NYX_ASSERT(face.best_quality_init, 0xad03eb5d);

      if (_matching_threads_count > 0) {
        face.pending_matching_count.fetch_add(1);
        holds_matching_count = true;
      }
      if (face.best_sample_frame_id == task_face.frame_id && face.best_sample_quality == task_face.quality)
        face.best_quality_face_template = face_template;
      if (!face.best_template || face.best_template_quality < task_face.quality) {
        face.best_template = face_template;
        face.best_template_quality = task_face.quality;
      }
      face.in_template_processing.fetch_sub(1);
      holds_processing_count = false;
    }

    if (_matching_threads_count > 0) {
      MatchingTask matching_task;
      matching_task.stream_id = stream_id;
      matching_task.frame_id = task_face.frame_id;
      matching_task.quality = task_face.quality;
      matching_task.sample = task_face.sample;
      matching_task.face_template = face_template;
      matching_task.tracked_face = task_face.tracked_face;
      std::lock_guard<std::mutex> matching_lock(_matching_block.matching_queue_mutex);
      _matching_block.matching_queue.push_back(std::move(matching_task));
      holds_matching_count = false;
    }

    if (debug_log_enabled) {
      DebugBlock("\n VideoWorker template created  --[[\n  - - - time: ")
          .line(" stream_id  : ", stream_id)
          .line(" frame_id   : ", task_face.frame_id)
          .line(" quality    : ", static_cast<double>(task_face.quality))
          .write();
    }
  } catch (const nyx::utils::rassert::Error& e) {
    giveBackCounts(task_face, holds_processing_count, holds_matching_count);
    storeThreadError(e, 0x796c4c1d, "Error in KorrinVideoWorker::processingThreadFunc: ");
  } catch (const std::exception& e) {
    giveBackCounts(task_face, holds_processing_count, holds_matching_count);
    storeThreadStdException(e, 0x8e9316c9, "std::exception in KorrinVideoWorker::processingThreadFunc: ");
  } catch (...) {
    giveBackCounts(task_face, holds_processing_count, holds_matching_count);
    storeThreadUnknownException(0xac4b87ba, "Error ... in KorrinVideoWorker::processingThreadFunc");
  }
  return true;
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
