#include <algorithm>

#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// Plain form until the grouped merge is built: new tasks are appended, and the
// tasks of ended tracks that are not ready are dropped with their counts
// given back.
void KorrinVideoWorker::updateProcessingQueue(std::int32_t stream_id, const std::vector<ProcessingTask>& tasks,
                                              const std::vector<std::int32_t>& delete_list) {
  if (tasks.empty() && delete_list.empty()) return;
  std::lock_guard<std::mutex> lock(_processing_block.queue_mutex);
  std::vector<ProcessingTask>& queue = _processing_block.processing_task;
  queue.insert(queue.end(), tasks.begin(), tasks.end());
  if (delete_list.empty()) return;
  std::vector<ProcessingTask> kept;
  kept.reserve(queue.size());
  for (ProcessingTask& task : queue) {
    const bool ended = task.stream_id == stream_id && !task.priority &&
                       std::find(delete_list.begin(), delete_list.end(), task.sample.id()) != delete_list.end();
    if (ended) {
      if (task.tracked_face) task.tracked_face->in_template_processing.fetch_sub(1);
    } else {
      kept.push_back(std::move(task));
    }
  }
  queue.swap(kept);
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
