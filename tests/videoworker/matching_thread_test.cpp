// The matching cycle: queue draining, stale drops, trimming, the search of
// every template and the entries it gives, and failures on the thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_engine_components.hpp"
#include "match_test_support.hpp"

namespace lumivex_test {
namespace {

// Takes settings by value, so a test can adjust a copy of engineTestSettings before building.
std::unique_ptr<ObservedEngine> observedEngine(EngineSettings s = engineTestSettings()) {
  return std::make_unique<ObservedEngine>(s);
}

TEST(MatchingCycle, EmptyQueueIsIdle) {
  auto engine = observedEngine();
  EXPECT_FALSE(engine->matchingCycle());
  EXPECT_EQ(engine->queuedPosts(), 0u);
}

// No database is installed, so the scripted row never shows in the post. The template is reported
// not found: one entry with person and element kNone and distance and score 0. The task's stream,
// frame and quality are copied into the post, and the face's pending count, raised to 1 by
// queueTask, goes back to 0.
TEST(MatchingCycle, WithoutDatabaseEveryTemplateIsNotFound) {
  EngineSettings s = engineTestSettings();
  s.report_all_search_results = true;  // reports every result, found or not
  auto engine = observedEngine(s);
  auto face = makeFace(7);
  queueTask(*engine, face, 1, 4, {{0, 0.1f}}, 0.75f);
  EXPECT_TRUE(engine->matchingCycle());
  const auto posts = engine->deliver();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].stream_id, 1);
  EXPECT_EQ(posts[0].frame_id, 4);
  EXPECT_FLOAT_EQ(posts[0].quality, 0.75);
  EXPECT_EQ(posts[0].person_ids, std::vector<std::uint64_t>{kNone});
  EXPECT_EQ(posts[0].element_ids, std::vector<std::uint64_t>{kNone});
  EXPECT_EQ(posts[0].distances, std::vector<float>{0});
  EXPECT_EQ(posts[0].scores, std::vector<float>{0});
  EXPECT_EQ(face->pending_matching_count.load(), 0);
  EXPECT_TRUE(engine->_matching_block.matching_queue.empty());
}

// The entries of one searched template.
struct SearchCase {
  const char* name;
  bool report_all;
  std::vector<float> thresholds;
  std::int32_t k;
  std::vector<Row> rows;
  std::vector<std::uint64_t> persons;  // of the posted entries
  std::vector<float> distances;
};

TEST(MatchingCycle, SearchEntries) {
  const std::vector<SearchCase> cases = {
      {"found", false, {0.5f, 0.5f}, 1, {{1, 0.25f}}, {101}, {0.25f}},
      {"distance equal to the threshold is not found", true, {0.5f, 0.5f}, 1, {{0, 0.5f}}, {kNone, 100}, {0, 0.5f}},
      {"k 3 over 2 elements ignores the -1 rows", false, {0.5f, 0.5f}, 3, {{1, 0.1f}, {0, 0.2f}}, {101, 100},
       {0.1f, 0.2f}},
      {"rows above their own threshold are left out", false, {0.5f, 0.15f}, 2, {{0, 0.1f}, {1, 0.2f}}, {100},
       {0.1f}},
      {"not found lists a second row under its own larger threshold", false, {0.1f, 0.9f}, 2,
       {{0, 0.2f}, {1, 0.3f}}, {kNone, 101}, {0, 0.3f}},
      {"report all: the not-found entry, then every row", true, {0.1f, 0.1f}, 3, {{1, 0.2f}, {0, 0.3f}},
       {kNone, 101, 100}, {0, 0.2f, 0.3f}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings s = engineTestSettings();
    s.report_all_search_results = c.report_all;
    // Set in every case so a not-found template still gives a post, which the single-post
    // assertion needs.
    s.not_found_match_found_callback = true;
    s.search_k = c.k;
    auto engine = observedEngine(s);
    auto recognizer = setScriptedDatabase(*engine, c.thresholds);
    auto face = makeFace(3);
    queueTask(*engine, face, 0, 9, c.rows);
    ASSERT_TRUE(engine->matchingCycle());
    const auto posts = engine->deliver();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].person_ids, c.persons);
    EXPECT_EQ(posts[0].distances, c.distances);
    // Exactly one search per cycle, with the configured k even when k exceeds the database size.
    // In the k 3 case, slot 2 comes back as index -1 and is skipped.
    EXPECT_EQ(recognizer->ks, std::vector<std::int64_t>{c.k});
    EXPECT_TRUE(engine->takeErrors().empty());
  }
}

