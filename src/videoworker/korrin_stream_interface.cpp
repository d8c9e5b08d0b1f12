/*
 * Implements the engine's public per-stream entry points. addVideoFrame, addDepthFrame and
 * addIRFrame check their arguments, build a FrameRecord and pass it to pushFrame under the
 * stream's input mutex; video frames also receive the stream's next frame id there. setDatabase
 * swaps the matching database while the matching thread is stopped. resetStream and
 * resetTrackerOnStream clear a stream's queues under its locks, and the remaining methods read
 * counts or switch per-stream options.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/thread/locks.hpp>

#include "recognition/template.hpp"
#include "trackers/utility.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "videoworker/debug_log.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// The all-ones value that marks a video frame passed without a timestamp.
constexpr std::uint64_t kNoTimestamp = static_cast<std::uint64_t>(-1);

// Expands only where `stream_id` and `_streams_count` are in scope, and names the calling method
// in the failure message.
#define VW_STREAM_CHECK(name, code)                                                                     \
  NYX_ASSERT_TD(stream_id >= 0 && stream_id < _streams_count, "stream_id >= 0 && stream_id < _streams_count", \
                code, "VideoWorker::" name " got wrong stream_id ")

}  // namespace

std::string KorrinVideoWorker::getMethodName() {
  // An empty name is accepted only for an engine built with no processing threads, which has no
  // free recognizer.
  NYX_ASSERT_T(_free_recognizer || _processing_threads_count == 0,
               "_free_recognizer || _processing_threads_count == 0", 0x866e609f);
  return _free_recognizer ? _free_recognizer->methodName() : std::string();
}

std::int32_t KorrinVideoWorker::getStreamsCount() { return _streams_count; }

std::int32_t KorrinVideoWorker::getTrackingConveyorSize(std::int32_t stream_id) {
  VW_STREAM_CHECK("getTrackingConveyorSize", 0xe53607c2);
  NYX_ASSERT_T(stream_id < stream_conveyors.size(), "i >= 0 && i < n", 0x41874803);
  // The same size for every valid stream: 4 or 3, set by the tracker kind when the trackers are
  // built.
  return conveyor_size;
}

void KorrinVideoWorker::setDatabase(std::int32_t acceleration, std::int32_t elements_count,
                                    const std::uint64_t* element_ids, const std::uint64_t* person_ids,
                                    const TemplateImpl* const* templates, const float* distance_thresholds) {
  if (debug_log_enabled) {
    DebugBlock("\n VideoWorker::setDatabase --[[\n  - - - time: ")
        .line(" acceleration    : ", acceleration)
        .line(" elements_count  : ", elements_count)
        .write();
  }
  // Checked before any argument, so an engine without matching threads refuses every call, even
  // one with zero elements.
  NYX_ASSERT_TD(_matching_threads_count > 0, "_matching_threads_count > 0", 0xa3518e25,
                "VideoWorker::setDatabase called with no matching threads ");
  // The application's arrays are checked before anything changes.
  NYX_ASSERT_TD(elements_count >= 0, "elements_count >= 0", 0x3b7f0e52,
                "VideoWorker::setDatabase got negative elements_count ");
  // The arrays may be null only when elements_count is 0, which installs an empty database with no
  // index.
  NYX_ASSERT_TD(elements_count == 0 || (element_ids && person_ids && templates && distance_thresholds),
                "elements_count == 0 || (element_ids && person_ids && templates && distance_thresholds)", 0x6c2d91a4,
                "VideoWorker::setDatabase got no array for a positive elements_count ");

  // Serialises concurrent setDatabase calls, and orders each call against the destructor setting
  // `releasing`.
  std::lock_guard<std::mutex> serial(set_database_mutex);
  // A callback running while the worker is released: the matching thread is
  // stopped for good.
  NYX_ASSERT_TD(!releasing.load(), "!releasing", 0x5e7d2c91,
                "VideoWorker::setDatabase called while the video worker is being released ");

  // The new database and its index are made first: a failure keeps the old
  // ones and leaves matching running.
  const std::size_t n = static_cast<std::size_t>(elements_count);
  std::vector<DatabaseElement> database(n);
  std::vector<const Template*> database_templates(n);
  for (std::size_t i = 0; i < n; ++i) {
    database[i].element_id = element_ids[i];
    database[i].person_id = person_ids[i];
    database[i].distance_threshold = distance_thresholds[i];
    // The dynamic_cast gives null for a null entry or for a template of another kind. Either one
    // fails the assertion before anything has changed.
    database_templates[i] = dynamic_cast<const Template*>(templates[i]);
    NYX_ASSERT_TD(database_templates[i], "templates[i]", 0x1f8a6c37,
                  "VideoWorker::setDatabase got an empty template at index " << i << " ");
  }
  std::shared_ptr<TemplatesIndex> database_index;
  if (n > 0) {
    NYX_ASSERT(_free_recognizer, 0x4d0b7e16);
    // The index is built over all n templates, using as many threads as matching has.
    database_index.reset(_free_recognizer->createIndexImpl(_matching_threads_count, n, database_templates.data()));
  }

  // The swap happens with the matching thread stopped. database_mutex is also among the locks that
  // resetStream takes.
  stopMatchingThread();
  {
    std::lock_guard<std::mutex> lock(database_mutex);
    // After the swaps the old index and elements sit in the locals, which are destroyed when the
    // function returns.
    _matching_block.database_index.swap(database_index);
    _matching_block.database.swap(database);
    _matching_block.acceleration = acceleration;
  }
  startMatchingThread();
  // The old index and elements go here, with matching running again.
}

void KorrinVideoWorker::setParameter(const std::string& name, double value) {
  // search_k is the only name accepted at run time. Every other name throws, with the old value
  // kept.
  if (name != "search_k")
    throw NYX_ERROR("VideoWorker::setParameter runtime changing parameter '" << name << "' is not supported",
                    0x2f41d553);
  // NaN and values beyond the int32 range fail like values below one.
  const double rounded = value + 0.5;
  // value + 0.5 is truncated toward zero: 2.6 gives 3, 0.4 gives 0 and fails, and -0.7 gives 0 and
  // fails.
  const bool representable = rounded == rounded && rounded > -2147483649.0 && rounded < 2147483648.0;
  const std::int32_t int_value = representable ? static_cast<std::int32_t>(rounded) : 0;
  NYX_ASSERT_D(int_value >= 1, 0xd86acfef, "VideoWorker::setParameter must be not less than one ");
  // An atomic store, so matching picks up the new value without a restart.
  _matching_block.search_k.store(int_value);
}

std::int32_t KorrinVideoWorker::addVideoFrame(const imaget::ImagePtr& image, std::int32_t stream_id,
                                              std::uint64_t timestamp_microsec) {
  VW_STREAM_CHECK("addVideoFrame", 0xf909fefb);
  NYX_ASSERT_D(image, 0x7ac3f700, "VideoWorker::addVideoFrame error: image not passed ");
  NYX_ASSERT_D(image->colored, 0x88664a34, "VideoWorker::addVideoFrame error: image must be color ");
  // With depth or infrared pairing enabled a real timestamp is required, because pairing orders
  // and matches records by timestamp.
  NYX_ASSERT_D(!_tracking_block.depth_data_flag || timestamp_microsec != uint64_t(-1), 0x752187cb,
               "Valid video frame timestamp is required for Depth Liveness estimation. Make sure that you are "
               "passing valid timestamps to the `addVideoFrame` method.");
  NYX_ASSERT_D(!_tracking_block.ir_data_flag || timestamp_microsec != uint64_t(-1), 0x23d47b00,
               "Valid video frame timestamp is required for IR Liveness estimation. Make sure that you are "
               "passing valid timestamps to the `addVideoFrame` method.");

  // Holding the input mutex makes allocating the id and pushing the record one step with respect
  // to other inputs of the stream and to resetStream. As a result, frame ids reach the queue in
  // increasing order.
  std::lock_guard<std::mutex> input(stream_input_mutexes[stream_id]);
  const std::int32_t frame_id = _tracking_block.next_frame_ids[stream_id];
  // Ids count from 0 per stream, and resetStream does not restart them. It records the next id as
  // the stream's new lower bound.
  _tracking_block.next_frame_ids[stream_id] = frame_id + 1;

  FrameRecord record;
  record.image = image;
  record.frame_id = frame_id;
  record.frame_tick = facetrackerscommon::monotonicNanoseconds();
  record.timestamp_microsec =
      timestamp_microsec == kNoTimestamp ? static_cast<std::uint64_t>(record.frame_tick) : timestamp_microsec;
  // pushFrame then takes the synch mutex and the frames mutex, which nests them inside the input
  // mutex.
  pushFrame(stream_id, record);

  if (debug_log_enabled) {
    DebugBlock("\n VideoWorker::addVideoFrame --[[\n  - - - time: ")
        .line(" stream_id           : ", stream_id)
        .line(" timestamp_microsec  : ", timestamp_microsec)
        .line(" frame_id            : ", frame_id)
        .write();
  }
  // The id lets the caller relate later callbacks to this frame.
  return frame_id;
}

void KorrinVideoWorker::addDepthFrame(const DepthMapRecord& depth_map, std::int32_t stream_id,
                                      std::uint64_t timestamp_microsec) {
  NYX_ASSERT_TD(_tracking_block.depth_data_flag, "_tracking_block.depth_data_flag", 0x0551bd08,
                "VideoWorker::addDepthFrame: non-zero 'depth_data_flag' parameter is required ");
  VW_STREAM_CHECK("addDepthFrame", 0x3423ad34);
  NYX_ASSERT_D(depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0, 0x14ae86fd, "Empty depth map passed ");
  NYX_ASSERT(depth_map.depth_unit_in_millimeters > 0, 0x14ae86fd);
  NYX_ASSERT(depth_map.depth_data, 0xd68552c9);
  // Computed in 64 bits, so cols * 2 cannot overflow int32 for a large column count.
  const std::int64_t row_bytes = std::int64_t{depth_map.depth_map_cols} * 2;
  // The stride must cover one row of 16-bit values and stay a whole number of them.
  NYX_ASSERT_T(depth_map.depth_data_stride_in_bytes >= row_bytes && depth_map.depth_data_stride_in_bytes % 2 == 0,
               "(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) sizeof(uint16_t)) && "
               "(depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0)",
               0xaa5898c0);
  NYX_ASSERT(timestamp_microsec != uint64_t(-1), 0x84532045);

  std::lock_guard<std::mutex> input(stream_input_mutexes[stream_id]);
  FrameRecord record;
  // The rows are copied one by one at the caller's stride into a matrix the record owns. The
  // caller's buffer is not referenced after the call.
  record.depth_frame.create(depth_map.depth_map_rows, depth_map.depth_map_cols, CV_16UC1);
  const auto* source = reinterpret_cast<const unsigned char*>(depth_map.depth_data);
  for (std::int32_t r = 0; r < depth_map.depth_map_rows; ++r) {
    std::memcpy(record.depth_frame.ptr(r),
                source + static_cast<std::size_t>(r) * static_cast<std::size_t>(depth_map.depth_data_stride_in_bytes),
                static_cast<std::size_t>(row_bytes));
  }
  record.depth_map_2_image_offset_x = depth_map.depth_map_2_image_offset_x;
  record.depth_map_2_image_offset_y = depth_map.depth_map_2_image_offset_y;
  record.depth_map_2_image_scale_x = depth_map.depth_map_2_image_scale_x;
  record.depth_map_2_image_scale_y = depth_map.depth_map_2_image_scale_y;
  record.horizontal_fov = depth_map.horizontal_fov;
  record.vertical_fov = depth_map.vertical_fov;
  record.depth_unit_in_millimeters = depth_map.depth_unit_in_millimeters;
  record.timestamp_microsec = timestamp_microsec;
  pushFrame(stream_id, record);

  if (debug_log_enabled) {
    DebugBlock("\n VideoWorker::addDepthFrame --[[\n  - - - time: ")
        .line(" stream_id           : ", stream_id)
        .line(" timestamp_microsec  : ", timestamp_microsec)
        .write();
  }
}

void KorrinVideoWorker::addIRFrame(const IRFrameRecord& ir_frame, std::int32_t stream_id,
                                   std::uint64_t timestamp_microsec) {
  NYX_ASSERT_TD(_tracking_block.ir_data_flag, "_tracking_block.ir_data_flag", 0x733738d0,
                "VideoWorker::addIRFrame: non-zero 'ir_data_flag' parameter is required ");
  VW_STREAM_CHECK("addIRFrame", 0xdc6d5e8c);
  NYX_ASSERT_D(ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0, 0xd31ed1b6, "Empty IR frame passed ");
  NYX_ASSERT(ir_frame.ir_frame_data, 0xc43c68ea);
  NYX_ASSERT_T(ir_frame.ir_data_stride_in_bytes >= std::int64_t{ir_frame.ir_frame_cols} * 2 &&
                   ir_frame.ir_data_stride_in_bytes % 2 == 0,
               "(ir_frame.ir_data_stride_in_bytes >= ir_frame.ir_frame_cols * (int) sizeof(uint16_t)) && "
               "(ir_frame.ir_data_stride_in_bytes % sizeof(uint16_t) == 0)",
               0x65075263);
  NYX_ASSERT(timestamp_microsec != uint64_t(-1), 0x71dd5094);

  std::lock_guard<std::mutex> input(stream_input_mutexes[stream_id]);
  FrameRecord record;
  {
    // The luma plane of an NV21 view: the first rows x cols bytes of the
    // buffer, which holds at least rows x cols 16-bit values.
    const imaget::ImagePtr view =
        imaget::makeImageFromRawImage(ir_frame.ir_frame_data, ir_frame.ir_frame_cols, ir_frame.ir_frame_rows,
                                      irawimage::FORMAT_YUV_NV21, true, "KorrinVideoWorker::addIRFrame");
    // clone gives the record its own copy of the luma plane, independent of the caller's buffer
    // once the view is gone.
    record.ir_frame = view->getGray().clone();
  }
  // All six infrared parameters are copied as given.
  for (int i = 0; i < 6; ++i) record.ir_frame_parameters[i] = ir_frame.ir_frame_params[i];
  record.timestamp_microsec = timestamp_microsec;
  pushFrame(stream_id, record);

  if (debug_log_enabled) {
    DebugBlock("\n VideoWorker::addIRFrame --[[\n  - - - time: ")
        .line(" stream_id           : ", stream_id)
        .line(" timestamp_microsec  : ", timestamp_microsec)
        .write();
  }
}

std::int32_t KorrinVideoWorker::zeroQuery() { return 0; }

// Takes every lock that touches the stream, always in this order. The next frame id becomes the
// stream's minimum, so frames with lower ids belong to the old start. The queues, tracked faces
// and per-stream person state are cleared.
std::int32_t KorrinVideoWorker::resetStream(std::int32_t stream_id) {
  VW_STREAM_CHECK("resetStream", 0x0e646c7a);
  if (debug_log_enabled) {
    DebugBlock("\n VideoWorker::resetStream begin --[[\n  - - - time: ").line(" stream_id    : ", stream_id).write();
  }
  std::int32_t frame_id_threshold = 0;
  std::int32_t track_id_threshold = 0;
  {
    // Released in the reverse order by the unwinding of this scope.
    std::lock_guard<std::mutex> input(stream_input_mutexes[stream_id]);
    std::lock_guard<std::mutex> entry(stream_entry_mutexes[stream_id]);
    // The exclusive hold is granted only once no shared holder of the stream's reset lock remains.
    boost::unique_lock<boost::shared_mutex> reset(stream_reset_locks[stream_id]);
    std::lock_guard<std::mutex> gate(gate_mutex);
    std::lock_guard<std::mutex> database(database_mutex);
    std::lock_guard<std::mutex> synch(_tracking_block.synch_mutexes[stream_id]);
    std::lock_guard<std::mutex> frames(_tracking_block.frames_mutexes[stream_id]);
    std::lock_guard<std::mutex> faces(_tracking_block.tracked_faces_mutex[stream_id]);

    frame_id_threshold = _tracking_block.next_frame_ids[stream_id];
    min_frame_ids[stream_id] = frame_id_threshold;
    _tracking_block.frames_deque[stream_id].clear();
    _tracking_block.images[stream_id].clear();
    _tracking_block.subs[stream_id].clear();
    _tracking_block.stream_tracked_faces[stream_id].clear();
    _tracking_block.sti_persons[stream_id].clear();
    // No challenge state goes over to a track id of the new start.
    _tracking_block.active_liveness_estimators[stream_id].clear();
    // With no track yet, max_track_ids is -1, so the threshold is 0.
    track_id_threshold = _tracking_block.max_track_ids[stream_id] + 1;
  }
  // Called after every lock is released. It receives the frame id bound that separates the old
  // start from the new.
  dropStreamCallbacks(stream_id, frame_id_threshold);
  if (debug_log_enabled) {
    DebugBlock("\n VideoWorker::resetStream end --[[\n  - - - time: ")
        .line(" stream_id          : ", stream_id)
        .line(" track_id_threshold : ", track_id_threshold)
        .line(" frame_id_threshold : ", frame_id_threshold)
        .write();
  }
  // Track ids below the returned value belong to the stream before the reset.
  return track_id_threshold;
}

// Unlike resetStream, this keeps the frame ids, the tracked faces and the person state. It only
// asks the tracker to reset and empties the queues, locking synch before frames as pushFrame does.
void KorrinVideoWorker::resetTrackerOnStream(std::int32_t stream_id) {
  VW_STREAM_CHECK("resetTrackerOnStream", 0xb60bafed);
  std::lock_guard<std::mutex> synch(_tracking_block.synch_mutexes[stream_id]);
  std::lock_guard<std::mutex> frames(_tracking_block.frames_mutexes[stream_id]);
  _tracking_block.tracker_reset_requests[stream_id].store(1);
  _tracking_block.frames_deque[stream_id].clear();
  _tracking_block.images[stream_id].clear();
  _tracking_block.subs[stream_id].clear();
  if (debug_log_enabled) {
    DebugBlock("\n VideoWorker::resetTrackerOnStream  --[[\n  - - - time: ")
        .line(" stream_id           : ", stream_id)
        .write();
  }
}

apiObject* KorrinVideoWorker::makeTemplateHandle(const std::shared_ptr<TemplateImpl>& tmpl) {
  NYX_ASSERT(_processing_threads_count > 0, 0x13c00e13);
  NYX_ASSERT(_free_recognizer, 0xcc83b8aa);
  return _free_recognizer->cloneTemplate(dynamic_cast<const Template*>(tmpl.get()));
}

void KorrinVideoWorker::toggleProcessing(std::int32_t stream_id, std::int32_t mode) {
  NYX_ASSERT_T(stream_id >= 0 && stream_id < _streams_count, "stream_id >= 0 && stream_id < _streams_count",
               0xfce24805);
  // Odd modes enable and even modes disable: 1 and 2 control processing, 3 and 4 age and gender,
  // and 5 and 6 emotions. Any other mode fails the assertion.
  switch (mode) {
    case 1:
    case 2:
      _tracking_block.processing_enabled[stream_id].store(mode == 1 ? 1 : 0);
      break;
    case 3:
    case 4:
      _age_gender_block.stream_enabled[stream_id].store(mode == 3 ? 1 : 0);
      break;
    case 5:
    case 6:
      _emotions_block.stream_enabled[stream_id].store(mode == 5 ? 1 : 0);
      break;
    default:
      NYX_ASSERT_ANON(false, 0x87e05853);
  }
}

#undef VW_STREAM_CHECK

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
