/*
 * Tests the estimator blocks of the video worker engine: their start checks, how one thread splits
 * its work between streams, how a failed estimate is reported, and how a disabled stream is
 * handled. engineWith builds a members-only engine with set thread counts. addFace puts faces
 * straight into the tracking block's per-stream lists. Each test sets a fake estimator on a block
 * before start and stops the block before checking counts, so no estimate can run while they are
 * read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "fake_engine_components.hpp"
#include "support/error_capture.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::RawSample;
using zorb::lumivex::korrinvideoworker::TrackedFace;

// checkExceptions writes a raw exception pointer through out(). take() hands it to `e`, which owns
// and frees it, and clears raw so the next check starts from null. It returns null when nothing
// was reported.
struct Caught {
  std::unique_ptr<zorb::lumivex::apiException> e;
  zorb::lumivex::apiException** out() { return reinterpret_cast<zorb::lumivex::apiException**>(&raw); }
  zorb::lumivex::apiException* raw = nullptr;
  zorb::lumivex::apiException* take() {
    e.reset(raw);
    raw = nullptr;
    return e.get();
  }
};

// A count of 0 gives that block no threads, so its start needs no estimator, as the start test
// shows.
std::unique_ptr<KorrinVideoWorker> engineWith(int streams, int age_gender_threads, int emotions_threads) {
  EngineSettings s = engineTestSettings(streams);
  s.age_gender_threads_count = age_gender_threads;
  s.emotions_threads_count = emotions_threads;
  return makeMembersOnlyEngine(s);
}

// The face's best and latest samples carry `sample_id`, so the fakes tell faces apart by
// sample._id. The push takes the stream's mutex because running block threads read the same list.
std::shared_ptr<TrackedFace> addFace(KorrinVideoWorker& engine, int stream, int sample_id) {
  auto face = std::make_shared<TrackedFace>();
  face->best_quality_init = true;
  face->best_sample_quality = 1.f;
  face->best_sample._id = sample_id;
  face->latest_sample_present = true;
  face->latest_sample._id = sample_id;
  face->latest_sample_counter = 1;
  std::lock_guard<std::mutex> lock(engine._tracking_block.tracked_faces_mutex[stream]);
  engine._tracking_block.stream_tracked_faces[stream].push_back(face);
  return face;
}

TEST(EstimatorBlockTest, StartIsRefusedWithoutEstimatorAndWhenRunning) {
  auto engine = engineWith(1, 1, 0);
  // One age-gender thread but no estimator yet, so start must fail.
  EXPECT_EQ(messageOf([&] { engine->_age_gender_block.start(engine.get()); }),
            "Assertion failed, error code: 0x183f46db.");
  // No threads: starts without an estimator, then refuses a second start.
  engine->_emotions_block.start(engine.get());
  EXPECT_EQ(messageOf([&] { engine->_emotions_block.start(engine.get()); }),
            "Assertion failed, error code: 0x82974d1e.");
  // With an estimator set, the first start succeeds and a second gets the same refusal as the
  // emotions block.
  engine->_age_gender_block.estimator = std::make_shared<fake_components::ConstantAgeGenderEstimator>();
  engine->_age_gender_block.start(engine.get());
  EXPECT_EQ(messageOf([&] { engine->_age_gender_block.start(engine.get()); }),
            "Assertion failed, error code: 0x82974d1e.");
}

// Each estimate makes its face eligible again (a new latest sample), so a
// block that always began with stream 0 would serve only stream 0.
TEST(EstimatorBlockTest, OneThreadServesTwoStreamsAlternately) {
  auto engine = engineWith(2, 0, 1);
  auto estimator = std::make_shared<fake_components::ConstantEmotionsEstimator>();
  std::mutex m;
  std::vector<int> served;
  KorrinVideoWorker* e = engine.get();
  // The sample id is the stream index, since addFace gave stream i's face id i. Bumping
  // latest_sample_counter under that stream's mutex makes the face eligible again after every
  // estimate.
  estimator->on_estimate = [&, e](const RawSample& sample) {
    const int stream = sample._id;
    {
      std::lock_guard<std::mutex> lock(e->_tracking_block.tracked_faces_mutex[stream]);
      ++e->_tracking_block.stream_tracked_faces[stream].front()->latest_sample_counter;
    }
    std::lock_guard<std::mutex> lock(m);
    served.push_back(stream);
  };
  engine->_emotions_block.estimator = estimator;
  addFace(*engine, 0, 0);
  addFace(*engine, 1, 1);
  engine->_emotions_block.start(engine.get());
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return served.size() >= 6;
  }));
  engine->_emotions_block.stop();
  ASSERT_GE(served.size(), 6u);
  // The i-th estimate must come from stream i % 2, e.g. 0, 1, 0, 1, 0, 1 for six estimates.
  for (std::size_t i = 0; i < served.size(); ++i) EXPECT_EQ(served[i], static_cast<int>(i % 2)) << i;
}

TEST(EstimatorBlockTest, AFailedEstimateIsReportedOnceAndThatFaceIsNotRetried) {
  auto engine = engineWith(1, 1, 0);
  auto estimator = std::make_shared<fake_components::ConstantAgeGenderEstimator>();
  std::atomic<int> failing_calls{0};
  // Only the face with sample 7 fails, and each of its attempts is counted.
  estimator->fail_when = [&](const RawSample& sample) {
    if (sample._id != 7) return false;
    ++failing_calls;
    return true;
  };
  engine->_age_gender_block.estimator = estimator;
  std::shared_ptr<TrackedFace> failing = addFace(*engine, 0, 7);
  std::shared_ptr<TrackedFace> good = addFace(*engine, 0, 8);
  auto& faces_mutex = engine->_tracking_block.tracked_faces_mutex[0];
  engine->_age_gender_block.start(engine.get());
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(faces_mutex);
    return good->age_gender_slot.has_result;
  }));
  {
    // A strictly better best sample is estimated again; an equal one is not.
    std::lock_guard<std::mutex> lock(faces_mutex);
    EXPECT_EQ(good->age_gender_slot.estimated_quality, 1.f);
    EXPECT_EQ(good->age_gender_slot.result.age_years, 30.f);
    // Raising the best quality from 1 to 2 is strictly better, so the good face is estimated a
    // second time.
    good->best_sample_quality = 2.f;
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(faces_mutex);
    return good->age_gender_slot.estimated_quality == 2.f;
  }));
  engine->_age_gender_block.stop();
  EXPECT_EQ(failing_calls.load(), 1);
  // Three calls: one failed attempt and the good face at qualities 1 and 2. The failed face stays
  // in_progress without a result, so it is never picked again.
  EXPECT_EQ(estimator->calls.load(), 3);
  EXPECT_TRUE(failing->age_gender_slot.in_progress);
  EXPECT_FALSE(failing->age_gender_slot.has_result);
  Caught c;
  engine->checkExceptions(c.out());
  ASSERT_TRUE(c.take());
  EXPECT_EQ(c.e->code, 0xfa4e0a6eu);
  // rfind with position 0 returns 0 only when the message starts with this prefix.
  EXPECT_EQ(c.e->message.rfind("Error in KorrinVideoWorker::estimatorThreadFunc: fake age-gender failure", 0), 0u)
      << c.e->message;
  // A second check finds nothing: the error is reported once.
  engine->checkExceptions(c.out());
  EXPECT_FALSE(c.take());
}

TEST(EstimatorBlockTest, ADisabledStreamIsSkippedAndKeepsItsResults) {
  auto engine = engineWith(2, 0, 1);
  auto estimator = std::make_shared<fake_components::ConstantEmotionsEstimator>();
  engine->_emotions_block.estimator = estimator;
  // Stream 0 is disabled before start, so only stream 1's face is served at first.
  engine->_emotions_block.stream_enabled[0].store(0);
  std::shared_ptr<TrackedFace> skipped = addFace(*engine, 0, 0);
  std::shared_ptr<TrackedFace> served = addFace(*engine, 1, 1);
  engine->_emotions_block.start(engine.get());
  auto& m1 = engine->_tracking_block.tracked_faces_mutex[1];
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(m1);
    return served->emotions_slot.has_result;
  }));
  {
    std::lock_guard<std::mutex> lock(m1);
    // 1 is the counter addFace set, so the estimate used that latest sample.
    EXPECT_EQ(served->emotions_slot.estimated_sample_counter, 1);
    EXPECT_EQ(served->emotions_slot.result.emotion[0], zorb::lumivex::EmotionsEstimator::HAPPY);
  }
  // Re-enabling lets stream 0's face be served with its result kept. Two calls in all mean each
  // face was estimated exactly once.
  engine->_emotions_block.stream_enabled[0].store(1);
  auto& m0 = engine->_tracking_block.tracked_faces_mutex[0];
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(m0);
    return skipped->emotions_slot.has_result;
  }));
  engine->_emotions_block.stop();
  EXPECT_EQ(estimator->calls.load(), 2);
}

}  // namespace
}  // namespace lumivex_test
