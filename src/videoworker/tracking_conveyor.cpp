/*
 * Builds and runs each stream's tracking conveyor, a chain of ConveyorWorker threads. Step k reads
 * slot k (step 0 reads the frames queue), runs its stage functions and writes slot k + 1; the last
 * step also finishes the frame. In each cycle the steps meet at coordinator point 0, read and work
 * in parallel, meet at point 1 and then write. Because of this order, a slot is never read and
 * written in the same phase. buildStreamConveyors sizes the slots, workers and coordinator of
 * every stream, and stops the started workers if building throws.
 */
#include "videoworker/tracking_conveyor.hpp"

#include <stdexcept>

#include <boost/thread/locks.hpp>

#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"
#include "videoworker/tracking_state_reader_from_frames_queue.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

using nyx::utils::rassert::Error;

}  // namespace

// ---- Readers and writers ------------------------------------------------------

TrackingStateReaderFromConveyor::TrackingStateReaderFromConveyor(KorrinVideoWorker* engine, std::int32_t stream_id,
                                                                 std::int32_t slot)
    : _engine(engine), _stream_id(stream_id), _slot(slot) {}

cv::Ptr<TrackingState> TrackingStateReaderFromConveyor::read(const std::atomic<bool>&) {
  // at() throws std::out_of_range for a bad slot index; work() catches that like any stage
  // failure.
  const cv::Ptr<TrackingState>& held = _engine->stream_conveyors[_stream_id].conveyor_slots.at(_slot);
  // The clone lets this step change its own copy while the slot keeps the handle that was written.
  return held ? held->clone() : cv::Ptr<TrackingState>();
}

TrackingStateWriterToConveyor::TrackingStateWriterToConveyor(KorrinVideoWorker* engine, std::int32_t stream_id,
                                                             std::int32_t slot)
    : _engine(engine), _stream_id(stream_id), _slot(slot) {}

void TrackingStateWriterToConveyor::write(const cv::Ptr<TrackingState>& state) {
  // This runs after point 1, so step k + 1 has already taken its clone of the value being
  // replaced.
  _engine->stream_conveyors[_stream_id].conveyor_slots.at(_slot) = state;
}

TrackingStateWriterFinished::TrackingStateWriterFinished(KorrinVideoWorker* engine, std::int32_t stream_id)
    : _engine(engine), _stream_id(stream_id) {}

void TrackingStateWriterFinished::write(const cv::Ptr<TrackingState>& state) {
  StreamConveyor& conveyor = _engine->stream_conveyors[_stream_id];
  // Slot N holds the finished state. An empty handle from a dropped or failed cycle is stored too,
  // but it is not finished.
  conveyor.conveyor_slots.at(conveyor.conveyor_slots.size() - 1) = state;
  if (state) _engine->finishFrame(*state, _stream_id);
}

// ---- Synchronisation points ---------------------------------------------------

void Coordinator::arriveAndWait(int point, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutex[point]);
  // The last arrival resets the count and advances the generation, which releases the waiters; it
  // does not wait itself.
  if (++arrived[point] >= participants) {
    arrived[point] = 0;
    ++generation[point];
    condition[point].notify_all();
    return;
  }
  const std::uint64_t round = generation[point];
  // Waiting on the generation rather than the count lets a late waker still leave after the next
  // round has begun filling the count; spurious wakeups re-check the predicate.
  condition[point].wait(lock, [&] { return stop.load() || generation[point] != round; });
}

// ---- Step workers -------------------------------------------------------------

ConveyorWorker::ConveyorWorker(KorrinVideoWorker* engine, std::int32_t stream_id,
                               std::shared_ptr<ITrackingStateReader> reader,
                               std::shared_ptr<ITrackingStateWriter> writer, std::vector<StageFunction> stage_functions)
    : engine(engine),
      stream_id(stream_id),
      reader(std::move(reader)),
      writer(std::move(writer)),
      stage_functions(std::move(stage_functions)),
      _coordinator(engine->stream_conveyors[stream_id].coordinator) {
  // The thread starts in the body, after every member including _coordinator is set, because
  // work() uses them at once. This needs the stream's coordinator to exist already.
  thread = std::thread([this] { work(); });
}

ConveyorWorker::~ConveyorWorker() {
  stop.store(true);
  if (thread.joinable()) {
    for (int point = 0; point < 2; ++point) {
      // Notifying under each point's mutex means a waiter either sees stop when it checks the
      // predicate or is already waiting and gets the wakeup.
      std::lock_guard<std::mutex> lock(_coordinator->mutex[point]);
      _coordinator->condition[point].notify_all();
    }
    thread.join();
  }
  // Stage functions, writer and reader are released only after the join, so the thread never
  // outlives them.
  stage_functions.clear();
  writer.reset();
  reader.reset();
}

