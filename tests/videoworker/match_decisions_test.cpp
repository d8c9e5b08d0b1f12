// Match decisions: runs of results per track, when a report is due, what it
// carries, the squeeze rule, the single-frame liveness gate, and the
// counters and checks around them.
#include <gtest/gtest.h>

#include <regex>

#include "match_test_support.hpp"
#include "support/error_capture.hpp"

namespace lumivex_test {
namespace {

// Person A is element 0, B element 1 (threshold 0.5 each); N: not found.
const std::vector<Row> A = {{0, 0.1f}};
// B hits element 1 at the same distance as A, and the tests see it as person 101. Switching
// between A and B changes the matched person without passing through a not-found result.
const std::vector<Row> B = {{1, 0.1f}};
// Distance 0.9 is above element 0's threshold of 0.5, so this row gives a not-found result rather
// than a weak match of A.
const std::vector<Row> N = {{0, 0.9f}};

// The constructor body can read `liveness` because every default member initializer runs before
// the body starts. Each result of one fixture therefore goes to the same track and is judged by
// the same scripted estimator.
struct Fixture {
  explicit Fixture(EngineSettings s) : engine(std::make_unique<ObservedEngine>(s)) {
    recognizer = setScriptedDatabase(*engine, {0.5f, 0.5f});
    engine->liveness_2d_estimator = liveness;
  }
  // One cycle of one result on `face`: the posts it gives, one per entry.
  std::vector<MatchPost> result(const std::vector<Row>& rows, std::int32_t frame, float quality = 0.5f) {
    // The task is queued on stream 0 for `face`. The matching thread is never started here, so the
    // cycle below runs on the test thread, and `deliver` returns the posts that cycle produced.
    queueTask(*engine, face, 0, frame, rows, quality);
    EXPECT_TRUE(engine->matchingCycle());
    return engine->deliver();
  }
  std::unique_ptr<ObservedEngine> engine;
  std::shared_ptr<ScriptedRecognizer> recognizer;
  std::shared_ptr<ScriptedLiveness2D> liveness = std::make_shared<ScriptedLiveness2D>();
  // Track id 5 is the `track_id` that the debug log in DebugBlocks expects.
  std::shared_ptr<TrackedFace> face = makeFace(5);
};

// Sets how many same-person results in a row a track needs before its first report.
EngineSettings consecutive(int n) {
  EngineSettings s = engineTestSettings();
  s.consecutive_match_count_for_match_found_callback = n;
  return s;
}

std::vector<std::int64_t> framesOf(const std::vector<MatchPost>& posts) {
  std::vector<std::int64_t> f;
  for (const MatchPost& p : posts) f.push_back(p.frame_id);
  return f;
}

using Frames = std::vector<std::int64_t>;

// Trace with n = 3. Frames 1 and 2 are held back, and the track keeps asking for more results.
// Frame 3 completes the run, and all three entries come out as person 100. From then on each
// result is reported alone and nothing stays in `match_history`. After four results the match
// count is 4 and no task is still pending.
TEST(MatchDecisions, RunOfThreeIsReportedWholeThenEveryFurtherResult) {
  Fixture f(consecutive(3));
  EXPECT_TRUE(f.result(A, 1).empty());
  EXPECT_TRUE(f.face->need_more_match_results);
  EXPECT_TRUE(f.result(A, 2).empty());
  const auto third = f.result(A, 3);
  EXPECT_EQ(framesOf(third), (Frames{1, 2, 3}));
  for (const MatchPost& p : third) EXPECT_EQ(p.person_ids[0], 100u);
  EXPECT_FALSE(f.face->need_more_match_results);
  EXPECT_EQ(framesOf(f.result(A, 4)), (Frames{4}));
  EXPECT_TRUE(f.face->match_history.empty());
  EXPECT_EQ(f.face->database_match_count, 4);
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
}

// Frames 1 and 2 are A and frames 3 and 4 are B. B at frame 3 starts a new run, so frame 5
// completes the run {3, 4, 5}, not one counted from frame 1.
TEST(MatchDecisions, AnotherPersonRestartsTheRun) {
  Fixture f(consecutive(3));
  for (int frame = 1; frame <= 4; ++frame) EXPECT_TRUE(f.result(frame <= 2 ? A : B, frame).empty()) << frame;
  const auto fifth = f.result(B, 5);
  EXPECT_EQ(framesOf(fifth), (Frames{3, 4, 5}));
  for (const MatchPost& p : fifth) EXPECT_EQ(p.person_ids[0], 101u);
  EXPECT_EQ(f.face->last_match, 101u);
}

// The match and unmatch counters exclude each other. The not-found at frame 2 sets unmatch to 1
// and clears the match count and history. The next A sets match to 1 and clears unmatch to 0.
TEST(MatchDecisions, NotFoundEndsARunSilently) {
  Fixture f(consecutive(2));
  EXPECT_TRUE(f.result(A, 1).empty());
  EXPECT_TRUE(f.result(N, 2).empty());
  EXPECT_EQ(f.face->database_unmatch_count, 1);
  EXPECT_EQ(f.face->database_match_count, 0);
  EXPECT_TRUE(f.face->match_history.empty());
  EXPECT_TRUE(f.result(A, 3).empty());
  EXPECT_EQ(f.face->database_match_count, 1);
  EXPECT_EQ(f.face->database_unmatch_count, 0);
}

TEST(MatchDecisions, NotFoundRunIsReportedWithTheOption) {
  EngineSettings s = consecutive(2);
  s.not_found_match_found_callback = true;
  Fixture f(s);
  EXPECT_TRUE(f.result(N, 1).empty());
  const auto posts = f.result(N, 2);
  EXPECT_EQ(framesOf(posts), (Frames{1, 2}));
  for (const MatchPost& p : posts) {
    // The largest 64-bit unsigned value, which stands for no person in not-found reports.
    EXPECT_EQ(p.person_ids[0], 18446744073709551615u);
    EXPECT_EQ(p.element_ids[0], kNone);
  }
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
}

// Builds a cycle by hand, so that `decideMatches` and `reportMatches` can be checked one after the
// other. Each task adds one to the track's pending count, which is what the two steps give back.
TEST(MatchDecisions, ReportRecordOfANotFoundRun) {
  EngineSettings s = consecutive(2);
  s.not_found_match_found_callback = true;
  auto engine = std::make_unique<ObservedEngine>(s);
  auto face = makeFace(5);
  // Decided directly: two not-found results, the second reported.
  MatchingCycle cycle;
  cycle.streams.resize(2);
  for (int frame = 1; frame <= 2; ++frame) {
    MatchingTask task;
    task.stream_id = 0;
    task.frame_id = frame;
    // Frame 1 has the higher quality, so the record's sample must come from frame 1 even though
    // frame 2 completes the run.
    task.quality = frame == 1 ? 0.9f : 0.4f;
    task.sample.setFrameId(frame);
    task.tracked_face = face;
    face->pending_matching_count.fetch_add(1);
    cycle.tasks.push_back(task);
    cycle.released.push_back(false);
    MatchData md;
    md.frame_id = frame;
    md.quality = task.quality;
    md.sample = task.sample;
    md.search_result.push_back({kNone, kNone, 0, 0, 0, 0});
    // `positions` holds indices into `cycle.tasks`, and `found` and `matches` run in parallel with
    // it.
    cycle.streams[0].positions.push_back(cycle.tasks.size() - 1);
    cycle.streams[0].found.push_back(false);
    cycle.streams[0].matches.push_back(md);
  }
  engine->decideMatches(cycle);
  ASSERT_EQ(cycle.records.size(), 1u);
  const auto& r = cycle.records[0];
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.person_id, 18446744073709551615u);
  EXPECT_EQ(r.stream_id, 0);
  EXPECT_EQ(r.tracked_face, face);
  EXPECT_EQ(r.sample.frameId(), 1);  // the highest quality entry
  ASSERT_EQ(r.matches.size(), 2u);
  // The record is tied to task index 1, the task that completed the run.
  EXPECT_EQ(cycle.record_tasks, std::vector<std::size_t>{1});
  EXPECT_EQ(face->pending_matching_count.load(), 1);  // the first was released, the second waits for its report
  engine->reportMatches(cycle);
  EXPECT_EQ(face->pending_matching_count.load(), 0);
}

// Once reported, the track is finalized. The result at frame 3 neither posts nor enters history,
// and the match count stays at 2.
TEST(MatchDecisions, SingleMatchModeReportsOnceAndFinalizes) {
  EngineSettings s = consecutive(2);
  s.single_match_mode = true;
  Fixture f(s);
  EXPECT_TRUE(f.result(A, 1).empty());
  EXPECT_EQ(framesOf(f.result(A, 2)), (Frames{1, 2}));
  EXPECT_TRUE(f.face->match_finalized);
  EXPECT_TRUE(f.result(A, 3).empty());
  EXPECT_TRUE(f.face->match_history.empty());
  EXPECT_EQ(f.face->database_match_count, 2);
  EXPECT_TRUE(f.face->match_finalized);
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
}

// With report-all, each result is posted at once, even with a run length of 3, and a not-found
// result is posted too.
TEST(MatchDecisions, ReportAllGivesEveryResultItsOwnReport) {
  EngineSettings s = consecutive(3);
  s.report_all_search_results = true;
  Fixture f(s);
  EXPECT_EQ(framesOf(f.result(A, 1)), (Frames{1}));
  EXPECT_EQ(framesOf(f.result(N, 2)), (Frames{2}));
  EXPECT_EQ(framesOf(f.result(A, 3)), (Frames{3}));
  EXPECT_TRUE(f.face->match_history.empty());
}

// A finalized track under report-all must give no record and raise no error, whether results are A
// or not-found. The same holds on the matching thread, and there no post is queued.
TEST(MatchDecisions, FinalizedTrackUnderReportAllGivesNoRecord) {
  EngineSettings s = consecutive(1);
  s.single_match_mode = true;
  s.report_all_search_results = true;
  Fixture f(s);
  EXPECT_EQ(framesOf(f.result(A, 1)), (Frames{1}));
  EXPECT_TRUE(f.face->match_finalized);
  for (int frame = 2; frame < 6; ++frame) {
    EXPECT_TRUE(f.result(frame % 2 ? A : N, frame).empty()) << frame;
    EXPECT_TRUE(f.engine->takeErrors().empty());
  }
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
  // On the thread too: nothing is raised.
  queueTask(*f.engine, f.face, 0, 9, A);
  f.engine->startMatchingThread();
  // The thread works on its own, so the test waits until the track's pending count is back at 0
  // before stopping it.
  waitUntil([&] { return f.face->pending_matching_count.load() == 0; });
  f.engine->stopMatchingThread();
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
  EXPECT_TRUE(f.engine->takeErrors().empty());
  EXPECT_EQ(f.engine->queuedPosts(), 0u);
}

// Squeezing turns a run of three into one post carrying the nearest entry. Frames 2 and 3 tie at
// 0.3, and the earlier frame, 2, is kept.
TEST(MatchDecisions, SqueezeKeepsTheNearestEntry) {
  EngineSettings s = consecutive(3);
  s.squeeze_match_found_callback_groups = true;
  Fixture f(s);
  f.result({{0, 0.4f}}, 1);
  f.result({{0, 0.3f}}, 2);
  const auto posts = f.result({{0, 0.3f}}, 3);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].frame_id, 2);
  EXPECT_EQ(posts[0].distances[0], 0.3f);
}

