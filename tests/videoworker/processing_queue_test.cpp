// Merging a frame's tasks into the processing queue: groups ordered by
// quality, one best mark, readiness, group limits, deletions, the checks and
// tasks from before a stream reset.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/error_capture.hpp"
#include "processing_test_support.hpp"

namespace lumivex_test {
namespace {

// Collects qualities in queue order, so one comparison checks both membership and ordering.
std::vector<float> qualitiesOf(const std::vector<ProcessingTask>& queue) {
  std::vector<float> q;
  for (const auto& t : queue) q.push_back(t.quality);
  return q;
}

// Merges of 0.5, 0.7 and 0.6 come out ordered 0.7, 0.6, 0.5, with the best mark only on the first.
// in_template_processing counts the face's three queued tasks.
TEST(ProcessingQueue, GroupIsOrderedByQualityWithOneBestMark) {
  ProbeEngine engine(processingSettings(1, 1, 1, 3));
  auto face = trackFace(4);
  engine.updateProcessingQueue(0, {makeTask(0, 1, 0.5f, face, {true, true, true, false})}, {});
  engine.updateProcessingQueue(0, {makeTask(0, 2, 0.7f, face, {true, true, true, false})}, {});
  engine.updateProcessingQueue(0, {makeTask(0, 3, 0.6f, face, {true, false, false, false})}, {});

  const auto queue = engine.queue();
  EXPECT_EQ(qualitiesOf(queue), (std::vector<float>{0.7f, 0.6f, 0.5f}));
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].frame_id, 2);
  EXPECT_TRUE(queue[0].this_is_best_quality);
  EXPECT_FALSE(queue[1].this_is_best_quality);
  EXPECT_FALSE(queue[2].this_is_best_quality);
  // Only the best is ready: the last merged task did not have enough results pending.
  EXPECT_TRUE(queue[0].priority);
  EXPECT_FALSE(queue[1].priority);
  EXPECT_FALSE(queue[2].priority);
  EXPECT_EQ(face->in_template_processing.load(), 3);

  // A task with enough pending results makes the whole group ready.
  engine.updateProcessingQueue(0, {makeTask(0, 4, 0.55f, face, {true, false, false, true})}, {});
  const auto after = engine.queue();
  EXPECT_EQ(qualitiesOf(after), (std::vector<float>{0.7f, 0.6f, 0.55f}));
  for (const auto& t : after) EXPECT_TRUE(t.priority);
  EXPECT_EQ(face->in_template_processing.load(), 3);
}

// With room for one task, the second replaces the first only when its quality is strictly higher;
// either way the face's count stays 1.
TEST(ProcessingQueue, FullGroupKeepsOnlyStrictlyBetterSamples) {
  struct Case {
    const char* name;
    float first, second;
    bool second_wants_more;
    std::vector<float> expected;
    int expected_count;
  };
  const Case cases[] = {
      {"better replaces", 0.5f, 0.8f, true, {0.8f}, 1},
      {"worse is dropped", 0.5f, 0.3f, true, {0.5f}, 1},
      {"equal is dropped", 0.5f, 0.5f, true, {0.5f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeEngine engine(processingSettings(1, 1, 1, 1));
    auto face = trackFace(2);
    engine.updateProcessingQueue(0, {makeTask(0, 1, c.first, face)}, {});
    engine.updateProcessingQueue(0, {makeTask(0, 2, c.second, face, {c.second_wants_more})}, {});
    EXPECT_EQ(qualitiesOf(engine.queue()), c.expected);
    EXPECT_EQ(face->in_template_processing.load(), c.expected_count);
  }

  // Without the wish for more results a second task never enlarges the group.
  ProbeEngine engine(processingSettings(1, 1, 1, 3));
  auto face = trackFace(2);
  engine.updateProcessingQueue(0, {makeTask(0, 1, 0.5f, face)}, {});
  engine.updateProcessingQueue(0, {makeTask(0, 2, 0.6f, face, {false})}, {});
  EXPECT_EQ(qualitiesOf(engine.queue()), (std::vector<float>{0.6f}));
  EXPECT_EQ(face->in_template_processing.load(), 1);
}

// Deleting track 7 on stream 0 drops its 0.6 and 0.4 tasks but keeps the ready 0.9 one. Stream 1's
// task with the same track id stays, so deletions match by stream as well as by track id.
TEST(ProcessingQueue, DeletedTrackKeepsOnlyItsReadyTaskAndOtherStreamsAreUntouched) {
  ProbeEngine engine(processingSettings(2, 1, 1, 3));
  auto face = trackFace(7);
  auto other_stream_face = trackFace(7);
  engine.updateProcessingQueue(0,
                               {makeTask(0, 1, 0.9f, face, {true, true, true, false}),
                                makeTask(0, 2, 0.6f, face), makeTask(0, 3, 0.4f, face)},
                               {});
  engine.updateProcessingQueue(1, {makeTask(1, 1, 0.3f, other_stream_face)}, {});
  ASSERT_EQ(engine.queue().size(), 4u);

  engine.updateProcessingQueue(0, {}, {7});
  const auto queue = engine.queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].stream_id, 0);
  EXPECT_TRUE(queue[0].priority);
  EXPECT_EQ(queue[0].quality, 0.9f);
  EXPECT_EQ(queue[1].stream_id, 1);
  EXPECT_EQ(face->in_template_processing.load(), 1);
  EXPECT_EQ(other_stream_face->in_template_processing.load(), 1);
}

