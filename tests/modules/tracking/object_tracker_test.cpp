/*
 * Drives ObjectTracker frame by frame, using Context frames whose "objects" entries hold bbox
 * corners, a score and an id. Each update advances the frame counter, or takes "frame_id" plus
 * one, and returns the tracks to output. It also writes head pairs back into the frame as
 * "matched_hb". The cases cover when new tracks are first output, how long a lost track lives
 * depending on its embeddings, the score a head pair needs, refusal of bad detections before any
 * track changes, and ids that do not repeat between trackers on two threads.
 */
#include "modules/tracking/object_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::object_tracking::ObjectTracker;
using nyx::modules::object_tracking::Track;

namespace {

Context detection(std::vector<double> box, double score, std::int64_t id) {
  Context o;
  for (double v : box) o["bbox"].push_back(v);
  o["score"] = score;
  o["id"] = id;
  return o;
}

// "objects" is set to an empty array first, so a frame with no detections still has the key.
Context frameOf(std::vector<Context> objects) {
  Context f;
  f["objects"] = std::vector<Context>();
  for (auto& o : objects) f["objects"].push_back(std::move(o));
  return f;
}

std::vector<std::int32_t> idsOf(const std::vector<Track>& tracks) {
  std::vector<std::int32_t> ids;
  for (const Track& t : tracks) ids.push_back(t.track_id);
  return ids;
}

// A unit vector at the given angle, so the cosine between two embeddings is the cosine of the
// angle between them: 0 and 30 degrees give about 0.87.
std::vector<float> direction(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

}  // namespace

TEST(ObjectTrackerTest, FramesAndConfirmation) {
  ObjectTracker tracker{Context()};
  Context first = frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.9, 7)});
  const std::vector<Track> born = tracker.update(first);
  EXPECT_EQ(tracker.frameId(), 1);
  ASSERT_EQ(born.size(), 1u);  // born in frame 1: output at once
  EXPECT_EQ(born[0].real_id, 7);
  // A height of 200 from corners 0.1 and 0.3 shows the input scaled by 1000: (0.3 − 0.1) × 1000 =
  // 200.
  EXPECT_NEAR(born[0].raw_tlwh[3], 200.f, 1e-3);

  // A track born later is output at its second sighting.
  const auto two = [] { return frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.9, 7), detection({0.6, 0.6, 0.7, 0.8}, 0.9, 8)}); };
  Context second = two();
  // The first detection keeps its track, and the new one at 0.6 is not output yet.
  EXPECT_EQ(tracker.update(second).size(), 1u);
  Context third = two();
  const std::vector<Track> both = tracker.update(third);
  ASSERT_EQ(both.size(), 2u);
  // The frame-1 track keeps its id and comes first.
  EXPECT_EQ(both[0].track_id, born[0].track_id);

  // "frame_id" 41 makes the frame 42; heads absent: "matched_hb" written empty.
  Context given = two();
  given["frame_id"] = 41L;
  tracker.update(given);
  EXPECT_EQ(tracker.frameId(), 42);
  EXPECT_TRUE(given["matched_hb"].get<std::vector<std::vector<int>>>().empty());

  // A confident detection below high_thresh starts no track.
  ObjectTracker other{Context()};
  // A score of 0.5 creates nothing.
  Context low = frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.5, 1)});
  EXPECT_TRUE(other.update(low).empty());
  EXPECT_TRUE(other.trackedTracks().empty());
}

TEST(ObjectTrackerTest, LostTracksAgeByTheirEmbeddings) {
  // With 4 embeddings the lost track is removed at age 91, and with 5 at age 101, so the extra
  // embedding adds 10 frames.
  const struct {
    std::vector<double> angles;
    int removal_age;
  } cases[] = {{{0, 30, 45, 50}, 91}, {{0, 30, 45, 50, 60}, 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angles.size());
    ObjectTracker tracker{Context()};
    std::int32_t id = 0;
    for (std::size_t k = 0; k < c.angles.size(); ++k) {
      Context f = frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.9, 1)});
      f["objects"][0]["embeding"] = direction(c.angles[k]);
      f["use_reid"] = true;
      const std::vector<Track> out = tracker.update(f);
      ASSERT_EQ(out.size(), 1u);
      id = out[0].track_id;
    }
    // After k frames the counter is k, so last is the frame of the final sighting.
    const std::int32_t last = static_cast<std::int32_t>(c.angles.size());
    ASSERT_EQ(tracker.trackedTracks()[0].embeddings.size(), c.angles.size());
    EXPECT_EQ(tracker.trackedTracks()[0].confirmed_track_id, 0);

    Context empty = frameOf({});
    tracker.update(empty);  // lost now
    ASSERT_EQ(tracker.lostTracks().size(), 1u);
    Context before = frameOf({});
    // With 4 angles, last is 4, so frame_id 93 makes frame 94 at age 90 and the track stays.
    before["frame_id"] = static_cast<std::int64_t>(last + c.removal_age - 2);  // age removal_age - 1
    tracker.update(before);
    EXPECT_EQ(tracker.removedTrackIds().count(id), 0u);
    Context at = frameOf({});
    // Here 94 makes frame 95 at age 91, and the id is recorded as removed.
    at["frame_id"] = static_cast<std::int64_t>(last + c.removal_age - 1);  // age removal_age
    tracker.update(at);
    EXPECT_EQ(tracker.removedTrackIds().count(id), 1u);
    Context after = frameOf({});
    // After one more frame the lost list is empty.
    tracker.update(after);
    EXPECT_TRUE(tracker.lostTracks().empty());
  }
}

