#pragma once
// An estimator block of the engine: threads that poll the streams' tracked
// faces and estimate the eligible ones with one estimator, one estimate at a
// time. best_sample_mode: estimate the best sample (age-gender) rather than
// the latest (emotions).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "videoworker/fixed_array.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

class KorrinVideoWorker;

template <class Result, class Estimator, bool best_sample_mode>
class EstimatorBlock {
 public:
  EstimatorBlock(std::int32_t streams_count, std::int32_t threads_count)
      : stream_enabled(streams_count, std::uint8_t{1}), last_visit(streams_count, std::int64_t{0}),
        threads(threads_count), _threads_count(threads_count < 0 ? 0 : threads_count) {}
  // Stops and joins the threads (stop()).
  ~EstimatorBlock();
  EstimatorBlock(const EstimatorBlock&) = delete;
  EstimatorBlock& operator=(const EstimatorBlock&) = delete;

  // Starts the threads: refused on a running block (0x82974d1e) and with
  // threads but no estimator (0x183f46db).
  void start(KorrinVideoWorker* engine);
  void estimatorThreadFunc(KorrinVideoWorker* engine);
  // Sets `stopped`, joins the threads in index order and releases the
  // estimator; the engine's destructor calls it.
  void stop();
  std::int32_t threadsCount() const { return _threads_count; }

  std::shared_ptr<Estimator> estimator;
  FixedArray<std::atomic<std::uint8_t>> stream_enabled;
  std::atomic<bool> stopped{true};
  std::mutex mutex;
  FixedArray<std::int64_t> last_visit;
  FixedArray<std::thread> threads;

 private:
  std::int32_t _threads_count;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

template <class Result, class Estimator, bool best_sample_mode>
EstimatorBlock<Result, Estimator, best_sample_mode>::~EstimatorBlock() {
  stop();
}

template <class Result, class Estimator, bool best_sample_mode>
void EstimatorBlock<Result, Estimator, best_sample_mode>::stop() {
  stopped.store(true, std::memory_order_release);
  for (std::int32_t i = 0; i < threads.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
  }
  estimator.reset();
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