TEST(MatchDecisions, SqueezeOfNotFoundRuns) {
  EngineSettings s = consecutive(2);
  s.squeeze_match_found_callback_groups = true;
  s.not_found_match_found_callback = true;
  {  // only the not-found entry: every distance is 1e9, the first wins
    Fixture f(s);
    f.result({{0, 0.9f}}, 1);
    EXPECT_EQ(framesOf(f.result({{0, 0.8f}}, 2)), (Frames{1}));
  }
  {  // a second entry gives the distance
    // With report-all, each not-found result is posted on its own frame, so frames 1 and 2 come
    // back separately.
    s.report_all_search_results = true;
    Fixture f(s);
    EXPECT_EQ(framesOf(f.result({{0, 0.9f}}, 1)), (Frames{1}));
    EXPECT_EQ(framesOf(f.result({{0, 0.8f}}, 2)), (Frames{2}));
  }
}

TEST(MatchDecisions, Liveness2dGate) {
  EngineSettings s = consecutive(1);
  s.enable_liveness_2d = true;
  s.not_found_match_found_callback = true;
  Fixture f(s);
  // The scripted estimator answers 2 for frame 1. The check below shows that this verdict
  // suppresses A's report.
  f.liveness->verdicts[1] = 2;  // A's first report: fake
  EXPECT_TRUE(f.result(A, 1).empty());
  // The failed person id is stored on the track, and it stops any further check of A.
  EXPECT_EQ(f.face->liveness_2d_failed_id, 100);
  EXPECT_EQ(f.liveness->checked_frames, std::vector<std::int32_t>{1});
  // Later reports of A are dropped in the decision step, unchecked.
  EXPECT_TRUE(f.result(A, 2).empty());
  EXPECT_TRUE(f.result(A, 3).empty());
  EXPECT_EQ(f.liveness->checked_frames.size(), 1u);
  // B is checked anew and passes; its later reports are not checked again.
  EXPECT_EQ(framesOf(f.result(B, 4)), (Frames{4}));
  EXPECT_EQ(framesOf(f.result(B, 5)), (Frames{5}));
  // The passed and failed ids are kept side by side, so a pass for B leaves A's failure in place.
  EXPECT_EQ(f.face->liveness_2d_passed_id, 101);
  EXPECT_EQ(f.face->liveness_2d_failed_id, 100);
  // A not-found report skips the check.
  EXPECT_EQ(framesOf(f.result(N, 6)), (Frames{6}));
  // Only frames 1 and 4 reached the estimator: the first report of each found person.
  EXPECT_EQ(f.liveness->checked_frames, (std::vector<std::int32_t>{1, 4}));
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
}

