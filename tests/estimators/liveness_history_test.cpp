#include "estimators/liveness_history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimators/affine_shape_model.hpp"
#include "support/error_capture.hpp"
#include "support/tracked_face.hpp"

using lumivex_test::cloudViews;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using zorb::lumivex::AffineShapeModel;
using zorb::lumivex::LivenessHistory;

namespace {

using Verdict = LivenessHistory::Verdict;

std::vector<cv::Point2d> pointsNo(int n) { return {{double(n), 0}, {0, double(n)}, {double(n), double(n)}}; }

// A history filled with 30 frames at the given poses; frame i carries the
// points pointsNo(i).
LivenessHistory filled(const std::vector<std::pair<float, float>>& poses) {
  LivenessHistory h;
  for (std::size_t i = 0; i < poses.size(); ++i) h.addFrame(pointsNo(int(i)), poses[i].first, poses[i].second);
  return h;
}

// Entries 4 apart along the yaw (-100 to 12, pitch 0) and one holding the
// largest yaw and pitch at (13.5, 3).
std::vector<std::pair<float, float>> spreadPoses() {
  std::vector<std::pair<float, float>> poses;
  for (int i = 0; i < 29; ++i) poses.emplace_back(-100.0f + 4.0f * i, 0.0f);
  poses.emplace_back(13.5f, 3.0f);
  return poses;
}

int indexOf(const LivenessHistory& h, const std::vector<cv::Point2d>& points) {
  for (std::size_t i = 0; i < h.entries().size(); ++i)
    if (h.entries()[i].points == points) return int(i);
  return -1;
}

// A history whose last verdict is preset.
struct DecidedHistory : LivenessHistory {
  explicit DecidedHistory(std::int32_t type) { _last_verdict.type = type; }
};

}  // namespace

TEST(LivenessHistoryTest, AppendsUpToThirtyFramesWhateverTheirAngles) {
  LivenessHistory h;
  for (int i = 0; i < 29; ++i) h.addFrame(pointsNo(i), 0, 0);
  h.addFrame(pointsNo(99), 0, 0);
  ASSERT_EQ(h.entries().size(), 30u);
  EXPECT_EQ(h.entries().back().points, pointsNo(99));
}

TEST(LivenessHistoryTest, AFrameBeyondTheRangeReplacesTheLowestScoreEvenWhenPositive) {
  LivenessHistory h = filled(spreadPoses());
  // Every candidate is 4 from its nearest entry and the new frame 2 (or 3.5)
  // from the nearest other one: all scores are positive, entry 28's (0.5) the
  // lowest. Entry 0 (least yaw) and entry 29 (largest pitch) keep their
  // extremes.
  h.addFrame(pointsNo(100), 14.0f, 0.0f);
  ASSERT_EQ(h.entries().size(), 30u);
  EXPECT_EQ(indexOf(h, pointsNo(100)), 28);
  EXPECT_EQ(h.entries()[28].yaw, 14.0f);
  EXPECT_EQ(h.entries()[28].pitch, 0.0f);
}

