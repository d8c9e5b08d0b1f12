#pragma once
// The reader of a stream's first conveyor step: takes the oldest record of
// the stream's frames queue (thinned first), waiting while the queue is
// empty, and makes the frame's new tracking state with the recent frames
// and a pending tracker-reset request.
#include <atomic>
#include <cstdint>
#include <deque>

#include <opencv2/core.hpp>

#include "videoworker/frame_record.hpp"
#include "videoworker/tracking_conveyor.hpp"
#include "videoworker/tracking_state.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

class TrackingStateReaderFromFramesQueue : public ITrackingStateReader {
 public:
  // Fails with 0xa9878020 without a state creator.
  TrackingStateReaderFromFramesQueue(KorrinVideoWorker* engine, std::int32_t stream_id,
                                     TrackingStateCreator state_creator);

  // A new state for the next frame of the stream; an empty handle once
  // `stop` is found set.
  cv::Ptr<TrackingState> read(const std::atomic<bool>& stop) override;

 private:
  KorrinVideoWorker* _engine;
  // Newest first, at most max_frame_delay_store + 1 records.
  std::deque<FrameRecord> _history;
  std::int32_t _stream_id;
  TrackingStateCreator _state_creator;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
