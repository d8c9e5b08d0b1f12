#include "detectors/box_suppression.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using nyx::detector::BlfCandidate;
using nyx::detector::boxesIntersect;
using nyx::detector::boxIoU;
using nyx::detector::CornerBox;
using nyx::detector::insertWithSuppression;
using nyx::detector::RetinafaceCandidate;

TEST(BoxOverlap, IntersectionAndIoU) {
  struct Case {
    CornerBox a, b;
    bool intersect;
    float iou;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, {1, 0, 2, 1}, true, 0.f},            // touching along an edge
      {{0, 0, 1, 1}, {1, 1, 2, 2}, true, 0.f},            // touching at a corner
      {{0, 0, 2, 2}, {0, 0, 2, 2}, true, 1.f},            // identical
      {{0, 0, 2, 2}, {1, 0, 3, 2}, true, 1.f / 3.f},      // half overlap
      {{2, 0, 0, 2}, {0, 0, 2, 2}, false, 0.f},           // inverted x
      {{0, 0, 2, 2}, {0, 2, 2, 0}, false, 0.f},           // inverted y
      {{0, 0, 1, 1}, {1.5f, 0, 2, 1}, false, 0.f},        // apart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.x1 << "," << c.a.y1 << "," << c.a.x2 << "," << c.a.y2 << " vs " << c.b.x1
                                    << "," << c.b.y1 << "," << c.b.x2 << "," << c.b.y2);
    EXPECT_EQ(boxesIntersect(c.a, c.b), c.intersect);
    EXPECT_EQ(boxesIntersect(c.b, c.a), c.intersect);
    EXPECT_FLOAT_EQ(boxIoU(c.a, c.b), c.iou);
  }
}

RetinafaceCandidate candidate(float score, float x1, float y1, float x2, float y2) {
  RetinafaceCandidate c{};
  c.score = score;
  c.x1 = x1;
  c.y1 = y1;
  c.x2 = x2;
  c.y2 = y2;
  for (int i = 0; i < 10; ++i) c.points[i] = score * 10.f + static_cast<float>(i);
  return c;
}

std::vector<float> scores(const std::vector<RetinafaceCandidate>& kept) {
  std::vector<float> out;
  for (const auto& k : kept) out.push_back(k.score);
  return out;
}

TEST(InsertWithSuppression, Rules) {
  std::vector<RetinafaceCandidate> kept;
  insertWithSuppression(candidate(0.8f, 0, 0, 1, 1), kept, 0.5f);
  // An equal score onto an overlapping entry: the earlier entry stays.
  insertWithSuppression(candidate(0.8f, 0, 0, 1, 1.1f), kept, 0.5f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].y2, 1.f);
  // Touching boxes with threshold 0 do not suppress each other.
  insertWithSuppression(candidate(0.9f, 1, 0, 2, 1), kept, 0.f);
  EXPECT_EQ(scores(kept), (std::vector<float>{0.8f, 0.9f}));
  // A stronger overlapping candidate replaces the entry, at the end.
  insertWithSuppression(candidate(0.95f, 0, 0, 1, 0.9f), kept, 0.5f);
  EXPECT_EQ(scores(kept), (std::vector<float>{0.9f, 0.95f}));
  EXPECT_EQ(kept[1].points[3], 0.95f * 10.f + 3.f);
  // A weak candidate overlapping nothing is appended behind the rest.
  insertWithSuppression(candidate(0.1f, 5, 5, 6, 6), kept, 0.5f);
  EXPECT_EQ(scores(kept), (std::vector<float>{0.9f, 0.95f, 0.1f}));
}

TEST(InsertWithSuppression, SuppressedCandidateStillRemovesWeakerEntries) {
  // e1 and e2 do not overlap each other; c overlaps both above the threshold.
  std::vector<BlfCandidate> kept(2);
  kept[0] = BlfCandidate{0.5f, 0.f, 0.f, 2.f, 2.f, {}};
  kept[1] = BlfCandidate{0.9f, 2.1f, 0.f, 4.1f, 2.f, {}};
  const BlfCandidate c{0.7f, 1.f, 0.f, 3.1f, 2.f, {}};
  ASSERT_FALSE(boxesIntersect(kept[0].box(), kept[1].box()));
  ASSERT_GT(boxIoU(c.box(), kept[0].box()), 0.3f);
  ASSERT_GT(boxIoU(c.box(), kept[1].box()), 0.3f);
  insertWithSuppression(c, kept, 0.3f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].score, 0.9f);
}

}  // namespace