// A track already failed for person 100 drops A's results before they enter history. A hundred
// results at a run length of 3 leave no history and never call the estimator.
TEST(MatchDecisions, SuppressedMatchesLeaveNoHistory) {
  EngineSettings s = consecutive(3);
  s.enable_liveness_2d = true;
  Fixture f(s);
  f.face->liveness_2d_failed_id = 100;
  for (int frame = 0; frame < 100; ++frame) EXPECT_TRUE(f.result(A, frame).empty());
  EXPECT_TRUE(f.face->match_history.empty());
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
  EXPECT_TRUE(f.liveness->checked_frames.empty());
}

// The estimator throws during the report step. The error leaves `matchingCycle` with its own code,
// 0x1234. Both tasks, on two tracks and two streams, still get their pending counts back, and no
// post is queued.
TEST(MatchDecisions, FailingReportGivesBackPendingCounts) {
  EngineSettings s = consecutive(1);
  s.enable_liveness_2d = true;
  Fixture f(s);
  f.engine->liveness_2d_estimator = nullptr;
  struct Throwing : ScriptedLiveness2D {
    std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject*) override {
      throw nyx::utils::rassert::Error(0x1234, "no verdict");
    }
  };
  f.engine->liveness_2d_estimator = std::make_shared<Throwing>();
  auto other = makeFace(6);
  queueTask(*f.engine, f.face, 0, 1, A);
  queueTask(*f.engine, other, 1, 1, B);
  EXPECT_EQ(codeOf([&] { f.engine->matchingCycle(); }), 0x1234u);
  EXPECT_EQ(f.face->pending_matching_count.load(), 0);
  EXPECT_EQ(other->pending_matching_count.load(), 0);
  EXPECT_EQ(f.engine->queuedPosts(), 0u);
}