// Both scores produce a track, but only 0.65 pairs it with the head, recorded as {head index,
// track id}. A score of 0.64 leaves "matched_hb" empty.
TEST(ObjectTrackerTest, HeadPairsNeedAScoreOfAtLeast0_64) {
  const struct {
    float score;
    bool paired;
  } cases[] = {{0.64f, false}, {0.65f, true}};
  for (const auto& c : cases) {
    ObjectTracker tracker{Context()};
    Context f = frameOf({detection({0.1, 0.1, 0.2, 0.3}, c.score, 3)});
    // Overwrites the double the helper wrote, so the score is stored as a float.
    f["objects"][0]["score"] = c.score;  // held as a float
    f["approximate_heads"].push_back(detection({0.1, 0.1, 0.2, 0.3}, 1.0, 0));
    const std::vector<Track> out = tracker.update(f);
    ASSERT_EQ(out.size(), 1u);
    const auto pairs = f["matched_hb"].get<std::vector<std::vector<int>>>();
    if (c.paired)
      EXPECT_EQ(pairs, (std::vector<std::vector<int>>{{0, out[0].track_id}}));
    else
      EXPECT_TRUE(pairs.empty());
  }
}

// Each malformed frame must throw and leave the tracked ids as they were after the first frame,
// with no track lost. A missing id, a text embedding and a missing score fail while reading the
// Context. A box with equal top and bottom (0.1 and 0.1) and a NaN coordinate fail the library
// check with one code.
TEST(ObjectTrackerTest, BadDetectionsAreRefusedBeforeTracksChange) {
  ObjectTracker tracker{Context()};
  Context start = frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.9, 1)});
  tracker.update(start);
  const std::vector<std::int32_t> tracked = idsOf(tracker.trackedTracks());

  Context noId = frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.9, 1)});
  noId["objects"][0].erase("id");
  Context textEmbedding = frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.9, 1)});
  textEmbedding["objects"][0]["embeding"] = std::string("e");
  Context flat = frameOf({detection({0.1, 0.1, 0.2, 0.1}, 0.9, 1)});
  Context nan = frameOf({detection({0.1, std::nan(""), 0.2, 0.3}, 0.9, 1)});
  Context noScore = frameOf({detection({0.1, 0.1, 0.2, 0.3}, 0.9, 1)});
  noScore["objects"][0].erase("score");
  const struct {
    Context* frame;
    const char* message;
    std::uint32_t code;
  } cases[] = {
      {&noId, "Context type mismatch: l was requested", 0},
      {&textEmbedding, "Context type mismatch: St6vectorIfSaIfEE was requested", 0},
      {&noScore, "(retype_as): Bad conversion error!", 0},
      {&flat, nullptr, 0x3e5b7a10},
      {&nan, nullptr, 0x3e5b7a10},
  };
  for (const auto& c : cases) {
    if (c.message) {
      EXPECT_EQ(messageOf([&] { tracker.update(*c.frame); }), c.message);
    } else {
      EXPECT_EQ(codeOf([&] { tracker.update(*c.frame); }), c.code);
    }
    EXPECT_EQ(idsOf(tracker.trackedTracks()), tracked);
    EXPECT_TRUE(tracker.lostTracks().empty());
  }
}

TEST(ObjectTrackerTest, TrackersOnTwoThreadsHandOutDisjointIds) {
  std::vector<std::int32_t> ids[2];
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([k, &ids] {
      ObjectTracker tracker{Context()};
      for (int frame = 0; frame < 10; ++frame) {
        std::vector<Context> objects;
        for (int i = 0; i < 20; ++i)
          objects.push_back(detection({0.04 * i, 0.5 * (frame % 2), 0.04 * i + 0.02, 0.5 * (frame % 2) + 0.1},
                                      0.9, i));
        Context f = frameOf(std::move(objects));
        for (const Track& t : tracker.update(f)) ids[k].push_back(t.track_id);
      }
    });
  for (auto& t : threads) t.join();
  const std::set<std::int32_t> a(ids[0].begin(), ids[0].end()), b(ids[1].begin(), ids[1].end());
  // If a were empty, the loop below would pass with nothing checked.
  EXPECT_FALSE(a.empty());
  for (std::int32_t id : a) EXPECT_EQ(b.count(id), 0u) << id;
}
