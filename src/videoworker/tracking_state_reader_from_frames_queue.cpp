/*
 * Feeds a stream's conveyor with new tracking states. Each read takes the oldest record from the
 * stream's frames queue under that stream's mutex, trimming the queue first and waiting on the
 * stream's condition while the queue is empty. The record then goes to the front of a per-reader
 * history, which becomes the new state's last_frames, so element 0 is the state's own frame.
 */
#include "videoworker/tracking_state_reader_from_frames_queue.hpp"

#include <mutex>
#include <utility>

#include "utils/error.hpp"
#include "videoworker/frames_queue.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

TrackingStateReaderFromFramesQueue::TrackingStateReaderFromFramesQueue(KorrinVideoWorker* engine,
                                                                       std::int32_t stream_id,
                                                                       TrackingStateCreator state_creator)
    : _engine(engine), _stream_id(stream_id), _state_creator(std::move(state_creator)) {
  NYX_ASSERT_T(_state_creator, "state_creator", 0xa9878020);
}

cv::Ptr<TrackingState> TrackingStateReaderFromFramesQueue::read(const std::atomic<bool>& stop) {
  KorrinVideoWorker::TrackingBlock& tb = _engine->_tracking_block;
  const std::int32_t s = _stream_id;
  FrameRecord record;
  {
    std::unique_lock<std::mutex> lock(tb.frames_mutexes[s]);
    std::deque<FrameRecord>& frames = tb.frames_deque[s];
    for (;;) {
      // stop is checked only when the loop runs, so a waiting reader sees it only after the
      // condition wakes it.
      if (stop.load()) return cv::Ptr<TrackingState>();
      trimFramesQueue(frames, tb.max_frames_queue_size, _engine->needStableResults());
      if (!frames.empty()) break;
      tb.frames_conditions[s].wait(lock);
    }
    record = std::move(frames.front());
    frames.pop_front();
  }

  // The history is capped at max_frame_delay_store + 1 records. For example, a store of 2 keeps 3
  // records, with delays 0 to 2.
  _history.push_front(record);
  if (static_cast<std::int64_t>(_history.size()) > static_cast<std::int64_t>(tb.max_frame_delay_store) + 1)
    _history.pop_back();

  cv::Ptr<TrackingState> state = _state_creator(s, record.frame_id);
  // A request made meanwhile is kept for the next state.
  std::uint8_t requested = 1;
  // The request is cleared, and the reset set on the state, only when it holds exactly 1; any
  // other value is left as it is.
  if (tb.tracker_reset_requests[s].compare_exchange_strong(requested, std::uint8_t{0})) state->reset_tracker = true;
  state->frame = std::move(record);
  state->last_frames = _history;
  return state;
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