TEST(MatchDecisions, RunChecks) {
  struct Case {
    std::int32_t m, u;
    bool empty_result;
    std::uint32_t match_code, unmatch_code;
  };
  // Each case gives the two counters and whether the result is empty, with the error codes
  // expected from `newMatch` and `newUnmatch`. Counts that are both positive, or negative, or an
  // empty result each raise a different check.
  const Case cases[] = {
      {1, 1, false, 0x86f34f9b, 0x50d17d4e},
      {-1, 0, false, 0xf1c9917d, 0xc31b403c},
      {0, -1, false, 0xf1c9917d, 0xc31b403c},
      {0, 0, true, 0x9a565a1d, 0xffffffff},
  };
  for (const Case& c : cases) {
    TrackedFace face;
    face.database_match_count = c.m;
    face.database_unmatch_count = c.u;
    MatchData md;
    if (!c.empty_result) md.search_result.push_back({100, 1000, 0.1, 0, 0, 0});
    EXPECT_EQ(codeOf([&] { face.newMatch(md, 1, false); }), c.match_code) << c.m << " " << c.u;
    EXPECT_EQ(codeOf([&] { face.newUnmatch(md, 1, true, false, false); }), c.unmatch_code) << c.m << " " << c.u;
  }
  TrackedFace face;
  face.database_match_count = 1;
  face.database_unmatch_count = 1;
  // Shows the assertion behind the first code: the two counters must not both be non-zero.
  EXPECT_EQ(messageOf([&] { face.newMatch(MatchData{}, 1, false); }),
            "Assertion 'database_match_count == 0 || database_unmatch_count == 0' failed, error code: 0x86f34f9b.");
  face.database_match_count = 0;
  // With the counters valid, an empty `search_result` is what `newMatch` rejects.
  EXPECT_EQ(messageOf([&] { face.newMatch(MatchData{}, 1, false); }),
            "Assertion 'match_data.search_result.size() > 0' failed, error code: 0x9a565a1d.");
}

