/*
 * Tests nms(boxes, out, type, threshold), which groups boxes whose overlap with a group leader
 * exceeds the threshold and writes one box per group into out. Type 1 keeps the leader, type 2 a
 * score-weighted mean of the group, and any other type raises an rassert error. The input is also
 * changed in place: it is sorted by descending score and NaN-scored boxes are removed. The cases
 * pin down strict comparison at the threshold, touching, disjoint and empty boxes, overflow in the
 * weights, and output order.
 */
#include "modules/detection/nms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/error.hpp"

using nyx::modules::makeBox;
using nyx::modules::nms;
using nyx::modules::ScoredBox;

namespace {
// makeBox takes the corners and the score is set afterwards.
ScoredBox box(float x1, float y1, float x2, float y2, float score) {
  ScoredBox b = makeBox(x1, y1, x2, y2);
  b.score = score;
  return b;
}
}  // namespace

TEST(NmsTest, EmptyInputIsQuietForAnyType) {
  std::vector<ScoredBox> boxes, out;
  // Type 7 is invalid, yet with no boxes nothing is checked and out stays empty.
  EXPECT_NO_THROW(nms(boxes, out, 7, 0.5f));
  EXPECT_TRUE(out.empty());
}

TEST(NmsTest, IdenticalBoxesKeepBestOrWeightedMean) {
  std::vector<ScoredBox> boxes{box(0, 0, 10, 10, 0.8f), box(0, 0, 10, 10, 0.9f)};
  std::vector<ScoredBox> out;
  nms(boxes, out, 1, 0.5f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);  // input comes back sorted
  EXPECT_FLOAT_EQ(boxes[1].score, 0.8f);

  out.clear();
  // Same boxes again, now in sorted order, with type 2 averaging the group.
  nms(boxes, out, 2, 0.5f);
  ASSERT_EQ(out.size(), 1u);
  const double e9 = std::exp(0.9), e8 = std::exp(0.8);
  EXPECT_NEAR(out[0].score, (0.9 * e9 + 0.8 * e8) / (e9 + e8), 1e-6);
  // Weights are exp(score): e^0.9 ≈ 2.4596 and e^0.8 ≈ 2.2255, so (0.9·2.4596 + 0.8·2.2255) /
  // 4.6851 ≈ 0.8525.
  EXPECT_NEAR(out[0].score, 0.8525, 1e-4);
  EXPECT_NEAR(out[0].x2, 10.f, 1e-5);
  EXPECT_NEAR(out[0].y1, 0.f, 1e-6);
}

TEST(NmsTest, WrongTypeFailsWithItsCode) {
  std::vector<ScoredBox> boxes{box(0, 0, 1, 1, 0.5f)}, out;
  try {
    // Type 3 is invalid and, with a box present, reaches the type check.
    nms(boxes, out, 3, 0.5f);
    FAIL();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x51e2d84du);
    EXPECT_STREQ(e.what(), "Assertion failed (Wrong nmsType), error code: 0x51e2d84d.");
  }
  // The error leaves out untouched.
  EXPECT_TRUE(out.empty());
}

