/*
 * Pairs video frames of a stream with depth or infrared records by timestamp and delivers the
 * results to the stream's frames queue, and thins that queue for its reader. With neither depth
 * nor infrared enabled, pushFrame hands each record straight to the queue. Otherwise, under the
 * stream's synch mutex, video records wait in `images` and depth or infrared records wait in
 * `subs`, each list bounded and strictly increasing in timestamp. The pairing loop uses
 * nearestFrameIndex to match the oldest records of the two lists, and the output batch is appended
 * under the frames mutex, which wakes the queue's waiters.
 */
#include "videoworker/frames_queue.hpp"

#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// The absolute difference, taken without unsigned wrap-around: distance(3, 10) and distance(10, 3)
// are both 7.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// `m` is a matrix with no data or no elements.
bool isEmpty(const cv::Mat& m) { return m.data == nullptr || m.total() == 0; }

// Moves the batch in order under the stream's frames mutex and notifies every waiter, even when
// the batch is empty.
void appendAndWake(KorrinVideoWorker::TrackingBlock& tb, std::int32_t s, std::vector<FrameRecord>& records) {
  std::lock_guard<std::mutex> lock(tb.frames_mutexes[s]);
  std::deque<FrameRecord>& frames = tb.frames_deque[s];
  for (FrameRecord& r : records) frames.push_back(std::move(r));
  tb.frames_conditions[s].notify_all();
}

}  // namespace

// Compares each record with its successor. For timestamps 10, 20, 30 and a target of 18: at i = 0,
// 2 > 8 is false; at i = 1, 12 > 2 is true, so the result is 1. For a target of 35 no successor is
// farther away, so the result is -1.
std::int32_t nearestFrameIndex(std::uint64_t timestamp, const std::deque<FrameRecord>& queue) {
  for (std::size_t i = 0; i + 1 < queue.size(); ++i) {
    if (distance(queue[i + 1].timestamp_microsec, timestamp) > distance(queue[i].timestamp_microsec, timestamp))
      return static_cast<std::int32_t>(i);
  }
  // Also the result for a queue with fewer than two records.
  return -1;
}

void trimFramesQueue(std::deque<FrameRecord>& frames_deque, std::int32_t max_frames_queue_size,
                     bool need_stable_results) {
  if (need_stable_results) return;
  // Limits 0, 1 and 2 all keep only the newest record, and an empty queue stays empty.
  if (max_frames_queue_size < 3) {
    while (frames_deque.size() > 1) frames_deque.pop_front();
    return;
  }
  if (frames_deque.size() <= static_cast<std::size_t>(max_frames_queue_size)) return;
  for (std::size_t i = 0; i + 1 < frames_deque.size(); ++i) {
    NYX_ASSERT_T(frames_deque[i].frame_tick < frames_deque[i + 1].frame_tick,
                 "frames_deque[i].frame_tick < frames_deque[i+1].frame_tick", 0x70984ad7);
  }
  // Set once the first pass finds no interior record without depth or infrared data, and kept for
  // the remaining removals.
  bool remove_frames_with_depth_flag = false;
  const std::size_t to_remove = frames_deque.size() - static_cast<std::size_t>(max_frames_queue_size);
  for (std::size_t k = 0; k < to_remove; ++k) {
    for (;;) {
      std::size_t best = 0;
      std::uint64_t best_gap = 0;
      // Only interior records are candidates, so the oldest and the newest always stay. Removing i
      // leaves i-1 and i+1 adjacent, and the smallest such gap loses the least coverage. For
      // timestamps 0, 10, 12, 30, index 1 has a gap of 12 and index 2 a gap of 20, so index 1
      // goes.
      for (std::size_t i = 1; i + 1 < frames_deque.size(); ++i) {
        const FrameRecord& r = frames_deque[i];
        if (!remove_frames_with_depth_flag && !(isEmpty(r.depth_frame) && isEmpty(r.ir_frame))) continue;
        const std::uint64_t gap =
            distance(frames_deque[i + 1].timestamp_microsec, frames_deque[i - 1].timestamp_microsec);
        // Index 0 is never a candidate, so best == 0 means none found yet. The strict < keeps the
        // front-most record on equal gaps.
        if (best == 0 || gap < best_gap) {
          best = i;
          best_gap = gap;
        }
      }
      if (best != 0) {
        frames_deque.erase(frames_deque.begin() + static_cast<std::ptrdiff_t>(best));
        break;
      }
      NYX_ASSERT_T(!remove_frames_with_depth_flag, "!remove_frames_with_depth_flag", 0xba853e48);
      remove_frames_with_depth_flag = true;
    }
  }
  NYX_ASSERT_T(int(frames_deque.size()) == max_frames_queue_size,
               "int( frames_deque.size() ) == max_frames_queue_size", 0x5cc81e3c);
}

