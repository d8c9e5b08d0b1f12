/*
 * Tests how a tracking state removes tracks, copies itself, is cast to its tracker-specific kind
 * and is first created. Helpers build a state of either kind in which every per-result vector and
 * tracker-side record is filled from the same track ids, with all fill flags set. The tests then
 * call removeTracks and check that each vector kept exactly the entries of the surviving ids, in
 * their first order. Further tests clear flags or leave vectors unfilled to show which vectors
 * removal touches. The last tests cover clone, the two casting functions and the engine's state
 * creator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "videoworker/tracking_state.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::korrinvideoworker::FrameRecord;
using zorb::lumivex::korrinvideoworker::toTrackingStateFDATracker;
using zorb::lumivex::korrinvideoworker::toTrackingStateKorrintracker;
using zorb::lumivex::korrinvideoworker::TrackingState;
using zorb::lumivex::korrinvideoworker::TrackingStateFDATracker;
using zorb::lumivex::korrinvideoworker::TrackingStateKorrintracker;
using Error = nyx::utils::rassert::Error;

// Fills every per-result vector of the common part for the given track ids;
// each entry is derived from its track id so that a kept entry shows which
// result it belongs to.
void fillCommon(TrackingState& s, const std::vector<int>& ids) {
  // The size counter must agree with the vectors, because expectCommon checks it against the
  // expected ids after removal.
  s.track_res_size = ids.size();
  for (int id : ids) {
    s.track_res_track_id.push_back(id);
    // Each value is a different function of the id, so a misaligned entry is caught; for example
    // id 12 gives delay 1, detector value 13 and quality 12.5.
    s.track_res_frame_delay.push_back(id / 10);
    s.track_occluded.push_back(id % 2 == 1);
    s.track_sample.emplace_back();
    s.track_sample.back().setFrameId(id);
    s.track_detector_confirmed.push_back(id + 1);
    s.track_depth_liveness_confirmed.push_back(id + 2);
    s.track_ir_liveness_confirmed.push_back(id + 3);
    s.track_good_angles.push_back(id + 4);
    s.track_quality.push_back(id + 0.5f);
    s.track_good_light_and_blur.push_back(id + 5);
    zorb::lumivex::ActiveLivenessEstimator::ActiveLivenessResult r;
    r.verdict = id;
    s.active_liveness_results.push_back(r);
    s.track_good_face_size.push_back(id + 6);
    // Only 12 and 30 are divisible by 3, so those two entries are true.
    s.track_remove_by_face_size.push_back(id % 3 == 0);
  }
  // These flags mark the common vectors as filled; the UnfilledVectorsAreLeftAlone test expects
  // removeTracks to skip vectors whose flag is clear.
  s.track_res_set = s.track_occluded_set = s.track_sample_set = s.track_detector_confirmed_set = true;
  s.track_depth_liveness_confirmed_set = s.track_ir_liveness_confirmed_set = true;
  s.track_good_angles_set = s.track_quality_set = s.track_good_light_and_blur_set = s.track_sizes_set = true;
}

// Every filled per-result vector holds exactly the entries of these ids.
void expectCommon(const TrackingState& s, const std::vector<int>& ids) {
  // The sizes are asserted before the loop below reads element j from each vector.
  ASSERT_EQ(s.track_res_size, ids.size());
  ASSERT_EQ(s.track_res_frame_delay.size(), ids.size());
  ASSERT_EQ(s.track_occluded.size(), ids.size());
  ASSERT_EQ(s.track_sample.size(), ids.size());
  ASSERT_EQ(s.track_detector_confirmed.size(), ids.size());
  ASSERT_EQ(s.track_depth_liveness_confirmed.size(), ids.size());
  ASSERT_EQ(s.track_ir_liveness_confirmed.size(), ids.size());
  ASSERT_EQ(s.track_good_angles.size(), ids.size());
  ASSERT_EQ(s.track_quality.size(), ids.size());
  ASSERT_EQ(s.track_good_light_and_blur.size(), ids.size());
  ASSERT_EQ(s.active_liveness_results.size(), ids.size());
  ASSERT_EQ(s.track_good_face_size.size(), ids.size());
  ASSERT_EQ(s.track_remove_by_face_size.size(), ids.size());
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const int id = ids[j];
    EXPECT_EQ(s.track_res_track_id[j], id);
    EXPECT_EQ(s.track_res_frame_delay[j], id / 10);
    EXPECT_EQ(s.track_occluded[j], id % 2 == 1);
    EXPECT_EQ(s.track_sample[j].frameId(), id);
    EXPECT_EQ(s.track_detector_confirmed[j], id + 1);
    EXPECT_EQ(s.track_depth_liveness_confirmed[j], id + 2);
    EXPECT_EQ(s.track_ir_liveness_confirmed[j], id + 3);
    EXPECT_EQ(s.track_good_angles[j], id + 4);
    // Exact float equality is used here because both sides come from the same expression, id +
    // 0.5f.
    EXPECT_EQ(s.track_quality[j], id + 0.5f);
    EXPECT_EQ(s.track_good_light_and_blur[j], id + 5);
    EXPECT_EQ(s.active_liveness_results[j].verdict, id);
    EXPECT_EQ(s.track_good_face_size[j], id + 6);
    EXPECT_EQ(s.track_remove_by_face_size[j], id % 3 == 0);
  }
}

// Removal is expected to leave every fill flag set, even when no entries remain.
void expectFlagsSet(const TrackingState& s) {
  EXPECT_TRUE(s.track_res_set && s.track_occluded_set && s.track_sample_set && s.track_detector_confirmed_set);
  EXPECT_TRUE(s.track_depth_liveness_confirmed_set && s.track_ir_liveness_confirmed_set);
  EXPECT_TRUE(s.track_good_angles_set && s.track_quality_set && s.track_good_light_and_blur_set);
  EXPECT_TRUE(s.track_sizes_set);
}

// Builds a state whose tracked_faces, new_tracked and new_tracked_points vectors each hold one
// record per id, in the order of ids.
TrackingStateKorrintracker korrinState(const std::vector<int>& ids) {
  TrackingStateKorrintracker s;
  for (int id : ids) {
    korrintracker::TrackedFaceEntry f;
    f.id = id;
    s.tracked_faces.push_back(f);
    nyx::FaceAndLandmarksDetector::Face n;
    n.id = id;
    s.new_tracked.push_back(n);
    korrintracker::LandmarkSet p;
    p.id = id;
    s.new_tracked_points.push_back(p);
  }
  s.tracked_faces_set = s.new_tracked_set = true;
  fillCommon(s, ids);
  return s;
}

// Same as korrinState, but the tracker side here is the single faces vector.
TrackingStateFDATracker fdaState(const std::vector<int>& ids) {
  TrackingStateFDATracker s;
  for (int id : ids) {
    nyx::fdatracker::TrackState f;
    f.id = id;
    s.faces.push_back(f);
  }
  s.faces_set = true;
  fillCommon(s, ids);
  return s;
}

// Collects the id of each record in order, so one comparison checks both which records remain and
// their order.
template <class Records>
std::vector<int> idsOf(const Records& records) {
  std::vector<int> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// remove is the list passed to removeTracks; kept is the expected survivors in their original
// order.
struct RemoveCase {
  std::vector<std::int32_t> remove;
  std::vector<int> kept;
};

// The ids are unsorted, so the expected lists show that removal keeps the original order rather
// than sorting; for example, removing 12 leaves {5, 7, 30}.
const std::vector<int> kIds = {5, 12, 7, 30};
// Covers an empty list, ids absent from the state (including a negative one), one id, a repeated
// id and every id.
const std::vector<RemoveCase> kRemoveCases = {
    {{}, kIds},
    {{4, 99, -1}, kIds},               // not in the state
    {{12}, {5, 7, 30}},
    {{30, 5, 5}, {12, 7}},             // repeated id
    {{5, 12, 7, 30}, {}},              // every id
};

// Each case starts from a fresh state, so no removal carries over into the next case.
TEST(TrackingState, KorrinRemoveTracksKeepsResultsAligned) {
  for (const RemoveCase& c : kRemoveCases) {
    SCOPED_TRACE(testing::PrintToString(c.remove));
    TrackingStateKorrintracker s = korrinState(kIds);
    s.removeTracks(c.remove);
    expectCommon(s, c.kept);
    EXPECT_EQ(idsOf(s.tracked_faces), c.kept);
    EXPECT_EQ(idsOf(s.new_tracked), c.kept);
    EXPECT_EQ(idsOf(s.new_tracked_points), kIds);  // handed back to the tracker as fitted
    expectFlagsSet(s);
    EXPECT_TRUE(s.tracked_faces_set && s.new_tracked_set);
  }
}

// The FDA kind has only the faces vector on the tracker side, and it is expected to be pruned just
// like the common vectors.
TEST(TrackingState, FdaRemoveTracksKeepsResultsAligned) {
  for (const RemoveCase& c : kRemoveCases) {
    SCOPED_TRACE(testing::PrintToString(c.remove));
    TrackingStateFDATracker s = fdaState(kIds);
    s.removeTracks(c.remove);
    expectCommon(s, c.kept);
    EXPECT_EQ(idsOf(s.faces), c.kept);
    expectFlagsSet(s);
    EXPECT_TRUE(s.faces_set);
  }
}

// With new_tracked_set cleared, only tracked_faces loses entries; new_tracked and the common
// vectors stay whole even though their own flags are still set.
TEST(TrackingState, KorrinStateBeforeFittingLosesOnlyTrackedFaces) {
  TrackingStateKorrintracker s = korrinState(kIds);
  s.new_tracked_set = false;
  s.removeTracks({12, 30});
  EXPECT_EQ(idsOf(s.tracked_faces), (std::vector<int>{5, 7}));
  EXPECT_EQ(idsOf(s.new_tracked), kIds);
  expectCommon(s, kIds);
}

// With every tracker-side flag cleared, even removing all ids changes nothing.
TEST(TrackingState, StateWithoutTrackerResultsIsUnchanged) {
  TrackingStateFDATracker fda = fdaState(kIds);
  fda.faces_set = false;
  fda.removeTracks(kIds);
  expectCommon(fda, kIds);
  EXPECT_EQ(idsOf(fda.faces), kIds);

  TrackingStateKorrintracker korrin = korrinState(kIds);
  korrin.tracked_faces_set = korrin.new_tracked_set = false;
  korrin.removeTracks(kIds);
  expectCommon(korrin, kIds);
  EXPECT_EQ(idsOf(korrin.tracked_faces), kIds);
}

TEST(TrackingState, UnfilledVectorsAreLeftAlone) {
  // Only the results and the face sizes filled; an empty active-liveness
  // vector stays empty.
  TrackingStateFDATracker s;
  for (int id : kIds) {
    nyx::fdatracker::TrackState f;
    f.id = id;
    s.faces.push_back(f);
  }
  s.faces_set = true;
  // Only the vectors whose flags are set below are result vectors for removeTracks.
  s.track_res_track_id = {5, 12, 7, 30};
  s.track_res_frame_delay = {0, 0, 1, 2};
  s.track_res_size = 4;
  s.track_res_set = true;
  s.track_good_face_size = {0, 1, 0, 1};
  s.track_remove_by_face_size = {false, true, false, true};
  s.track_sizes_set = true;
  s.track_quality = {1, 2, 3, 4};  // present but not flagged: not a result vector yet
  // Id 12 is at index 1, so the second entry of each flagged vector goes: {0, 0, 1, 2} becomes {0,
  // 1, 2} and {0, 1, 0, 1} becomes {0, 0, 1}.
  s.removeTracks({12});
  EXPECT_EQ(s.track_res_size, 3u);
  EXPECT_EQ(s.track_res_frame_delay, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(s.track_good_face_size, (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(s.track_remove_by_face_size, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(s.track_quality.size(), 4u);
  EXPECT_TRUE(s.active_liveness_results.empty());
}

// A result vector shorter than the ids makes removeTracks throw an Error whose message names the
// failed size check; FAIL fires only if nothing is thrown.
TEST(TrackingState, UnequalResultVectorsAfterRemovalFail) {
  TrackingStateFDATracker s = fdaState(kIds);
  s.track_res_frame_delay.resize(1);
  try {
    s.removeTracks({5});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0xca99e898u);
    EXPECT_STREQ(e.what(),
                 "Assertion 'track_res_frame_delay.size() == track_res_track_id.size()' failed, error code: "
                 "0xca99e898.");
  }
}

// clone is expected to copy the result vectors deeply while sharing the frame buffers, and to
// carry over the reset flag, the pending delete ids and the frame id.
TEST(TrackingState, CloneIsIndependentButSharesTheFrame) {
  cv::Mat pixels(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
  TrackingStateKorrintracker source = korrinState(kIds);
  source.frame.image = imaget::makeImageFromMat(pixels, false, false);
  source.frame.depth_frame = cv::Mat(4, 4, CV_16UC1, cv::Scalar(7));
  source.frame.frame_id = 9;
  source.last_frames.push_back(source.frame);
  source.reset_tracker = true;
  source.delete_track_ids = {3};

  // The copy comes back as a base pointer, but its type_uuid keeps the source kind, so the cast at
  // the end of this block succeeds.
  cv::Ptr<TrackingState> copy = source.clone();
  ASSERT_EQ(copy->type_uuid, TrackingStateKorrintracker::TYPE_UUID);
  // Removing from the copy must leave the source with all four ids in both its common vectors and
  // tracked_faces.
  copy->removeTracks({5, 7});
  expectCommon(*copy, {12, 30});
  expectCommon(source, kIds);
  EXPECT_EQ(idsOf(source.tracked_faces), kIds);
  EXPECT_EQ(idsOf(toTrackingStateKorrintracker(*copy).tracked_faces), (std::vector<int>{12, 30}));

  // Pointers are compared rather than pixels, so these checks pass only if the image and the depth
  // data are the same buffers.
  EXPECT_EQ(copy->frame.image.get(), source.frame.image.get());
  EXPECT_EQ(copy->frame.depth_frame.data, source.frame.depth_frame.data);
  ASSERT_EQ(copy->last_frames.size(), 1u);
  EXPECT_EQ(copy->last_frames[0].image.get(), source.frame.image.get());
  EXPECT_TRUE(copy->reset_tracker);
  EXPECT_EQ(copy->delete_track_ids, std::vector<std::int32_t>{3});
  EXPECT_EQ(copy->frame.frame_id, 9);

  // The FDA copy is checked too: its faces vector is pruned through the cast like the source
  // kind's.
  cv::Ptr<TrackingState> fda_copy = fdaState(kIds).clone();
  fda_copy->removeTracks({12});
  EXPECT_EQ(idsOf(toTrackingStateFDATracker(*fda_copy).faces), (std::vector<int>{5, 7, 30}));
}

// Each cast returns the same object when the kind matches, and otherwise throws an Error whose
// code differs between the two functions.
TEST(TrackingState, KindChecks) {
  TrackingStateKorrintracker korrin;
  TrackingStateFDATracker fda;
  EXPECT_EQ(&toTrackingStateKorrintracker(korrin), &korrin);
  EXPECT_EQ(&toTrackingStateFDATracker(fda), &fda);
  struct Case {
    bool korrin_required;
    std::uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {true, 0x132dc11d, "Assertion 'state.type_uuid == TYPE_UUID' failed, error code: 0x132dc11d."},
      {false, 0x6929434e, "Assertion 'state.type_uuid == TYPE_UUID' failed, error code: 0x6929434e."},
  };
  for (const Case& c : cases) {
    try {
      if (c.korrin_required) {
        toTrackingStateKorrintracker(fda);
      } else {
        toTrackingStateFDATracker(korrin);
      }
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Each tracker type name in the settings is expected to yield a state with its own type_uuid.
TEST(TrackingState, CreatorMakesTheKindOfTheTrackerType) {
  struct Case {
    const char* tracker_type;
    std::uint32_t type_uuid;
  };
  for (const Case& c : {Case{"facetracker", 0x936941e8}, Case{"fdatracker", 0x2c16101c}}) {
    SCOPED_TRACE(c.tracker_type);
    auto engine = makeMembersOnlyEngine(engineTestSettings(2, c.tracker_type));
    // The creator takes the stream id and frame id; the new state is expected to have an empty
    // frame, no results, no pending deletions and every fill flag clear.
    cv::Ptr<TrackingState> s = engine->stateCreator()(1, 17);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type_uuid, c.type_uuid);
    EXPECT_EQ(s->stream_id, 1);
    EXPECT_EQ(s->frame_id, 17);
    EXPECT_FALSE(s->reset_tracker);
    EXPECT_FALSE(s->frame.image);
    EXPECT_TRUE(s->frame.depth_frame.empty() && s->frame.ir_frame.empty());
    EXPECT_TRUE(s->last_frames.empty());
    EXPECT_EQ(s->track_res_size, 0u);
    EXPECT_FALSE(s->track_res_set || s->track_occluded_set || s->track_sample_set || s->track_detector_confirmed_set ||
                 s->track_depth_liveness_confirmed_set || s->track_ir_liveness_confirmed_set ||
                 s->track_good_angles_set || s->track_quality_set || s->track_good_light_and_blur_set ||
                 s->track_sizes_set);
    EXPECT_TRUE(s->delete_track_ids.empty() && s->new_active_liveness_estimators.empty());
    // The branch picks the cast that matches the kind, so checking the kind-specific flags never
    // throws.
    if (c.type_uuid == TrackingStateKorrintracker::TYPE_UUID) {
      const auto& k = toTrackingStateKorrintracker(*s);
      EXPECT_FALSE(k.tracked_faces_set || k.new_tracked_set);
    } else {
      EXPECT_FALSE(toTrackingStateFDATracker(*s).faces_set);
    }
  }
}

}  // namespace
}  // namespace lumivex_test