// Element ids and rates are taken from the search row, not recomputed. Row position 1 gives
// element 1001, and distance 0.25 gives far 0.025, frr 0.05 and score 0.75.
TEST(MatchingCycle, EntriesCarryTheRowsRatesAndIds) {
  auto engine = observedEngine();
  setScriptedDatabase(*engine, {0.5f, 0.5f});
  auto face = makeFace(3);
  queueTask(*engine, face, 0, 2, {{1, 0.25f}});
  ASSERT_TRUE(engine->matchingCycle());
  const auto posts = engine->deliver();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].element_ids, std::vector<std::uint64_t>{1001});
  EXPECT_EQ(posts[0].far_rates, std::vector<float>{0.025f});
  EXPECT_EQ(posts[0].frr_rates, std::vector<float>{0.05f});
  EXPECT_EQ(posts[0].scores, std::vector<float>{0.75f});
}

// min_frame_ids[0] = 10 makes stream 0's frame 5 stale. That task is dropped without a search, and
// its face keeps pending count 1 and no match count. Frame 10 is matched and its count given back.
TEST(MatchingCycle, TasksBeforeTheStreamsResetAreDroppedAsTheyAre) {
  auto engine = observedEngine();
  setScriptedDatabase(*engine, {0.5f});
  auto old_face = makeFace(1);
  auto new_face = makeFace(2);
  engine->min_frame_ids[0] = 10;
  queueTask(*engine, old_face, 0, 5, {{0, 0.1f}});
  queueTask(*engine, new_face, 0, 10, {{0, 0.1f}});
  ASSERT_TRUE(engine->matchingCycle());
  const auto posts = engine->deliver();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].frame_id, 10);
  EXPECT_EQ(old_face->pending_matching_count.load(), 1);
  EXPECT_EQ(old_face->database_match_count, 0);
  EXPECT_EQ(new_face->pending_matching_count.load(), 0);
  EXPECT_TRUE(engine->_matching_block.matching_queue.empty());
}

