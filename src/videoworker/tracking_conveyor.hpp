#pragma once
// The per-stream tracking conveyor: N steps, each a worker thread running its
// stage functions on the state it reads and handing the state on; the
// Coordinator's two synchronisation points keep the steps in lock-step.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "videoworker/tracking_state.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

class KorrinVideoWorker;

using StageFunction = std::function<void(TrackingState&)>;

class ITrackingStateReader {
 public:
  virtual ~ITrackingStateReader() = default;
  // An empty handle when there is nothing to work on (or stop was asked).
  virtual cv::Ptr<TrackingState> read(const std::atomic<bool>& stop) = 0;
};

class ITrackingStateWriter {
 public:
  virtual ~ITrackingStateWriter() = default;
  virtual void write(const cv::Ptr<TrackingState>& state) = 0;
};

// Step k >= 1: a clone of the state in slot k, or an empty handle.
class TrackingStateReaderFromConveyor : public ITrackingStateReader {
 public:
  TrackingStateReaderFromConveyor(KorrinVideoWorker* engine, std::int32_t stream_id, std::int32_t slot);
  cv::Ptr<TrackingState> read(const std::atomic<bool>& stop) override;

 private:
  KorrinVideoWorker* _engine;
  std::int32_t _stream_id;
  std::int32_t _slot;
};

// Step k < N - 1: puts the handle into slot k + 1.
class TrackingStateWriterToConveyor : public ITrackingStateWriter {
 public:
  TrackingStateWriterToConveyor(KorrinVideoWorker* engine, std::int32_t stream_id, std::int32_t slot);
  void write(const cv::Ptr<TrackingState>& state) override;

 private:
  KorrinVideoWorker* _engine;
  std::int32_t _stream_id;
  std::int32_t _slot;
};

// Step N - 1: puts the handle into slot N, then finishes the frame.
class TrackingStateWriterFinished : public ITrackingStateWriter {
 public:
  TrackingStateWriterFinished(KorrinVideoWorker* engine, std::int32_t stream_id);
  void write(const cv::Ptr<TrackingState>& state) override;

 private:
  KorrinVideoWorker* _engine;
  std::int32_t _stream_id;
};

// A stream's two synchronisation points. A cycle starts only when every
// step has written its previous result (point 0) and ends only when every
// step has finished its stage work (point 1).
class Coordinator {
 public:
  explicit Coordinator(std::int32_t participants) : participants(participants) {}
  // Waits at point 0 or 1 until all participants have arrived there, or
  // until stop is set (and the point's condition is woken).
  void arriveAndWait(int point, const std::atomic<bool>& stop);

  const std::int32_t participants;
  std::int32_t arrived[2] = {0, 0};
  std::mutex mutex[2];
  std::condition_variable condition[2];
  // Completed rounds of each point: a waiter leaves once its round is over.
  std::uint64_t generation[2] = {0, 0};
};

class ConveyorWorker {
 public:
  // Starts the worker's thread.
  ConveyorWorker(KorrinVideoWorker* engine, std::int32_t stream_id, std::shared_ptr<ITrackingStateReader> reader,
                 std::shared_ptr<ITrackingStateWriter> writer, std::vector<StageFunction> stage_functions);
  // Asks the thread to end and joins it.
  ~ConveyorWorker();
  ConveyorWorker(const ConveyorWorker&) = delete;
  ConveyorWorker& operator=(const ConveyorWorker&) = delete;

  // One cycle after another until stop is set.
  void work();

  KorrinVideoWorker* engine;
  std::int32_t stream_id;
  std::shared_ptr<ITrackingStateReader> reader;
  std::shared_ptr<ITrackingStateWriter> writer;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::vector<StageFunction> stage_functions;

 private:
  // One cycle's reading and stage work; the state that goes on (empty when
  // the frame is dropped).
  cv::Ptr<TrackingState> readAndWork();
  // Records the exception being handled as a thread error of the engine.
  void recordCurrentException();

  std::shared_ptr<Coordinator> _coordinator;
  std::int32_t _last_reset_frame_id = -2;
};

struct StreamConveyor {
  KorrinVideoWorker* engine = nullptr;
  std::int32_t stream_id = 0;
  std::shared_ptr<Coordinator> coordinator;
  std::vector<cv::Ptr<TrackingState>> conveyor_slots;  // N + 1
  std::vector<std::shared_ptr<ConveyorWorker>> conveyor_workers;  // N
};

// What the conveyor of every stream is built from: the stage functions of
// each step, the reader of step 0 and the writer of the last step per stream.
struct ConveyorParts {
  std::vector<std::vector<StageFunction>> stage_lists;  // one list per step
  std::function<std::shared_ptr<ITrackingStateReader>(std::int32_t stream_id)> first_reader;
  std::function<std::shared_ptr<ITrackingStateWriter>(std::int32_t stream_id)> last_writer;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