TEST(NmsTest, OverlapRules) {
  struct Case {
    ScoredBox a, b;
    float threshold;
    std::size_t kept;
  };
  // a = [0,0,2,1], b = [1,0,3,1]: intersection 1, union 3, IoU 1/3.
  const Case cases[] = {
      {box(0, 0, 2, 1, 0.9f), box(1, 0, 3, 1, 0.8f), 1.f / 3.f, 2},  // equal overlap keeps both
      {box(0, 0, 2, 1, 0.9f), box(1, 0, 3, 1, 0.8f), 0.3f, 1},
      {box(0, 0, 1, 1, 0.9f), box(1, 0, 2, 1, 0.8f), 0.f, 2},         // shared edge: IoU 0
      {box(0, 0, 1, 1, 0.9f), box(1, 0, 2, 1, 0.8f), -0.1f, 1},       // touching grouped below 0
      {box(0, 0, 1, 1, 0.9f), box(2, 0, 3, 1, 0.8f), -0.1f, 2},       // disjoint never grouped
      {box(1, 1, 1, 1, 0.9f), box(1, 1, 1, 1, 0.8f), -0.1f, 2},       // 0/0 is not greater
      {box(2, 0, 1, 1, 0.9f), box(0, 0, 3, 1, 0.8f), -1.f, 2},        // empty box stands alone
  };
  for (const auto& c : cases) {
    std::vector<ScoredBox> boxes{c.a, c.b}, out;
    // Type 1 in every case, so only the grouping rule varies.
    nms(boxes, out, 1, c.threshold);
    EXPECT_EQ(out.size(), c.kept) << "threshold " << c.threshold;
  }
}

TEST(NmsTest, WeightedMeanSurvivesLargeScores) {
  // exp(1000) alone would overflow; the expected weights depend only on the score difference 1,
  // giving w0 = 1/(1+e^-1) ≈ 0.731. The boxes overlap by IoU 100/400 = 0.25 > 0.1, so they form
  // one group with x2 ≈ 10·0.731 + 20·0.269 ≈ 12.69.
  std::vector<ScoredBox> boxes{box(0, 0, 10, 10, 1000.f), box(0, 0, 20, 20, 999.f)}, out;
  nms(boxes, out, 2, 0.1f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isfinite(out[0].score));
  const double w0 = 1.0 / (1.0 + std::exp(-1.0));
  EXPECT_NEAR(out[0].x2, 10 * w0 + 20 * (1 - w0), 1e-3);
}

TEST(NmsTest, GroupsFollowDescendingLeaderScore) {
  // The 0.1 and 0.3 boxes overlap by IoU 1/1.1 ≈ 0.91 > 0.5 and form one group led by 0.3; the
  // other two stand alone.
  std::vector<ScoredBox> boxes{box(0, 0, 1, 1, 0.1f), box(5, 5, 6, 6, 0.7f), box(0, 0, 1, 1.1f, 0.3f),
                               box(9, 9, 10, 10, 0.5f)};
  std::vector<ScoredBox> out;
  nms(boxes, out, 1, 0.5f);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0].score, 0.7f);
  EXPECT_FLOAT_EQ(out[1].score, 0.5f);
  EXPECT_FLOAT_EQ(out[2].score, 0.3f);
}

TEST(NmsTest, NanScoredBoxesAreDroppedAndTheRestIsUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Many NaN scores among finite ones: a comparison sort given NaN can read
  // past the vector; here the NaN boxes are gone before the sort.
  std::vector<ScoredBox> boxes, finite;
  // Every third of the 200 boxes, 67 of them, gets a NaN score; the rest keep finite scores and
  // are copied to finite.
  for (int i = 0; i < 200; ++i) {
    const float x = static_cast<float>(i % 17) * 3.0f;
    if (i % 3 == 0) {
      boxes.push_back(box(x, 0, x + 2, 2, nan));
    } else {
      boxes.push_back(box(x, 0, x + 2, 2, static_cast<float>(i) / 200.0f));
      finite.push_back(boxes.back());
    }
  }
  std::vector<ScoredBox> out, expected;
  nms(boxes, out, 1, 0.5f);
  nms(finite, expected, 1, 0.5f);
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].score, expected[i].score);
    EXPECT_EQ(out[i].x1, expected[i].x1);
  }
  // NaN boxes are erased from the caller's vector, not just skipped.
  EXPECT_EQ(boxes.size(), finite.size());
  std::vector<ScoredBox> onlyNan{box(0, 0, 1, 1, nan)}, none;
  // After the NaN removal nothing is left, so even the invalid type 7 raises no error.
  nms(onlyNan, none, 7, 0.5f);
  EXPECT_TRUE(none.empty());
}