void ConveyorWorker::recordCurrentException() {
  try {
    // Rethrowing the exception in flight lets one helper sort it by type. This must only be called
    // from inside a catch block.
    throw;
  } catch (const Error& e) {
    engine->storeThreadError(e, 0x54930c1a, "Error in ConveyorWorker::work: ");
  } catch (const std::exception& e) {
    engine->storeThreadStdException(e, 0xf1a9224d, "std::exception in ConveyorWorker::work: ");
  } catch (...) {
    engine->storeThreadUnknownException(0x7db48a14, "Error ... in ConveyorWorker::work");
  }
}

cv::Ptr<TrackingState> ConveyorWorker::readAndWork() {
  cv::Ptr<TrackingState> state = reader->read(stop);
  // An empty state or a stop request skips the stage work, and the handle is passed on unchanged.
  if (!state || stop.load()) return state;

  // The entry mutex is held only while the shared reset lock is taken. The reset lock then stays
  // held until this function returns.
  std::unique_lock<std::mutex> entry(engine->stream_entry_mutexes[stream_id]);
  boost::shared_lock<boost::shared_mutex> reset_lock(engine->stream_reset_locks[stream_id]);
  entry.unlock();

  const std::int32_t min_frame_id = engine->min_frame_ids[stream_id];
  // A frame older than the stream's minimum frame id is dropped, and an empty handle goes on in
  // its place.
  if (state->frame_id < min_frame_id) return cv::Ptr<TrackingState>();
  // _last_reset_frame_id starts at -2, which counts as 0 here, so a minimum of 0 never resets.
  // With a minimum of 5, a state of frame 7 gets reset_tracker set and 7 is recorded. Later states
  // reset again only once the minimum exceeds 7.
  if (min_frame_id > (_last_reset_frame_id < 0 ? 0 : _last_reset_frame_id)) {
    state->reset_tracker = true;
    _last_reset_frame_id = state->frame_id;
  }
  for (const StageFunction& stage : stage_functions) {
    // An empty stage throws, and work() then drops this cycle's state.
    if (!stage) throw std::runtime_error("call to empty boost::function");
    stage(*state);
  }
  return state;
}

void ConveyorWorker::work() {
  while (!stop.load()) {
    _coordinator->arriveAndWait(0, stop);
    if (stop.load()) return;

    // A cycle that fails before point 1 drops its state and still passes
    // point 1, so the other steps of the stream go on.
    cv::Ptr<TrackingState> state;
    try {
      state = readAndWork();
    } catch (...) {
      // Emptying the handle drops the partly worked state, so an empty handle goes on at point 1.
      state.release();
      recordCurrentException();
    }
    if (stop.load()) return;

    _coordinator->arriveAndWait(1, stop);
    if (stop.load()) return;

    try {
      // Every step has passed point 1 and so has finished reading before any slot is overwritten.
      writer->write(state);
    } catch (...) {
      recordCurrentException();
    }
    // This step's reference is dropped before the next wait at point 0.
    state.release();
  }
}

// ---- Building the conveyors ---------------------------------------------------

std::vector<StageFunction> KorrinVideoWorker::stageList(std::int32_t step) {
  auto bind = [this](void (KorrinVideoWorker::*stage)(TrackingState&)) -> StageFunction {
    // Each stage is a member function of this engine, called on the state passed in.
    return [this, stage](TrackingState& state) { (this->*stage)(state); };
  };
  auto checks = [&](void (KorrinVideoWorker::*make_samples)(TrackingState&)) {
    // Every sample-making step is followed by the angle, face size and active liveness checks,
    // plus depth and IR liveness when the tracking block has that data.
    std::vector<StageFunction> list = {bind(make_samples), bind(&KorrinVideoWorker::checkAngles),
                                       bind(&KorrinVideoWorker::checkFaceSizes),
                                       bind(&KorrinVideoWorker::checkActiveLiveness)};
    if (_tracking_block.depth_data_flag) list.push_back(bind(&KorrinVideoWorker::checkDepthLiveness));
    if (_tracking_block.ir_data_flag) list.push_back(bind(&KorrinVideoWorker::checkIRLiveness));
    return list;
  };
  // Four steps run the korrin tracker with a separate landmark-fitting step; three steps run the
  // FDA tracker without one.
  if (conveyor_size == 4) {
    switch (step) {
      case 0: return {bind(&KorrinVideoWorker::trackWithKorrinTracker)};
      case 1: return {bind(&KorrinVideoWorker::fitKorrinLandmarks)};
      case 2: return checks(&KorrinVideoWorker::makeKorrinSamples);
      case 3: return {bind(&KorrinVideoWorker::estimateQualityLightAndBlur)};
      default: break;
    }
  } else if (conveyor_size == 3) {
    switch (step) {
      case 0: return {bind(&KorrinVideoWorker::trackWithFDATracker)};
      case 1: return checks(&KorrinVideoWorker::makeFDASamples);
      case 2: return {bind(&KorrinVideoWorker::estimateQualityLightAndBlur)};
      default: break;
    }
  }
  const std::int32_t n = conveyor_size;
  const std::int32_t i = step;
  // An unknown size or an out-of-range step fails this assertion. For another size, a step in
  // range returns an empty list.
  NYX_ASSERT(i >= 0 && i < n, 0x9b61637f);
  return {};
}