TEST(MatchDecisions, DecisionAndReportChecks) {
  auto engine = std::make_unique<ObservedEngine>(consecutive(1));
  auto face = makeFace(5);
  // The task is indexed under stream 0's list while its own `stream_id` can be set differently,
  // which triggers the stream check. The face's pending count is never raised, so any release of
  // the task finds 0.
  auto cycleOf = [&](std::int32_t task_stream, bool with_face) {
    MatchingCycle cycle;
    cycle.streams.resize(2);
    MatchingTask task;
    task.stream_id = task_stream;
    if (with_face) task.tracked_face = face;
    cycle.tasks.push_back(task);
    cycle.released.push_back(false);
    MatchData md;
    md.search_result.push_back({100, 1000, 0.1, 0, 0, 0});
    cycle.streams[0].positions.push_back(0);
    cycle.streams[0].found.push_back(true);
    cycle.streams[0].matches.push_back(md);
    return cycle;
  };
  MatchingCycle wrong_stream = cycleOf(1, true);
  EXPECT_EQ(messageOf([&] { engine->decideMatches(wrong_stream); }),
            "Assertion 'task.stream_id == stream_id' failed, error code: 0xb959daee.");
  MatchingCycle no_face = cycleOf(0, false);
  EXPECT_EQ(messageOf([&] { engine->decideMatches(no_face); }),
            "Assertion 'task.tracked_face' failed, error code: 0xa1014347.");
  // A report due on a face whose pending count is already 0.
  MatchingCycle report = cycleOf(0, true);
  // With a run length of 1, this one found result is due for report, so the decision passes and
  // the failure comes at the release in `reportMatches`.
  engine->decideMatches(report);
  EXPECT_EQ(messageOf([&] { engine->reportMatches(report); }), "Assertion failed, error code: 0x7dea4594.");
  // No record on a face whose pending count is already 0.
  EngineSettings s = consecutive(2);
  auto engine2 = std::make_unique<ObservedEngine>(s);
  // A fresh track, so state from the previous engine does not carry over.
  face = makeFace(5);
  MatchingCycle silent = cycleOf(0, true);
  EXPECT_EQ(messageOf([&] { engine2->decideMatches(silent); }), "Assertion failed, error code: 0x8420459c.");
}

TEST(MatchDecisions, DebugBlocks) {
  EngineSettings s = consecutive(1);
  s.enable_liveness_2d = true;
  s.not_found_match_found_callback = true;
  s.debug_log_enabled = true;
  Fixture f(s);
  // The engine's own flag is set as well as the setting, so the blocks below are written to
  // stderr.
  f.engine->debug_log_enabled = true;
  testing::internal::CaptureStderr();
  f.result({{1, 0.25f}}, 3, 0.5f);
  f.result(N, 4, 0.75f);
  const std::string log = testing::internal::GetCapturedStderr();
  // A raw-string regex for the time line: a four-digit year, a three-letter month name and six
  // fractional digits of seconds.
  const std::string time = R"(  - - - time: \d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  const std::string match_lines =
      "\n stream_id   : 0\n frame_id    : 3\n track_id    : 5\n quality     : 0.5\n person_id   : 101"
      "\n element_id  : 1001\n distance    : 0.25";
  // Five blocks must appear in order: new match, liveness check, match callback, new unmatch, and
  // the not-found match callback with maximal ids and distance 0. The brackets are escaped because
  // the whole text is a regex.
  const std::string expected =
      "\n VideoWorker new match  --\\[\\[\n" + time + match_lines + "\n\\]\\]\n" +
      "\n VideoWorker liveness2d check  --\\[\\[\n" + time +
      "\n stream_id   : 0\n frame_id    : 3\n track_id    : 5\n passed      : 1\n\\]\\]\n" +
      "\n VideoWorker match found callback  --\\[\\[\n" + time + match_lines + "\n\\]\\]\n" +
      "\n VideoWorker new unmatch  --\\[\\[\n" + time +
      "\n stream_id   : 0\n frame_id    : 4\n track_id    : 5\n quality     : 0.75\n\\]\\]\n" +
      "\n VideoWorker match found callback  --\\[\\[\n" + time +
      "\n stream_id   : 0\n frame_id    : 4\n track_id    : 5\n quality     : 0.75\n person_id   : "
      "18446744073709551615\n element_id  : 18446744073709551615\n distance    : 0\n\\]\\]\n";
  EXPECT_TRUE(std::regex_match(log, std::regex(expected))) << log;
}

}  // namespace
}  // namespace lumivex_test
