// The processing threads: trimming of an overfull queue, the choice between
// streams, stale tasks, templates stored in the face and queued for
// matching, failures with their codes and the counts they give back, and
// threads running against the finishing side's merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/locks.hpp>

#include "processing_test_support.hpp"
#include "videoworker/tracking_state.hpp"

namespace lumivex_test {
namespace {

using Posted = std::vector<std::pair<std::int32_t, std::int32_t>>;

// An engine with one processing recognizer per thread.
struct Fixture {
  // The arguments reach processingSettings in its own order: streams, processing threads, matching
  // threads, consecutive count. Each processing thread index i gets its own TrackRecognizer in
  // recognizers4processing[i], and the fixture keeps a shared_ptr to each so tests can read `made`
  // or set a failing track.
  explicit Fixture(int streams, int matching_threads = 1, int consecutive_count = 1, int threads = 1)
      : engine(processingSettings(streams, threads, matching_threads, consecutive_count)) {
    for (int i = 0; i < threads; ++i) {
      recognizers.push_back(std::make_shared<TrackRecognizer>());
      engine._processing_block.recognizers4processing[i] = recognizers.back();
    }
  }
  // The recognizer of processing thread 0, the only one unless `threads` is above 1.
  TrackRecognizer& recognizer() { return *recognizers[0]; }
  ProbeEngine engine;
  std::vector<std::shared_ptr<TrackRecognizer>> recognizers;
};

// The flags under which these tests expect a cycle to take a task. With the default TaskFlags
// (best quality and priority both false) a task stays queued, as the unready task of
// StreamsTakeTurnsAndOnlyReadyTasksAreTaken shows.
TaskFlags ready() { return {true, true, true, false}; }

TEST(ProcessingThreads, OverfullQueueKeepsTheNewestOfEveryStreamInTurn) {
  struct Case {
    const char* name;
    int limit;
    std::vector<int> tasks_per_stream;
    std::vector<std::pair<int, int>> kept;  // (stream, frame) in queue order
    std::string warning;
  };
  // First case traced: 12 tasks exceed the limit 10 and 9 are kept. Taking the newest of each
  // stream in turn gives stream 0 frames 8, 7, 6, 5, 4 and stream 1 frames 4, 3, 2, 1, so stream
  // 0's frames 1 to 3 go and the warning counts 3. Kept tasks keep their relative queue order. Ten
  // tasks at limit 10 are not over it, and limit 0 trims nothing.
  const Case cases[] = {
      {"limit 10, 8 and 4 tasks",
       10,
       {8, 4},
       {{1, 1}, {1, 2}, {1, 3}, {0, 4}, {1, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}},
       "\n Osprane VideoWorker WARNING: skip 3 samples in processing queue\n\n"},
      {"limit 1 keeps one", 1, {3, 0}, {{0, 3}}, "\n Osprane VideoWorker WARNING: skip 2 samples in processing queue\n\n"},
      {"full but not over the limit",
       10,
       {5, 5},
       {{0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {0, 4}, {1, 4}, {0, 5}, {1, 5}},
       ""},
      {"no limit", 0, {3, 0}, {{0, 1}, {0, 2}, {0, 3}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh two-stream engine per case, so one case's queue and faces leave nothing behind for
    // the next.
    Fixture f(2);
    f.engine._processing_block.processing_queue_size_limit = c.limit;
    // Interleaved arrival, oldest frames first; nothing is ready, so the
    // cycle only trims.
    std::vector<ProcessingTask> queue;
    std::vector<std::shared_ptr<TrackedFace>> faces;
    for (int frame = 1; frame <= 8; ++frame) {
      for (int s = 0; s < 2; ++s) {
        if (frame > c.tasks_per_stream[s]) continue;
        // Track ids 100 * stream + frame give every task its own face, so each face's counters
        // show what happened to exactly one task; makeTask raises each to 1.
        faces.push_back(trackFace(100 * s + frame));
        queue.push_back(makeTask(s, frame, 0.5f, faces.back(), {}));
      }
    }
    f.engine.setQueue(queue);

    // The warning goes to stderr, so it is captured and compared in full, blank lines included;
    // cases that trim nothing expect no output at all.
    testing::internal::CaptureStderr();
    // False because no task is ready under the default flags, so the trim is this cycle's only
    // effect.
    EXPECT_FALSE(f.engine.processingCycle(0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);

    const std::vector<ProcessingTask> after = f.engine.queue();
    std::vector<std::pair<int, int>> kept;
    for (const auto& t : after) kept.emplace_back(t.stream_id, t.frame_id);
    EXPECT_EQ(kept, c.kept);
    // A trimmed task's face gets processing_skipped set and its in_template_processing given back
    // to 0; a kept task's face still counts it as 1.
    for (const auto& face : faces) {
      const bool stays = std::any_of(after.begin(), after.end(),
                                     [&](const ProcessingTask& t) { return t.tracked_face == face; });
      SCOPED_TRACE(face->track_id);
      EXPECT_EQ(face->processing_skipped.load(), !stays);
      EXPECT_EQ(face->in_template_processing.load(), stays ? 1 : 0);
    }
  }
}

TEST(ProcessingThreads, StreamsTakeTurnsAndOnlyReadyTasksAreTaken) {
  Fixture f(2);
  auto a = trackFace(1, 1, 0.5f), b = trackFace(2, 1, 0.5f), c = trackFace(3, 2, 0.5f);
  auto waiting = trackFace(4, 1, 0.5f), unready = trackFace(5, 1, 0.5f);
  waiting->pending_matching_count = 1;  // as many as the callback needs
  // Stream 1's first two tasks are passed over (one not ready, one whose face waits for matching),
  // so stream 1's turn takes b further back in the queue.
  f.engine.setQueue({makeTask(1, 3, 0.5f, unready, {}), makeTask(1, 1, 0.5f, waiting, ready()),
                     makeTask(0, 1, 0.5f, a, ready()), makeTask(1, 1, 0.5f, b, ready()),
                     makeTask(0, 2, 0.5f, c, ready())});

  // Both streams were last served at construction: stream 0 first, then 1.
  EXPECT_TRUE(f.engine.processingCycle(0));
  EXPECT_TRUE(f.engine.processingCycle(0));
  EXPECT_TRUE(f.engine.processingCycle(0));
  // Three cycles alternate streams 0, 1, 0; each processed task posts a call, read here as
  // (stream, frame) pairs because the callback thread is stopped.
  EXPECT_EQ(f.engine.posted(), (Posted{{0, 1}, {1, 1}, {0, 2}}));
  EXPECT_EQ(f.engine.nextError().first, 0u);

  // The task that is not ready and the task whose track waits for its match
  // decisions stay.
  EXPECT_FALSE(f.engine.processingCycle(0));
  const auto queue = f.engine.queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].tracked_face, unready);
  EXPECT_EQ(queue[1].tracked_face, waiting);
  // Only the three taken tasks reached the recognizer.
  EXPECT_EQ(f.recognizer().made.load(), 3);
}

TEST(ProcessingThreads, TemplateIsStoredInTheFaceAndQueuedForMatching) {
  struct Case {
    const char* name;
    int matching_threads;
    float best_quality;        // of the face's best sample, frame 7
    float best_template_quality;  // of a template the face already has, 0: none
    bool best_sample_template;
    bool best_template_replaced;
  };
  // A template becomes the best sample's template only when the task's frame and quality both
  // equal the face's best sample (frame 7, quality 0.6): quality 0.8 on the same frame does not
  // count. best_template is replaced only when the task's quality is above best_template_quality,
  // so an equal 0.6 keeps the earlier one.
  const Case cases[] = {
      {"the best sample's template", 1, 0.6f, 0, true, true},
      {"same frame, other quality", 1, 0.8f, 0, false, true},
      {"not better than the best template", 1, 0.6f, 0.6f, true, false},
      {"no matching", 0, 0.6f, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With matching_threads 0 the templates are still stored in the face, but nothing is queued
    // for matching and pending_matching_count stays 0.
    Fixture f(2, c.matching_threads);
    auto face = trackFace(11, 7, c.best_quality);
    // Track 99 marks the earlier template, so a replacement shows up as a different pointer.
    const std::shared_ptr<Template> earlier = std::make_shared<TrackTemplate>(99);
    if (c.best_template_quality > 0) {
      face->best_template = earlier;
      face->best_template_quality = c.best_template_quality;
    }
    f.engine.setQueue({makeTask(1, 7, 0.6f, face, ready())});
    EXPECT_TRUE(f.engine.processingCycle(0));

    EXPECT_EQ(f.engine.posted(), (Posted{{1, 7}}));
    // Finishing the task gives back the count makeTask added.
    EXPECT_EQ(face->in_template_processing.load(), 0);
    // With one matching thread the single queued MatchingTask is counted as pending on the face
    // until the matching side reports its decision.
    EXPECT_EQ(face->pending_matching_count.load(), c.matching_threads);
    EXPECT_EQ(face->best_quality_face_template != nullptr, c.best_sample_template);
    EXPECT_EQ(face->best_template != earlier, c.best_template_replaced);
    EXPECT_EQ(face->best_template_quality, c.best_template_replaced ? 0.6f : c.best_template_quality);
    ASSERT_EQ(f.engine._matching_block.matching_queue.size(), static_cast<std::size_t>(c.matching_threads));
    if (c.matching_threads > 0) {
      const MatchingTask& m = f.engine._matching_block.matching_queue[0];
      EXPECT_EQ(m.stream_id, 1);
      EXPECT_EQ(m.frame_id, 7);
      EXPECT_EQ(m.quality, 0.6f);
      EXPECT_EQ(m.sample.id(), 11);
      EXPECT_EQ(m.tracked_face, face);
      ASSERT_TRUE(m.face_template);
      // The reference dynamic_cast throws std::bad_cast unless the queued template is a
      // TrackTemplate; its track 11 shows it was made from this task's sample.
      EXPECT_EQ(dynamic_cast<TrackTemplate&>(*m.face_template).track, 11);
      if (c.best_template_replaced) {
        EXPECT_EQ(face->best_template, m.face_template);
      }
    }
  }
}

TEST(ProcessingThreads, TasksFromBeforeAResetMakeNoTemplate) {
  // Found in the queue: purged, its count given back.
  {
    Fixture f(1);
    auto face = trackFace(3, 5, 0.5f);
    f.engine.setQueue({makeTask(0, 5, 0.5f, face, ready())});
    // Raised after queueing, the lowest accepted frame id 10 makes the queued frame 5 stale.
    f.engine.min_frame_ids[0] = 10;
    // The cycle purges the stale task instead of taking it, so it reports false and the face's
    // count drops back to 0.
    EXPECT_FALSE(f.engine.processingCycle(0));
    EXPECT_TRUE(f.engine.queue().empty());
    EXPECT_TRUE(f.engine.posted().empty());
    EXPECT_EQ(f.recognizer().made.load(), 0);
    EXPECT_EQ(face->in_template_processing.load(), 0);
    EXPECT_EQ(face->pending_matching_count.load(), 0);
  }
  // Taken just before the reset: dropped at admission, no count changes.
  {
    Fixture f(1);
    auto face = trackFace(3, 5, 0.5f);
    f.engine.setQueue({makeTask(0, 5, 0.5f, face, ready())});
    bool took = false;
    std::thread cycle;
    {
      // Holding stream 0's reset lock exclusively lets the cycle take the task out of the queue
      // but stops it before it makes a template; the yield loop below could never end if the cycle
      // needed this lock before removing the task.
      boost::unique_lock<boost::shared_mutex> reset(f.engine.stream_reset_locks[0]);
      cycle = std::thread([&] { took = f.engine.processingCycle(0); });
      while (!f.engine.queue().empty()) std::this_thread::yield();
      // Still under the lock, the reset makes the already taken frame 5 stale before the cycle can
      // go on.
      f.engine.min_frame_ids[0] = 10;
    }
    cycle.join();
    // The cycle reports a taken task although it was dropped at admission, and unlike the purge
    // above it leaves in_template_processing at 1.
    EXPECT_TRUE(took);
    EXPECT_TRUE(f.engine.posted().empty());
    EXPECT_EQ(f.recognizer().made.load(), 0);
    EXPECT_EQ(face->in_template_processing.load(), 1);
    EXPECT_EQ(face->pending_matching_count.load(), 0);
    EXPECT_EQ(f.engine.nextError().first, 0u);
  }
}

TEST(ProcessingThreads, FailedCycleIsReportedAndGivesBackItsCounts) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, ProcessingTask&)> spoil;
    std::uint32_t code;
    std::string message;
    bool posted;
    int in_template_processing_after;
  };
  // Recognizer failures post nothing and give back the face's count, while the three assertion
  // failures still post one call. With no face on the task nothing is given back, so the face
  // keeps the 1 makeTask added; the other two end at 0.
  const Case cases[] = {
      {"library error of the recognizer", [](Fixture& f, ProcessingTask&) { f.recognizer().failing_track = 6; },
       0x1234abcd, "Error in KorrinVideoWorker::processingThreadFunc: no template of this face", false, 0},
      {"standard exception of the recognizer",
       [](Fixture& f, ProcessingTask&) {
         f.recognizer().failing_track = 6;
         f.recognizer().failure = 1;
       },
       0x8e9316c9, "std::exception in KorrinVideoWorker::processingThreadFunc: out of templates", false, 0},
      {"anything else from the recognizer",
       [](Fixture& f, ProcessingTask&) {
         f.recognizer().failing_track = 6;
         f.recognizer().failure = 2;
       },
       0xac4b87ba, "Error ... in KorrinVideoWorker::processingThreadFunc", false, 0},
      {"no face", [](Fixture&, ProcessingTask& t) { t.tracked_face.reset(); }, 0xaf6be583,
       "Error in KorrinVideoWorker::processingThreadFunc: Assertion 'task_face.tracked_face' failed, error code: "
       "0xaf6be583.",
       true, 1},
      {"face without counted tasks", [](Fixture&, ProcessingTask& t) { t.tracked_face->in_template_processing = 0; },
       0x447c5615,
       "Error in KorrinVideoWorker::processingThreadFunc: Assertion 'face.in_template_processing > 0' failed, error "
       "code: 0x447c5615.",
       true, 0},
      {"face without best sample", [](Fixture&, ProcessingTask& t) { t.tracked_face->best_quality_init = false; },
       0xad03eb5d,
       "Error in KorrinVideoWorker::processingThreadFunc: Assertion 'face.best_quality_init' failed, error code: "
       "0xad03eb5d.",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1);
    auto face = trackFace(6, 2, 0.5f);
    ProcessingTask task = makeTask(0, 2, 0.5f, face, ready());
    // spoil runs after makeTask, so it can undo what makeTask set on the task or its face before
    // the task is queued.
    c.spoil(f, task);
    f.engine.setQueue({task});
    EXPECT_TRUE(f.engine.processingCycle(0));
    const auto error = f.engine.nextError();
    EXPECT_EQ(error.first, c.code);
    // Messages are compared by prefix only; whatever the engine appends after them is not checked.
    EXPECT_EQ(error.second.substr(0, c.message.size()), c.message);
    // Each failure stores exactly one error.
    EXPECT_EQ(f.engine.nextError().first, 0u);
    EXPECT_EQ(f.engine.posted().size(), c.posted ? 1u : 0u);
    EXPECT_EQ(face->in_template_processing.load(), c.in_template_processing_after);
    EXPECT_EQ(face->pending_matching_count.load(), 0);
    // A failed cycle stores no template in the face and queues nothing for matching.
    EXPECT_FALSE(face->best_template);
    EXPECT_TRUE(f.engine._matching_block.matching_queue.empty());

    // The thread goes on with the next task.
    auto next = trackFace(8, 3, 0.5f);
    // A task on a fresh face shows that the same engine still makes templates after the failure.
    f.engine.setQueue({makeTask(0, 3, 0.5f, next, ready())});
    EXPECT_TRUE(f.engine.processingCycle(0));
    EXPECT_EQ(next->in_template_processing.load(), 0);
    EXPECT_TRUE(next->best_template);
  }
}

// A state of the tracking conveyor with one good result per track id.
std::unique_ptr<zorb::lumivex::korrinvideoworker::TrackingStateFDATracker> goodResults(
    std::int32_t frame_id, const std::vector<std::int32_t>& tracks) {
  // Every per-track vector gets one entry per track id in the same order, so index i describes
  // tracks[i] everywhere and track_res_size is their common length; each sample's id is its track
  // id, as trackSample sets it.
  auto state = std::make_unique<zorb::lumivex::korrinvideoworker::TrackingStateFDATracker>();
  state->frame_id = frame_id;
  zorb::lumivex::korrinvideoworker::FrameRecord frame;
  frame.frame_id = frame_id;
  state->last_frames.push_back(frame);
  state->frame = frame;
  state->track_res_size = tracks.size();
  for (std::int32_t track : tracks) {
    state->track_res_track_id.push_back(track);
    state->track_res_frame_delay.push_back(0);
    state->track_occluded.push_back(false);
    RawSample sample = trackSample(track);
    sample.setFrameId(frame_id);
    state->track_sample.push_back(sample);
    state->track_detector_confirmed.push_back(0);
    state->track_good_angles.push_back(0);
    state->track_quality.push_back(0.5f);
    state->track_good_light_and_blur.push_back(0);
    state->track_good_face_size.push_back(0);
    state->track_remove_by_face_size.push_back(false);
  }
  // The set flags are raised for every group of per-track fields filled above.
  state->track_res_set = state->track_occluded_set = state->track_sample_set = true;
  state->track_detector_confirmed_set = state->track_good_angles_set = state->track_quality_set = true;
  state->track_good_light_and_blur_set = state->track_sizes_set = true;
  return state;
}

TEST(ProcessingThreads, TrackWhoseTemplateFailedStillEnds) {
  Fixture f(1);
  // Only track 6's sample fails in the recognizer; track 8's template is made normally.
  f.recognizer().failing_track = 6;
  auto first = goodResults(0, {6, 8});
  f.engine.finishFrame(*first, 0);
  // finishFrame of frame 0 queues one task per good result, and the two cycles below take both.
  ASSERT_EQ(f.engine.queue().size(), 2u);
  EXPECT_TRUE(f.engine.processingCycle(0));
  EXPECT_TRUE(f.engine.processingCycle(0));
  const auto error = f.engine.nextError();
  EXPECT_EQ(error.first, 0x1234abcdu);
  const std::string text = "Error in KorrinVideoWorker::processingThreadFunc: no template of this face";
  EXPECT_EQ(error.second.substr(0, text.size()), text);

  // Both tracks are gone in the next frame: track 8 waits for its match
  // decision, track 6 ends at once with its tracking-lost report.
  auto second = goodResults(1, {});
  f.engine.finishFrame(*second, 0);
  // Only track 8 is still listed: track 6 ends although its template failed, since the failed
  // cycle gave back its count.
  const auto& faces = f.engine._tracking_block.stream_tracked_faces[0];
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces.front()->track_id, 8);
  EXPECT_EQ(f.engine.posted(), (Posted{{0, 0}, {0, 0}, {0, 1}, {0, 1}}));  // tracking, template of 8, tracking, lost
}

TEST(ProcessingThreads, DebugBlockOfACreatedTemplate) {
  Fixture f(2);
  // With debug logging on, the cycle writes a block about the created template to stderr.
  f.engine.debug_log_enabled = true;
  auto face = trackFace(4, 7, 0.5f);
  f.engine.setQueue({makeTask(1, 7, 0.5f, face, ready())});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(f.engine.processingCycle(0));
  const std::string log = testing::internal::GetCapturedStderr();
  // Only the head and the tail are compared, since the time between them changes from run to run.
  const std::string head = "\n VideoWorker template created  --[[\n  - - - time: ";
  EXPECT_EQ(log.substr(0, head.size()), head);
  const std::string tail = "\n stream_id  : 1\n frame_id   : 7\n quality    : 0.5\n]]\n";
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// Threads of the engine against merges and deletions of two finishing
// stages; every count comes back to 0.
TEST(ProcessingThreads, ThreadsDrainTheQueueWhileStreamsMergeAndDelete) {
  // Fixture(2, 1, 2, kThreads) means two streams, one matching thread, a consecutive count of 2
  // and two processing threads.
  constexpr int kThreads = 2, kFrames = 40;
  Fixture f(2, 1, 2, kThreads);
  // A limit of 6 lets merged tasks overflow the queue, so trimming runs while the threads take
  // tasks.
  f.engine._processing_block.processing_queue_size_limit = 6;
  // The threads run processingThreadFunc directly and go on until stop_flag is set below.
  for (int i = 0; i < kThreads; ++i)
    f.engine._processing_block.threads[i] = std::thread([&f, i] { f.engine.processingThreadFunc(i); });

  std::vector<std::vector<std::shared_ptr<TrackedFace>>> faces(2);
  std::vector<std::thread> streams;
  for (int s = 0; s < 2; ++s) {
    streams.emplace_back([&f, &faces, s] {
      for (int frame = 0; frame < kFrames; ++frame) {
        // Each track lasts four frames: track = frame / 4 gives ten tracks per stream, with a new
        // face at frame % 4 == 0.
        const int track = frame / 4;
        if (frame % 4 == 0) faces[s].push_back(trackFace(track, frame, 1.0f));
        auto& face = faces[s].back();
        std::vector<std::int32_t> ended;
        if (frame % 4 == 3) ended.push_back(track);
        // One task per frame: a track's first frame is its best-quality priority task with quality
        // 1.0, later frames drop by 0.01 each (0.99, 0.98, 0.97), and its last frame (frame % 4 ==
        // 3) also names it as ended.
        f.engine.updateProcessingQueue(
            s, {makeTask(s, frame, 1.0f - 0.01f * (frame % 4), face, {true, frame % 4 == 0, frame % 4 == 0, true})},
            ended);
      }
    });
  }
  for (auto& t : streams) t.join();

  auto settled = [&] {
    for (auto& list : faces) {
      for (auto& face : list) {
        if (face->in_template_processing.load() != 0) return false;
      }
    }
    return true;
  };
  // Matching side: report every decision so that waiting tracks go on.
  while (!settled()) {
    std::vector<MatchingTask> taken;
    {
      std::lock_guard<std::mutex> lock(f.engine._matching_block.matching_queue_mutex);
      taken.swap(f.engine._matching_block.matching_queue);
    }
    for (auto& m : taken) m.tracked_face->pending_matching_count.fetch_sub(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The threads are stopped only after every face's count is 0.
  f.engine._processing_block.stop_flag = true;
  for (int i = 0; i < kThreads; ++i) f.engine._processing_block.threads[i].join();

  EXPECT_TRUE(f.engine.queue().empty());
  EXPECT_EQ(f.engine.nextError().first, 0u);
  // Trimming may drop many tasks, so only that some templates were made is required.
  EXPECT_GT(f.recognizers[0]->made.load() + f.recognizers[1]->made.load(), 0);
}

}  // namespace
}  // namespace lumivex_test