ConveyorParts KorrinVideoWorker::conveyorParts() {
  ConveyorParts parts;
  for (std::int32_t step = 0; step < conveyor_size; ++step) parts.stage_lists.push_back(stageList(step));
  parts.first_reader = [this](std::int32_t stream_id) -> std::shared_ptr<ITrackingStateReader> {
    return std::make_shared<TrackingStateReaderFromFramesQueue>(this, stream_id, stateCreator());
  };
  parts.last_writer = [this](std::int32_t stream_id) -> std::shared_ptr<ITrackingStateWriter> {
    return std::make_shared<TrackingStateWriterFinished>(this, stream_id);
  };
  return parts;
}

void KorrinVideoWorker::buildStreamConveyors() { buildStreamConveyors(conveyorParts()); }

void KorrinVideoWorker::buildStreamConveyors(const ConveyorParts& parts) {
  // A non-positive conveyor_size builds no steps, which leaves one slot per stream.
  const std::size_t n = conveyor_size > 0 ? static_cast<std::size_t>(conveyor_size) : 0;
  for (std::int32_t s = 0; s < _streams_count; ++s) {
    StreamConveyor& conveyor = stream_conveyors[s];
    conveyor.engine = this;
    conveyor.stream_id = s;
    // The slots number N + 1. Slot 0 is never read, because step 0 reads the frames queue, and
    // slot N holds the finished state.
    conveyor.conveyor_slots.assign(n + 1, cv::Ptr<TrackingState>());
    conveyor.conveyor_workers.assign(n, std::shared_ptr<ConveyorWorker>());
    // The coordinator counts N participants, so both points release only when all N steps of the
    // stream have arrived.
    conveyor.coordinator = std::make_shared<Coordinator>(static_cast<std::int32_t>(n));
  }
  if (conveyor_size == 4) {
    for (std::int32_t s = 0; s < _streams_count; ++s) {
      const std::shared_ptr<TrackerPack>& pack = _tracking_block.tracker_packs[s];
      // The type_uuid check guards the static_cast below; empty packs and packs of another kind
      // are left unchanged.
      if (pack && pack->type_uuid == TrackerPackKorrintracker::TYPE_UUID) {
        static_cast<TrackerPackKorrintracker&>(*pack).feedback_stage = 1;
      }
    }
  }
  try {
    // Each worker starts its thread as soon as it is built, so a throw partway through leaves the
    // earlier workers running.
    for (std::int32_t s = 0; s < _streams_count; ++s) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t step = static_cast<std::int32_t>(k);
        std::shared_ptr<ITrackingStateReader> reader =
            k == 0 ? parts.first_reader(s) : std::make_shared<TrackingStateReaderFromConveyor>(this, s, step);
        std::shared_ptr<ITrackingStateWriter> writer =
            k + 1 == n ? parts.last_writer(s) : std::make_shared<TrackingStateWriterToConveyor>(this, s, step + 1);
        stream_conveyors[s].conveyor_workers[k] =
            std::make_shared<ConveyorWorker>(this, s, std::move(reader), std::move(writer), parts.stage_lists.at(k));
      }
    }
  } catch (...) {
    // The workers already running end before the error goes on: a step 0
    // waiting for a frame is woken through its frames queue.
    for (std::int32_t s = _streams_count - 1; s >= 0; --s) {
      StreamConveyor& conveyor = stream_conveyors[s];
      for (auto& worker : conveyor.conveyor_workers) {
        // Only stop is set here. The workers' destructors, run by clear() below, wake the
        // coordinator points and join the threads.
        if (worker) worker->stop.store(true);
      }
      {
        std::lock_guard<std::mutex> lock(_tracking_block.frames_mutexes[s]);
        _tracking_block.frames_conditions[s].notify_all();
      }
      conveyor.conveyor_workers.clear();
      conveyor.conveyor_slots.clear();
      conveyor.coordinator.reset();
    }
    throw;
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
