/*
 * Runs an estimator block's worker threads, which poll the streams' tracked faces and write an
 * estimate back into each face's slot. Each pass visits streams, least recently visited first, and
 * claims the first eligible face of an enabled stream. FaceInputs picks the slot, sample and mark
 * for each block kind: age-gender uses the best sample, marked by its quality, and emotions uses
 * the latest sample, marked by its counter. The block mutex serializes picking and estimating
 * across the block's threads. Each stream's faces mutex guards the slot flags and the face
 * samples. start() must be called on a stopped block.
 */
#include "videoworker/estimator_block.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "trackers/utility.hpp"
#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

// What each kind of block reads and writes in a tracked face.
template <bool best_sample_mode>
struct FaceInputs;

template <>
struct FaceInputs<true> {
  using Mark = float;
  static AgeGenderSlot& slot(TrackedFace& f) { return f.age_gender_slot; }
  // A face is due when no estimate of it is running, it has a best sample, and either it has no
  // result yet or its result came from a lower quality than the current best. For example, a
  // result estimated at 0.7 with the best now at 0.8 makes the face due again.
  static bool eligible(const TrackedFace& f) {
    const AgeGenderSlot& s = f.age_gender_slot;
    return !s.in_progress && f.best_quality_init &&
           (!s.has_result || s.estimated_quality < f.best_sample_quality);
  }
  static Mark mark(const TrackedFace& f) { return f.best_sample_quality; }
  static const RawSample& sample(const TrackedFace& f) { return f.best_sample; }
  static void storeMark(TrackedFace& f, Mark m) { f.age_gender_slot.estimated_quality = m; }
  static AgeGenderEstimator::AgeGender estimate(const AgeGenderEstimator& e, const RawSample& sample) {
    return e.estimateAgeGender(sample);
  }
};

template <>
struct FaceInputs<false> {
  using Mark = std::int32_t;
  static EmotionsSlot& slot(TrackedFace& f) { return f.emotions_slot; }
  // Due when no estimate is running, a latest sample exists, and the stored counter differs from
  // the face's counter. So each latest sample is estimated at most once.
  static bool eligible(const TrackedFace& f) {
    const EmotionsSlot& s = f.emotions_slot;
    return !s.in_progress && f.latest_sample_present &&
           (!s.has_result || s.estimated_sample_counter != f.latest_sample_counter);
  }
  static Mark mark(const TrackedFace& f) { return f.latest_sample_counter; }
  static const RawSample& sample(const TrackedFace& f) { return f.latest_sample; }
  static void storeMark(TrackedFace& f, Mark m) { f.emotions_slot.estimated_sample_counter = m; }
  static EmotionsEstimator::Emotions estimate(const EmotionsEstimator& e, const RawSample& sample) {
    return e.estimateEmotions(sample);
  }
};

}  // namespace

template <class Result, class Estimator, bool best_sample_mode>
void EstimatorBlock<Result, Estimator, best_sample_mode>::start(KorrinVideoWorker* engine) {
  NYX_ASSERT_ANON(stopped.load(std::memory_order_acquire), 0x82974d1e);
  NYX_ASSERT_ANON(estimator || _threads_count < 1, 0x183f46db);
  // Cleared before the threads are made, so their loop condition holds from their first check.
  stopped.store(false, std::memory_order_release);
  for (std::int32_t i = 0; i < _threads_count; ++i)
    threads[i] = std::thread([this, engine] { estimatorThreadFunc(engine); });
}

template <class Result, class Estimator, bool best_sample_mode>
void EstimatorBlock<Result, Estimator, best_sample_mode>::estimatorThreadFunc(KorrinVideoWorker* engine) {
  using Inputs = FaceInputs<best_sample_mode>;
  KorrinVideoWorker::TrackingBlock& tracking = engine->_tracking_block;
  const std::int32_t streams_count = engine->_streams_count;
  while (!stopped.load(std::memory_order_acquire)) {
    try {
      const std::int64_t now = facetrackerscommon::monotonicNanoseconds();
      std::shared_ptr<TrackedFace> face;
      std::int32_t stream_id = -1;
      typename Inputs::Mark mark{};
      // The sample is copied under the stream's lock: the finishing stage may
      // replace the face's sample while the estimate runs.
      std::unique_ptr<RawSample> sample;
      {
        std::lock_guard<std::mutex> block_lock(mutex);
        // A pass visits at most streams_count streams and ends at the first claimed face.
        for (std::int32_t visit = 0; visit < streams_count && !face; ++visit) {
          std::int32_t s = 0;
          // Picks the stream with the smallest last_visit, with ties going to the lowest index,
          // and stamps it with now. For example, {5, 3, 3} picks stream 1, and the next visit in
          // the same pass picks stream 2.
          for (std::int32_t i = 1; i < streams_count; ++i)
            if (last_visit[i] < last_visit[s]) s = i;
          last_visit[s] = now;
          // Disabled streams are stamped too, so they are not picked again right away.
          if (stream_enabled[s].load(std::memory_order_acquire) == 0) continue;
          std::lock_guard<std::mutex> stream_lock(tracking.tracked_faces_mutex[s]);
          for (const std::shared_ptr<TrackedFace>& candidate : tracking.stream_tracked_faces[s]) {
            if (!Inputs::eligible(*candidate)) continue;
            face = candidate;
            stream_id = s;
            mark = Inputs::mark(*candidate);
            sample = std::make_unique<RawSample>(Inputs::sample(*candidate));
            // Claiming the slot under the stream lock keeps the block's other threads off this
            // face.
            Inputs::slot(*candidate).in_progress = true;
            break;
          }
        }
      }
      if (!face) {
        // Nothing was due on any stream, so the thread waits 30 ms before polling again.
        std::this_thread::sleep_for(std::chrono::microseconds(30000));
        continue;
      }
      NYX_ASSERT_ANON(sample, 0xa95de85d);
      NYX_ASSERT_ANON(stream_id >= 0, 0x72014e5d);
      Result result;
      {
        std::lock_guard<std::mutex> block_lock(mutex);
        // The block mutex is held across the estimate, so the block's threads estimate one at a
        // time and none can pick a face meanwhile.
        result = Inputs::estimate(*estimator, *sample);
      }
      std::lock_guard<std::mutex> stream_lock(tracking.tracked_faces_mutex[stream_id]);
      auto& slot = Inputs::slot(*face);
      slot.in_progress = false;
      slot.has_result = true;
      slot.estimated_at = now;
      slot.result = result;
      // Stores the mark taken with the copied sample, not the face's current one. If the sample
      // was replaced during the estimate, the face stays eligible.
      Inputs::storeMark(*face, mark);
    } catch (const nyx::utils::rassert::Error& e) {
      // Errors are handed to the engine and the loop continues until stopped.
      engine->storeThreadError(e, 0x8ff83604, "Error in KorrinVideoWorker::estimatorThreadFunc: ");
    } catch (const std::exception& e) {
      engine->storeThreadStdException(e, 0x6dbf4322, "std::exception in KorrinVideoWorker::estimatorThreadFunc: ");
    } catch (...) {
      engine->storeThreadUnknownException(0xad552540, "Error ... in KorrinVideoWorker::estimatorThreadFunc");
    }
  }
}

// The two block kinds compiled here: age-gender on best samples and emotions on latest samples.
template class EstimatorBlock<AgeGenderEstimator::AgeGender, AgeGenderEstimator, true>;
template class EstimatorBlock<EmotionsEstimator::Emotions, EmotionsEstimator, false>;

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
