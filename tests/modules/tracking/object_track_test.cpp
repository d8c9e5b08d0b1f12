/*
 * Tests the per-track helpers: overlap and box-form conversions; list join, subtract and duplicate
 * removal; and the Track lifecycle over a Kalman filter through activate, update, multiPredict and
 * reidReactivate. Tracks are built directly from a box, an id and a score. The fields the helpers
 * read, such as start_frame, frame_id, state and the mean vector, are set by hand to steer each
 * case.
 */
#include "modules/tracking/object_track.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ot = nyx::modules::object_tracking;

namespace {

// track_id is set by hand so list results can be compared by id. The default 10 by 10 box makes
// any two such tracks overlap fully.
ot::Track withId(std::int32_t id, const ot::Box& tlwh = {0.f, 0.f, 10.f, 10.f}) {
  ot::Track t(tlwh, id, 0.9f);
  t.track_id = id;
  return t;
}

std::vector<std::int32_t> idsOf(const std::vector<ot::Track>& tracks) {
  std::vector<std::int32_t> ids;
  for (const auto& t : tracks) ids.push_back(t.track_id);
  return ids;
}

}  // namespace

// Boxes here are corner pairs, and widths count both end pixels. [0,10] and [10,20] share one
// column, so the overlap is 1 × 11 = 11, each area is 11 × 11 = 121 and the union is 121 + 121 −
// 11 = 231. An empty list on either side gives an empty result.
TEST(TrackBoxes, OverlapUsesThePixelConvention) {
  const auto m = ot::ious({{0.f, 0.f, 10.f, 10.f}}, {{10.f, 0.f, 20.f, 10.f}, {11.f, 0.f, 21.f, 10.f},
                                                      {0.f, 0.f, 10.f, 10.f}});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FLOAT_EQ(m[0][0], 11.f / 231.f);
  EXPECT_EQ(m[0][1], 0.f);
  EXPECT_EQ(m[0][2], 1.f);
  EXPECT_TRUE(ot::ious({}, {{0.f, 0.f, 1.f, 1.f}}).empty());
  EXPECT_TRUE(ot::ious({{0.f, 0.f, 1.f, 1.f}}, {}).empty());
}

// tlbrToTlwh rewrites its argument as well as returning it: width 30 − 10 = 20 and height 60 − 20
// = 40, with no pixel added. tlwhToXyah gives centre (20, 40), aspect 20 / 40 = 0.5 and height 40.
TEST(TrackBoxes, FormConversions) {
  ot::Box b{10.f, 20.f, 30.f, 60.f};
  EXPECT_EQ(ot::tlbrToTlwh(b), (ot::Box{10.f, 20.f, 20.f, 40.f}));
  EXPECT_EQ(b, (ot::Box{10.f, 20.f, 20.f, 40.f}));
  EXPECT_EQ(ot::tlwhToXyah(b), (ot::Box{20.f, 40.f, 0.5f, 40.f}));
  const ot::Track t({10.f, 20.f, 20.f, 40.f}, 3, 0.5f);
  EXPECT_EQ(t.state, ot::New);
  EXPECT_EQ(t.tlwh, t.raw_tlwh);
  EXPECT_EQ(t.tlbr, (ot::Box{10.f, 20.f, 30.f, 60.f}));
}

// subTracks returns ids sorted, so 7, 3, 5 becomes 3, 5, 7. jointTracks keeps duplicates already
// in the first list but adds from the second only ids not yet present. The TrackRefs form holds
// references, so writing through joined changes b.
TEST(TrackLists, JointAndSubKeepIdsOnce) {
  EXPECT_EQ(idsOf(ot::subTracks({withId(7), withId(3), withId(5)}, {})), (std::vector<std::int32_t>{3, 5, 7}));
  EXPECT_EQ(idsOf(ot::subTracks({withId(7), withId(3), withId(5)}, {withId(5)})),
            (std::vector<std::int32_t>{3, 7}));
  EXPECT_EQ(idsOf(ot::jointTracks(std::vector<ot::Track>{withId(4), withId(4)}, {withId(4), withId(9)})),
            (std::vector<std::int32_t>{4, 4, 9}));

  ot::Track a = withId(1);
  ot::Track b = withId(2);
  ot::TrackRefs joined = ot::jointTracks(ot::TrackRefs{a}, ot::TrackRefs{a, b});
  ASSERT_EQ(joined.size(), 2u);
  joined[1].get().score = 0.1f;
  EXPECT_EQ(b.score, 0.1f);
  std::int32_t rows = -1;
  std::int32_t cols = -1;
  // With no tracks on one side the distance matrix is empty, yet the row and column counts are
  // still reported.
  EXPECT_TRUE(ot::iouDistance(ot::TrackRefs{}, ot::TrackRefs{a, b}, rows, cols).empty());
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 2);
}