// Six tasks against a limit of 4 leave three. The warning's count 3 is the number skipped. Unlike
// stale drops, trimmed tasks give back their pending counts, so every face ends at 0.
TEST(MatchingCycle, LimitFourKeepsThreeNewestOfEveryStreamInTurn) {
  EngineSettings s = engineTestSettings();
  s.matching_queue_size_limit = 4;
  auto engine = observedEngine(s);
  setScriptedDatabase(*engine, {0.5f});
  std::vector<std::shared_ptr<TrackedFace>> faces;
  // Stream 0: frames 1, 2, 3, 4; stream 1: frames 7, 8.
  const std::pair<int, int> tasks[] = {{0, 1}, {1, 7}, {0, 2}, {0, 3}, {1, 8}, {0, 4}};
  for (const auto& t : tasks) {
    // Each face's track id equals its frame id, so a failing count check below names the frame.
    faces.push_back(makeFace(t.second));
    queueTask(*engine, faces.back(), t.first, t.second, {{0, 0.1f}});
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->matchingCycle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n Osprane VideoWorker WARNING: skip 3 templates in matching queue\n\n");
  std::vector<std::int64_t> frames;
  for (const MatchPost& p : engine->deliver()) frames.push_back(p.frame_id);
  // Kept: the newest of stream 0 (4), of stream 1 (8), then the next of
  // stream 0 (3); reported stream by stream in queue order.
  EXPECT_EQ(frames, (std::vector<std::int64_t>{3, 4, 8}));
  for (const auto& f : faces) EXPECT_EQ(f->pending_matching_count.load(), 0) << f->track_id;
  // faces[0], faces[1] and faces[2] hold frames 1, 7 and 2, the three trimmed tasks, so none of
  // them counted a database match.
  EXPECT_EQ(faces[0]->database_match_count, 0);
  EXPECT_EQ(faces[1]->database_match_count, 0);
  EXPECT_EQ(faces[2]->database_match_count, 0);
}

// A limit of 0 turns trimming off: five tasks on one stream all post, and no warning is printed.
TEST(MatchingCycle, LimitOfZeroNeverTrims) {
  EngineSettings s = engineTestSettings();
  s.matching_queue_size_limit = 0;
  auto engine = observedEngine(s);
  setScriptedDatabase(*engine, {0.5f});
  for (int i = 0; i < 5; ++i) queueTask(*engine, makeFace(i), 0, i, {{0, 0.1f}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->matchingCycle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(engine->deliver().size(), 5u);
}

// on_search sets search_k to 1 during the first search, yet both searches of that cycle still use
// 5: the cycle reads search_k once, before searching, and then searches once per task. The next
// cycle picks up 1.
TEST(MatchingCycle, SearchKIsReadOncePerCycle) {
  EngineSettings s = engineTestSettings();
  s.search_k = 5;
  auto engine = observedEngine(s);
  auto recognizer = setScriptedDatabase(*engine, {0.5f, 0.5f});
  recognizer->on_search = [&] { engine->_matching_block.search_k.store(1); };
  queueTask(*engine, makeFace(1), 0, 1, {{0, 0.1f}});
  queueTask(*engine, makeFace(2), 0, 2, {{1, 0.1f}});
  ASSERT_TRUE(engine->matchingCycle());
  EXPECT_EQ(recognizer->ks, (std::vector<std::int64_t>{5, 5}));
  queueTask(*engine, makeFace(3), 0, 3, {{1, 0.1f}});
  ASSERT_TRUE(engine->matchingCycle());
  EXPECT_EQ(recognizer->ks.back(), 1);
}

// arrange alters the engine or recognizer before the tasks are queued; code and message are what
// the single recorded error must carry.
struct FailureCase {
  const char* name;
  std::function<void(KorrinVideoWorker&, ScriptedRecognizer&)> arrange;
  std::vector<Row> rows;
  std::uint32_t code;
  std::string message;
};

// The tasks sit on streams 0 and 1 and are queued before the thread starts. Whatever fails, both
// faces must end with pending count 0 and no post may be queued. In 'first row missing' the empty
// script makes slot 0 come back as index -1, which trips 'found_j >= 0'.
TEST(MatchingThread, FailuresAreQueuedAndGiveBackThePendingCounts) {
  const std::vector<FailureCase> cases = {
      {"database without index",
       [](KorrinVideoWorker& e, ScriptedRecognizer&) { e._matching_block.database_index.reset(); },
       {{0, 0.1f}},
       0xc1a7b6ec,
       "Error in KorrinVideoWorker::matchingThreadFunc: Assertion 'database.empty() == !database_index' failed, "
       "error code: 0xc1a7b6ec."},
      {"index without database", [](KorrinVideoWorker& e, ScriptedRecognizer&) { e._matching_block.database.clear(); },
       {{0, 0.1f}},
       0xc1a7b6ec,
       "Error in KorrinVideoWorker::matchingThreadFunc: Assertion 'database.empty() == !database_index' failed, "
       "error code: 0xc1a7b6ec."},
      {"first row missing", [](KorrinVideoWorker&, ScriptedRecognizer&) {}, {}, 0xaa4f0040,
       "Error in KorrinVideoWorker::matchingThreadFunc: Assertion 'found_j >= 0' failed, error code: 0xaa4f0040."},
      {"standard exception",
       [](KorrinVideoWorker&, ScriptedRecognizer& r) { r.on_search = [] { throw std::runtime_error("search broke"); }; },
       {{0, 0.1f}},
       0xbb7e2ddd,
       "std::exception in KorrinVideoWorker::matchingThreadFunc: search broke"},
      {"anything else", [](KorrinVideoWorker&, ScriptedRecognizer& r) { r.on_search = [] { throw 42; }; },
       {{0, 0.1f}},
       0x179d8215,
       "Error ... in KorrinVideoWorker::matchingThreadFunc"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = observedEngine();
    auto recognizer = setScriptedDatabase(*engine, {0.5f});
    c.arrange(*engine, *recognizer);
    auto a = makeFace(1);
    auto b = makeFace(2);
    queueTask(*engine, a, 0, 1, c.rows);
    queueTask(*engine, b, 1, 1, c.rows);
    engine->startMatchingThread();
    std::deque<nyx::utils::rassert::Error> errors;
    // Polls up to 2000 times at 5 ms apart, about ten seconds, and stops at the first non-empty
    // drain.
    for (int i = 0; i < 2000 && errors.empty(); ++i) {
      errors = engine->takeErrors();
      if (errors.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The thread is stopped before the counts are read, so it is no longer touching the faces.
    engine->stopMatchingThread();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, c.code);
    EXPECT_EQ(errors[0].message, c.message);
    // The thread went on, and the lost tasks released their faces.
    EXPECT_EQ(a->pending_matching_count.load(), 0);
    EXPECT_EQ(b->pending_matching_count.load(), 0);
    EXPECT_EQ(engine->queuedPosts(), 0u);
  }
}

TEST(MatchingThread, MatchesWhileOtherThreadsQueueAndReadTheFaces) {
  EngineSettings s = engineTestSettings();
  s.consecutive_match_count_for_match_found_callback = 2;
  auto engine = observedEngine(s);
  setScriptedDatabase(*engine, {0.5f, 0.5f});
  std::vector<std::shared_ptr<TrackedFace>> faces = {makeFace(1), makeFace(2)};
  engine->startMatchingThread();
  std::atomic<bool> done{false};
  // Takes each stream's tracked_faces_mutex and reads need_more_match_results while the matching
  // thread updates the faces, so unguarded access to those fields shows under a race detector.
  // volatile keeps the read from being optimized away.
  std::thread reader([&] {
    while (!done.load()) {
      for (int stream = 0; stream < 2; ++stream) {
        std::lock_guard<std::mutex> lock(engine->_tracking_block.tracked_faces_mutex[stream]);
        volatile bool more = faces[stream]->need_more_match_results;
        (void)more;
      }
      std::this_thread::yield();
    }
  });
  for (int frame = 0; frame < 20; ++frame) {
    // Twenty frames per stream, each row pointing at the stream's own element (position equals
    // stream) at distance 0.1, under threshold 0.5.
    for (int stream = 0; stream < 2; ++stream) queueTask(*engine, faces[stream], stream, frame, {{stream, 0.1f}});
  }
  waitUntil([&] {
    return faces[0]->pending_matching_count.load() == 0 && faces[1]->pending_matching_count.load() == 0;
  });
  done.store(true);
  reader.join();
  engine->stopMatchingThread();
  EXPECT_EQ(faces[0]->pending_matching_count.load(), 0);
  EXPECT_EQ(faces[1]->pending_matching_count.load(), 0);
  // Per stream a report of the first two results, then one per result.
  const auto posts = engine->deliver();
  // Per stream, result 1 posts nothing, result 2 posts two, and results 3 to 20 post one each: 2 +
  // 18 = 20, so 40 in all.
  EXPECT_EQ(posts.size(), 40u);
  EXPECT_TRUE(engine->takeErrors().empty());
}

// Builds the database through setDatabase with the fake VectorRecognizer. The query (9.5, 0, 0) is
// expected 0.5 from element 8's template (10, 0, 0), under threshold 1.0, and far from element 7's
// (0, 0, 0). So with k 2 only element 8, person 80, is posted.
TEST(MatchingThread, MatchesAgainstTheDatabaseThatSetDatabaseBuilt) {
  using fake_components::VectorRecognizer;
  using fake_components::VectorTemplate;
  EngineSettings s = engineTestSettings();
  s.matching_threads_count = 1;
  s.search_k = 2;
  auto engine = observedEngine(s);
  auto recognizer = std::make_shared<VectorRecognizer>();
  engine->_free_recognizer = recognizer;
  engine->_matching_block.recognizer4matching = recognizer;
  VectorTemplate near_zero("fake_method", {0, 0, 0}), near_ten("fake_method", {10, 0, 0});
  const std::uint64_t elements[] = {7, 8}, persons[] = {70, 80};
  const TemplateImpl* templates[] = {&near_zero, &near_ten};
  const float thresholds[] = {1.0f, 1.0f};
  engine->setDatabase(0, 2, elements, persons, templates, thresholds);  // restarts the matching thread
  auto face = makeFace(4);
  // Queued by hand because queueTask would attach a ScriptedTemplate, and this search needs a
  // VectorTemplate query. The count is raised before the push, as in queueTask.
  MatchingTask task;
  task.stream_id = 1;
  task.frame_id = 3;
  task.sample._id = 4;
  task.face_template = std::make_shared<VectorTemplate>("fake_method", std::vector<float>{9.5f, 0, 0});
  task.tracked_face = face;
  face->pending_matching_count.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(engine->_matching_block.matching_queue_mutex);
    engine->_matching_block.matching_queue.push_back(task);
  }
  waitUntil([&] { return face->pending_matching_count.load() == 0; });
  engine->stopMatchingThread();
  const auto posts = engine->deliver();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].person_ids, std::vector<std::uint64_t>{80});
  EXPECT_EQ(posts[0].element_ids, std::vector<std::uint64_t>{8});
  EXPECT_FLOAT_EQ(posts[0].distances[0], 0.5f);
  // The face remembers the matched person id, 80.
  EXPECT_EQ(face->last_match, 80u);
  EXPECT_TRUE(engine->takeErrors().empty());
}

}  // namespace
}  // namespace lumivex_test