// The assertion accepts a record that holds exactly one of an image and a depth map, or exactly
// one of an image and an infrared frame. A record with neither data nor image fails it.
void KorrinVideoWorker::pushFrame(std::int32_t s, const FrameRecord& frame) {
  const bool depth_empty = isEmpty(frame.depth_frame);
  const bool ir_empty = isEmpty(frame.ir_frame);
  const bool has_image = static_cast<bool>(frame.image);
  NYX_ASSERT_T(((depth_empty || !has_image) && (!depth_empty || has_image)) ||
                   ((ir_empty || !has_image) && (!ir_empty || has_image)),
               "((frame.depth_frame.empty() || !frame.image) && (!frame.depth_frame.empty() || frame.image)) || "
               "((frame.ir_frame.empty() || !frame.image) && (!frame.ir_frame.empty() || frame.image))",
               0xd45bcb9e);
  TrackingBlock& tb = _tracking_block;
  if (!tb.depth_data_flag && !tb.ir_data_flag) {
    std::vector<FrameRecord> one{frame};
    appendAndWake(tb, s, one);
    return;
  }

  // Serialises the pairing of this stream. Like resetStream and resetTrackerOnStream, it is taken
  // before the frames mutex that appendAndWake locks.
  std::lock_guard<std::mutex> synch(tb.synch_mutexes[s]);
  std::deque<FrameRecord>& images = tb.images[s];
  std::deque<FrameRecord>& subs = tb.subs[s];
  // When both depth and infrared are enabled, the depth limit bounds both lists.
  const std::int64_t limit =
      tb.depth_data_flag ? tb.max_frames_number_to_synch_depth : tb.max_frames_number_to_synch_ir;
  std::vector<FrameRecord> output;

  if (!depth_empty || !ir_empty) {
    // Each list must stay strictly increasing in timestamp, since nearestFrameIndex relies on that
    // order.
    NYX_ASSERT_T(subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec,
                 "subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec", 0xbc449f09);
    subs.push_back(frame);
    // The oldest depth or infrared record is dropped without a pair.
    if (static_cast<std::int64_t>(subs.size()) > limit) subs.pop_front();
  } else {
    NYX_ASSERT_T(images.empty() || frame.timestamp_microsec > images.back().timestamp_microsec,
                 "images.empty() || frame.timestamp_microsec > images.back().timestamp_microsec", 0xe13d6fa8);
    images.push_back(frame);
    // The oldest video frame goes on without attached data.
    if (static_cast<std::int64_t>(images.size()) > limit) {
      output.push_back(std::move(images.front()));
      images.pop_front();
    }
  }

  // The threshold is configured signed and compared unsigned: a negative one
  // attaches every pair.
  const std::uint64_t threshold = static_cast<std::uint64_t>(tb.timestamp_distance_threshold_in_microsecs);
  while (!images.empty() && !subs.empty()) {
    // c3 is the depth or infrared record nearest to the oldest video frame, and c4 is the video
    // frame nearest to the oldest depth or infrared record. A value of -1 is undecided.
    const std::int32_t c3 = nearestFrameIndex(images.front().timestamp_microsec, subs);
    const std::int32_t c4 = nearestFrameIndex(subs.front().timestamp_microsec, images);
    // Neither side can decide yet, so pairing waits for more records.
    if (c3 == -1 && c4 == -1) break;
    const std::uint64_t f = c3 >= 0 ? distance(images.front().timestamp_microsec, subs[c3].timestamp_microsec)
                                    : UINT64_MAX;
    const std::uint64_t h =
        c4 >= 0 ? distance(subs.front().timestamp_microsec, images[c4].timestamp_microsec) : UINT64_MAX;
    std::uint64_t d;
    // For images 100, 200, 300 and subs 190: c3 is -1 because subs has one record, and c4 is 1
    // with h = 10. Frame 100 goes out unattached, and 200 is paired with 190 at d = 10. If c3 is
    // -1 and c4 is not, h is always below f, so this branch is taken.
    if (c4 >= 0 && h < f) {
      // The oldest depth or infrared record is nearest to a later video
      // frame: the video frames before that one go on unattached.
      for (std::int32_t i = 0; i < c4; ++i) {
        output.push_back(std::move(images.front()));
        images.pop_front();
      }
      d = h;
    } else {
      // On a tie the depth or infrared records are the ones dropped.
      for (std::int32_t i = 0; i < c3; ++i) subs.pop_front();
      d = f;
    }
    FrameRecord paired = images.front();
    const FrameRecord& sub = subs.front();
    // At or above the threshold the video frame still goes out, now unattached, and the depth or
    // infrared record is consumed anyway. sync_distance stays 0 in that case.
    if (d < threshold) {
      if (tb.depth_data_flag) {
        paired.depth_frame = sub.depth_frame;
        paired.depth_map_2_image_offset_x = sub.depth_map_2_image_offset_x;
        paired.depth_map_2_image_offset_y = sub.depth_map_2_image_offset_y;
        paired.depth_map_2_image_scale_x = sub.depth_map_2_image_scale_x;
        paired.depth_map_2_image_scale_y = sub.depth_map_2_image_scale_y;
        paired.horizontal_fov = sub.horizontal_fov;
        paired.vertical_fov = sub.vertical_fov;
        paired.depth_unit_in_millimeters = sub.depth_unit_in_millimeters;
      }
      if (tb.ir_data_flag) {
        paired.ir_frame = sub.ir_frame;
        for (int i = 0; i < 6; ++i) paired.ir_frame_parameters[i] = sub.ir_frame_parameters[i];
      }
      paired.sync_distance = d;
    }
    output.push_back(std::move(paired));
    images.pop_front();
    subs.pop_front();
  }

  // Runs while the synch mutex is still held, so batches reach the queue in pairing order.
  appendAndWake(tb, s, output);
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