// The two default boxes overlap fully, so they count as duplicates. The span frame_id −
// start_frame decides between them, and on equal spans (4 and 4) the tracked one is dropped.
TEST(TrackLists, RemoveDuplicatesDropsTheShorterSpan) {
  ot::Track tracked = withId(1);
  ot::Track lost = withId(2);
  tracked.start_frame = 1;
  tracked.frame_id = 5;
  lost.start_frame = 1;
  lost.frame_id = 5;
  std::vector<ot::Track> nt;
  std::vector<ot::Track> nl;
  ot::removeDuplicateTracks({tracked}, {lost}, nt, nl);  // equal spans: the tracked one goes
  EXPECT_TRUE(nt.empty());
  EXPECT_EQ(idsOf(nl), (std::vector<std::int32_t>{2}));
  // Now the lost span is 2 against 4, so the lost one goes. The box at 500 overlaps nothing and
  // stays, and the outputs hold only this call's result.
  lost.frame_id = 3;
  ot::removeDuplicateTracks({tracked}, {lost, withId(3, {500.f, 500.f, 10.f, 10.f})}, nt, nl);
  EXPECT_EQ(idsOf(nt), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(idsOf(nl), (std::vector<std::int32_t>{3}));
}

TEST(TrackMotion, ActivateUpdateAndPredict) {
  ot::KalmanFilter kf;
  ot::Track t({100.f, 100.f, 50.f, 100.f}, 11, 0.8f);
  // Activation in frame 1 marks the track activated at once; activation in frame 2 does not,
  // though it still draws a larger id.
  t.activate(kf, 1);
  EXPECT_TRUE(t.is_activated);
  EXPECT_GT(t.track_id, 0);
  EXPECT_EQ(t.state, ot::Tracked);
  EXPECT_EQ(t.start_frame, 1);
  EXPECT_EQ(t.tlwh, t.raw_tlwh);

  ot::Track later({0.f, 0.f, 10.f, 10.f}, 12, 0.8f);
  later.activate(kf, 2);
  EXPECT_FALSE(later.is_activated);
  EXPECT_GT(later.track_id, t.track_id);

  const ot::Track det({104.f, 100.f, 50.f, 100.f}, 21, 0.7f);
  // The filtered box lands between the old x of 100 and the measured 104, while raw_tlwh takes the
  // detection as it is.
  t.update(det, 2);
  EXPECT_EQ(t.tracklet_len, 1);
  EXPECT_EQ(t.real_id, 21);
  EXPECT_EQ(t.raw_tlwh, det.raw_tlwh);
  EXPECT_GT(t.tlwh[0], 100.f);
  EXPECT_LT(t.tlwh[0], 104.f);

  // A lost track keeps its height; a tracked one follows its height velocity.
  ot::Track lost = t;
  lost.state = ot::Lost;
  // cv::Mat copies share their data, so clone gives the lost track its own mean and covariance.
  // Without it, the writes to index 7 would hit both tracks.
  lost.mean = t.mean.clone();
  lost.covariance = t.covariance.clone();
  t.mean.at<float>(0, 7) = 2.f;
  lost.mean.at<float>(0, 7) = 2.f;
  const float h0 = t.mean.at<float>(0, 3);
  const ot::Box box_before = t.tlwh;
  ot::TrackRefs refs{t, lost};
  ot::multiPredict(refs, kf);
  // multiPredict zeroes a lost track's height velocity and keeps its height. It moves a tracked
  // height by its velocity and leaves tlwh untouched.
  EXPECT_EQ(lost.mean.at<float>(0, 7), 0.f);
  EXPECT_EQ(lost.mean.at<float>(0, 3), h0);
  EXPECT_EQ(t.mean.at<float>(0, 3), h0 + 2.f);
  EXPECT_EQ(t.tlwh, box_before);
}

TEST(TrackMotion, ReidReactivateConfirmsAfterTrustedCount) {
  ot::KalmanFilter kf;
  ot::Track t({100.f, 100.f, 50.f, 100.f}, 1, 0.8f);
  t.activate(kf, 1);
  t.embeddings.assign(5, std::vector<float>{1.f});
  // The box is taken as given, not filtered. Five stored embeddings with a count of 5 do not
  // confirm; a sixth does, and later calls keep the same confirmed id. Three calls give
  // tracklet_len 3.
  t.reidReactivate(kf, 3, {200.f, 100.f, 50.f, 100.f}, 5);
  EXPECT_EQ(t.confirmed_track_id, 0);
  EXPECT_EQ(t.tlwh, (ot::Box{200.f, 100.f, 50.f, 100.f}));
  EXPECT_EQ(t.frame_id, 3);
  t.embeddings.emplace_back(std::vector<float>{2.f});
  t.reidReactivate(kf, 4, {200.f, 100.f, 50.f, 100.f}, 5);
  EXPECT_GT(t.confirmed_track_id, 0);
  const std::int32_t confirmed = t.confirmed_track_id;
  t.reidReactivate(kf, 5, {200.f, 100.f, 50.f, 100.f}, 5);
  EXPECT_EQ(t.confirmed_track_id, confirmed);
  EXPECT_EQ(t.tracklet_len, 3);
}