TEST(ProcessingQueue, BrokenTasksAndGroupsAreRefusedAndTheirCountsGivenBack) {
  using Face = std::shared_ptr<TrackedFace>;
  struct Case {
    const char* name;
    // The queue before the frame, of the face `queued`.
    std::function<std::vector<ProcessingTask>(const Face& queued)> queue;
    // The frame's failing task, of the face `fresh`.
    std::function<ProcessingTask(const Face& queued, const Face& fresh)> task;
    std::string message;
  };
  // Each case makes the middle task fail. In 'group out of order' the seeded group runs 0.2 then
  // 0.4, against the descending rule, and in 'best mark after the first' the mark sits on the
  // second task. Either way, a new task of that face exposes the fault.
  const Case cases[] = {
      {"no face", [](const Face&) { return std::vector<ProcessingTask>{}; },
       [](const Face&, const Face&) { return makeTask(0, 5, 0.5f, nullptr, {}, 3); },
       "Assertion 'ntask.tracked_face' failed, error code: 0x91e1671e."},
      {"other stream", [](const Face&) { return std::vector<ProcessingTask>{}; },
       [](const Face&, const Face& fresh) { return makeTask(1, 5, 0.5f, fresh); },
       "Assertion 'ntask.stream_id == stream_id' failed, error code: 0xb04d00bb."},
      {"other face of the same track",
       [](const Face& queued) { return std::vector<ProcessingTask>{makeTask(0, 1, 0.5f, queued)}; },
       [](const Face&, const Face& fresh) { return makeTask(0, 5, 0.5f, fresh); },
       "Assertion 'processing_task[j].tracked_face == ntask.tracked_face' failed, error code: 0x36ab49e5."},
      {"group out of order",
       [](const Face& queued) {
         return std::vector<ProcessingTask>{makeTask(0, 1, 0.2f, queued), makeTask(0, 2, 0.4f, queued)};
       },
       [](const Face& queued, const Face&) { return makeTask(0, 5, 0.1f, queued); },
       "Assertion 'processing_task[found_j[k]].quality >= processing_task[found_j[k + 1]].quality' failed, "
       "error code: 0x57bd8621."},
      {"best mark after the first",
       [](const Face& queued) {
         return std::vector<ProcessingTask>{makeTask(0, 1, 0.4f, queued), makeTask(0, 2, 0.2f, queued, {true, true})};
       },
       [](const Face& queued, const Face&) { return makeTask(0, 5, 0.1f, queued); },
       "Assertion '!processing_task[found_j[k + 1]].this_is_best_quality' failed, error code: 0xbedf3048."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeEngine engine(processingSettings(2, 1, 1, 3));
    const Face queued = trackFace(3), fresh = trackFace(3), later = trackFace(9);
    engine.setQueue(c.queue(queued));
    // Recorded after setQueue, so the check below compares against whatever count the seeded queue
    // left on queued.
    const int queued_count = queued->in_template_processing.load();
    const std::vector<ProcessingTask> tasks{makeTask(0, 4, 0.9f, trackFace(8)), c.task(queued, fresh),
                                            makeTask(0, 5, 0.5f, later)};
    EXPECT_EQ(messageOf([&] { engine.updateProcessingQueue(0, tasks, {}); }), c.message);
    // The task merged before the failing one stays; the failing task's and
    // the later task's counts are given back.
    EXPECT_EQ(tasks[0].tracked_face->in_template_processing.load(), 1);
    EXPECT_EQ(queued->in_template_processing.load(), queued_count);
    EXPECT_EQ(fresh->in_template_processing.load(), 0);
    EXPECT_EQ(later->in_template_processing.load(), 0);
    // c.queue is called again with a throwaway face only to get the seeded queue's length; the one
    // added task is track 8's.
    EXPECT_EQ(engine.queue().size(), c.queue(trackFace(3)).size() + 1);
  }
}

// Once min_frame_ids[0] is 10, stream 0's frame-3 task leaves the queue when frame 12 of the same
// track id arrives, and gives back its count. The new task forms a group of its own, and stream
// 1's frame-3 task stays untouched.
TEST(ProcessingQueue, TasksFromBeforeAResetLeaveAndNeverJoinANewGroup) {
  ProbeEngine engine(processingSettings(2, 1, 1, 3));
  auto old_face = trackFace(4);
  auto other_stream_face = trackFace(4);
  engine.updateProcessingQueue(0, {makeTask(0, 3, 0.9f, old_face, {true, true, true})}, {});
  engine.updateProcessingQueue(1, {makeTask(1, 3, 0.9f, other_stream_face, {true, true, true})}, {});
  engine.min_frame_ids[0] = 10;

  // The stream's tracker hands out track id 4 again after the reset.
  auto new_face = trackFace(4);
  engine.updateProcessingQueue(0, {makeTask(0, 12, 0.5f, new_face, {true, true, true})}, {});
  const auto queue = engine.queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].stream_id, 1);
  EXPECT_EQ(queue[1].tracked_face, new_face);
  EXPECT_EQ(old_face->in_template_processing.load(), 0);
  EXPECT_EQ(other_stream_face->in_template_processing.load(), 1);
  EXPECT_EQ(new_face->in_template_processing.load(), 1);
}

}  // namespace
}  // namespace lumivex_test
