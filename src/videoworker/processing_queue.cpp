// The processing queue: one frame's tasks merged per track (its group, best
// first), the track's best-sample mark kept on one task, readiness recomputed
// for the whole group, the waiting tasks of ended tracks dropped. Tasks of
// frames before their stream's last reset leave the queue whenever it is
// examined.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

void giveBackProcessingCount(const ProcessingTask& task) {
  if (task.tracked_face) task.tracked_face->in_template_processing.fetch_sub(1);
}

}  // namespace

void KorrinVideoWorker::purgeStaleProcessingTasks() {
  std::vector<ProcessingTask>& queue = _processing_block.processing_task;
  std::size_t out = 0;
  for (std::size_t j = 0; j < queue.size(); ++j) {
    ProcessingTask& task = queue[j];
    const bool stale = task.stream_id >= 0 && task.stream_id < min_frame_ids.size() &&
                       task.frame_id < min_frame_ids[task.stream_id].load();
    if (stale) {
      giveBackProcessingCount(task);
      continue;
    }
    if (out != j) queue[out] = std::move(task);
    ++out;
  }
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(out), queue.end());
}

void KorrinVideoWorker::updateProcessingQueue(std::int32_t stream_id, const std::vector<ProcessingTask>& tasks,
                                              const std::vector<std::int32_t>& delete_list) {
  if (tasks.empty() && delete_list.empty()) return;
  std::lock_guard<std::mutex> lock(_processing_block.queue_mutex);
  purgeStaleProcessingTasks();
  std::vector<ProcessingTask>& processing_task = _processing_block.processing_task;
  const std::int64_t group_limit = _matching_block.consecutive_match_count_for_match_found_callback;

  // Tasks from `settled` on are neither in the queue nor given back yet: a
  // failed check gives their counts back so that their faces can end.
  std::size_t settled = 0;
  try {
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      const ProcessingTask& ntask = tasks[t];
      NYX_ASSERT(ntask.tracked_face, 0x91e1671e);
      NYX_ASSERT(ntask.stream_id == stream_id, 0xb04d00bb);

      std::vector<std::size_t> found_j;
      for (std::size_t j = 0; j < processing_task.size(); ++j) {
        if (processing_task[j].stream_id != ntask.stream_id || processing_task[j].sample.id() != ntask.sample.id())
          continue;
        NYX_ASSERT(processing_task[j].tracked_face == ntask.tracked_face, 0x36ab49e5);
        found_j.push_back(j);
      }

      for (std::size_t k = 0; k + 1 < found_j.size(); ++k) {
        NYX_ASSERT(processing_task[found_j[k]].quality >= processing_task[found_j[k + 1]].quality, 0x57bd8621);
        NYX_ASSERT(!processing_task[found_j[k + 1]].this_is_best_quality, 0xbedf3048);
      }

      if (ntask.this_is_best_quality) {
        for (std::size_t j : found_j) processing_task[j].this_is_best_quality = false;
      }

      if (found_j.empty() ||
          (ntask.need_more_match_results && static_cast<std::int64_t>(found_j.size()) < group_limit)) {
        processing_task.push_back(ntask);
        found_j.push_back(processing_task.size() - 1);
        settled = t + 1;
      } else {
        settled = t + 1;
        giveBackProcessingCount(ntask);
        if (ntask.quality > processing_task[found_j.back()].quality) processing_task[found_j.back()] = ntask;
      }

      // Move the merged task up to its place by quality; among equal
      // qualities the earlier task stays first.
      for (std::size_t i = found_j.size() - 1; i-- > 0;) {
        if (!(processing_task[found_j[i]].quality < ntask.quality)) break;
        std::swap(processing_task[found_j[i]], processing_task[found_j[i + 1]]);
      }

      for (std::size_t k = 0; k + 1 < found_j.size(); ++k) {
        NYX_ASSERT(processing_task[found_j[k]].quality >= processing_task[found_j[k + 1]].quality, 0x96d440ad);
        NYX_ASSERT(!processing_task[found_j[k + 1]].this_is_best_quality, 0x50d941c0);
      }

      for (std::size_t j : found_j) {
        ProcessingTask& task = processing_task[j];
        task.priority = task.this_is_best_quality || ntask.enough_for_consecutive_match;
      }
    }
  } catch (...) {
    for (std::size_t t = settled; t < tasks.size(); ++t) giveBackProcessingCount(tasks[t]);
    throw;
  }

  if (!delete_list.empty()) {
    std::size_t out = 0;
    for (std::size_t j = 0; j < processing_task.size(); ++j) {
      ProcessingTask& task = processing_task[j];
      const bool ended = task.stream_id == stream_id && !task.priority &&
                         std::find(delete_list.begin(), delete_list.end(), task.sample.id()) != delete_list.end();
      if (ended) {
        giveBackProcessingCount(task);
        continue;
      }
      if (out != j) processing_task[out] = std::move(task);
      ++out;
    }
    processing_task.erase(processing_task.begin() + static_cast<std::ptrdiff_t>(out), processing_task.end());
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