TEST(LivenessHistoryTest, AFrameInsideTheRangeWithoutANegativeScoreIsDropped) {
  LivenessHistory h = filled(spreadPoses());
  const std::vector<zorb::lumivex::HistoryEntry> before = h.entries();
  h.addFrame(pointsNo(100), -50.0f, 0.0f);
  ASSERT_EQ(h.entries().size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(h.entries()[i].points, before[i].points);
}

TEST(LivenessHistoryTest, AFrameInsideTheRangeReplacesACrowdedEntry) {
  std::vector<std::pair<float, float>> poses = spreadPoses();
  poses[10] = poses[11];  // two entries on one pose at -56
  LivenessHistory h = filled(poses);
  h.addFrame(pointsNo(100), -59.0f, 0.0f);  // scores -3 for both twins
  EXPECT_EQ(indexOf(h, pointsNo(100)), 10);
  EXPECT_EQ(h.entries()[10].yaw, -59.0f);
}

TEST(LivenessHistoryTest, IdenticalPosesStillLetATurningHeadIn) {
  LivenessHistory h;
  for (int i = 0; i < 30; ++i) h.addFrame(pointsNo(i), 0, 0);
  h.addFrame(pointsNo(100), 20.0f, 0.0f);
  EXPECT_EQ(h.entries()[0].yaw, 20.0f);
  EXPECT_EQ(h.entries()[0].points, pointsNo(100));
  // Twice at the same place: the new extreme is kept, another zero pose goes.
  h.addFrame(pointsNo(101), -20.0f, 0.0f);
  EXPECT_EQ(h.entries()[0].yaw, 20.0f);
  EXPECT_EQ(h.entries()[1].yaw, -20.0f);
}

TEST(LivenessHistoryTest, GateOnRotation) {
  struct Case {
    float min_yaw, max_yaw, pitch_range;
    bool passes;
  } cases[] = {
      {-11, 11, 4, true},
      {-11, 11, 3, false},   // 25 is not above 25
      {-20, 10, 10, false},  // max yaw must be above 10
      {-10, 20, 10, false},  // min yaw must be below -10
  };
  for (const Case& c : cases) {
    LivenessHistory h;
    const std::vector<lumivex_test::TrackedView> views = cloudViews(false, 3);
    for (int i = 0; i < 30; ++i) {
      const float yaw = c.min_yaw + (c.max_yaw - c.min_yaw) * i / 29.0f;
      const float pitch = (i % 2) ? c.pitch_range : 0.0f;
      h.addFrame(views[i].points, yaw, pitch);
    }
    const Verdict v = h.estimateVerdict();
    EXPECT_EQ(v.type != Verdict::NOT_ENOUGH_DATA, c.passes) << c.min_yaw << " " << c.max_yaw << " " << c.pitch_range;
    EXPECT_EQ(v.frames, c.passes ? 30 : 0);
  }
  EXPECT_EQ(LivenessHistory().estimateVerdict().type, Verdict::NOT_ENOUGH_DATA);
}

TEST(LivenessHistoryTest, AFailingGateAfterAComputedVerdictIsAnError) {
  DecidedHistory h(Verdict::FLAT);
  EXPECT_EQ(messageOf([&] { h.estimateVerdict(); }),
            "Assertion '_last_verdict.type == Verdict::NOT_ENOUGH_DATA' failed, error code: 0xeb20e162.");
}

TEST(LivenessHistoryTest, RigidCloudIsVolumetricAndFlatCloudIsNot) {
  for (unsigned seed : {1u, 2u}) {
    for (bool flat : {false, true}) {
      LivenessHistory h;
      for (const lumivex_test::TrackedView& v : cloudViews(flat, seed)) h.addFrame(v.points, v.yaw, v.pitch);
      const Verdict v = h.estimateVerdict();
      EXPECT_EQ(v.frames, 30);
      EXPECT_EQ(v.type, flat ? Verdict::FLAT : Verdict::VOLUMETRIC)
          << "seed " << seed << " flat " << flat << ": " << v.error1 << " " << v.error2 << " " << v.error3;
      EXPECT_EQ(h.lastVerdict().type, v.type);
      // Asking again with the same entries runs the same fits.
      EXPECT_EQ(h.estimateVerdict().error1, v.error1);
    }
  }
}

TEST(LivenessHistoryTest, UnequalLandmarkCountsFailTheFitsAndKeepTheVerdict) {
  LivenessHistory h;
  std::vector<lumivex_test::TrackedView> views = cloudViews(false, 4);
  views[7].points.pop_back();
  for (const lumivex_test::TrackedView& v : views) h.addFrame(v.points, v.yaw, v.pitch);
  EXPECT_EQ(messageOf([&] { h.estimateVerdict(); }),
            "Assertion 'data[i].size() == data[0].size()' failed, error code: 0x00000000.");
  EXPECT_EQ(h.lastVerdict().type, Verdict::NOT_ENOUGH_DATA);
}

TEST(AffineShapeModelTest, InitialisationChecksAndStartingState) {
  AffineShapeModel m;
  EXPECT_TRUE(std::isnan(m.meanError()));
  EXPECT_EQ(messageOf([&] { m.initialize({{{0, 0}, {1, 0}, {0, 1}}}); }),
            "Assertion 'data.size() > 1' failed, error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] { m.initialize({{{0, 0}, {1, 0}}, {{0, 0}, {1, 0}}}); }),
            "Assertion 'data[0].size() > 2' failed, error code: 0x00000000.");
  // Identical points cannot be normalised.
  EXPECT_EQ(codeOf([&] { m.initialize({{{1, 1}, {1, 1}, {1, 1}}, {{0, 0}, {1, 0}, {0, 1}}}); }), 0x3d6b2e94u);
  EXPECT_EQ(codeOf([&] { m.initialize({{{NAN, 1}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}}}); }), 0x3d6b2e94u);

  m.initialize({{{0, 0}, {4, 0}, {0, 4}}, {{10, 10}, {14, 10}, {10, 14}}});
  EXPECT_EQ(m.pointCount(), 3);
  // Both frames normalise to the same points: their mean, at depth 1, seen
  // through identity cameras without error.
  EXPECT_FLOAT_EQ(m.meanError(), 0.0f);
  for (const cv::Point3f& p : m.points()) EXPECT_EQ(p.z, 1.0f);
  EXPECT_EQ(m.cameras()[1], (std::array<float, 8>{1, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(m.surface(), (std::array<float, 6>{0, 0, 0, 0, 0, 1}));
}

TEST(AffineShapeModelTest, FlatFitsKeepDepthAndSurfaceFitNeedsFixedDepth) {
  AffineShapeModel m;
  std::vector<std::vector<cv::Point2d>> data;
  for (const lumivex_test::TrackedView& v : cloudViews(false, 5)) data.push_back(v.points);
  m.initialize(data);
  m.iterate(false, false, 0.4f);
  for (const cv::Point3f& p : m.points()) EXPECT_EQ(p.z, 1.0f);
  m.iterate(true, false, 0.4f);
  EXPECT_EQ(messageOf([&] { m.fitSurface(0.4f); }), "Assertion '!_use_z_flag' failed, error code: 0x00000000.");
}

TEST(AffineShapeModelTest, LeastSquaresStepSolvesAndSkipsEmptyColumns) {
  // Residual -2 with derivative 1 by the first unknown, -3 twice by the
  // second: the step is (2, 3); the third unknown has no derivative and gets
  // no step.
  const std::vector<zorb::lumivex::LeastSquaresRow<3>> rows = {
      {-2.0f, {1, 0, 0}}, {-3.0f, {0, 1, 0}}, {-3.0f, {0, 1, 0}}};
  const std::array<float, 3> d = zorb::lumivex::solveLeastSquares<3>(rows);
  EXPECT_NEAR(d[0], 2.0f, 1e-5f);
  EXPECT_NEAR(d[1], 3.0f, 1e-5f);
  EXPECT_EQ(d[2], 0.0f);
}
