/*
 * Checks the motion estimators against point sets whose true motion is known exactly. The helpers
 * below build a ring of points and a scaled, rotated and moved copy of it, so every expected
 * mapping can be computed directly. The tests cover a similarity fit with limited scale and angle,
 * picking the dominant displacement and flagging the points that follow it, a fit that keeps only
 * those pairs, a RANSAC similarity fit, random sample groups, and small head-frame geometry
 * helpers. Failures are compared by their exact text through messageOf, so changing a message in
 * the estimators means changing it here too.
 */
#include "trackers/motion_estimators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "support/error_capture.hpp"
#include "trackers/head_geometry.hpp"

using namespace facetrackerscommon;
using lumivex_test::messageOf;

namespace {

// Places n points evenly on a circle around centre, for example 30-degree steps for n = 12. The
// angles start at 0.1 rad instead of 0, so the first point is not on the x axis.
std::vector<cv::Point2f> ring(int n, float radius, cv::Point2f centre) {
  std::vector<cv::Point2f> pts;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * CV_PI * i / n + 0.1;
    pts.emplace_back(centre.x + radius * static_cast<float>(std::cos(t)),
                     centre.y + radius * static_cast<float>(std::sin(t)));
  }
  return pts;
}

// Scale s and rotation angle (turning +x towards +y) about c1, then moved to c2.
std::vector<cv::Point2f> similar(const std::vector<cv::Point2f>& pts, cv::Point2f c1, cv::Point2f c2, double s,
                                 double angle) {
  std::vector<cv::Point2f> out;
  for (const auto& p : pts) {
    const double dx = p.x - c1.x, dy = p.y - c1.y;
    // Applies s times the rotation matrix [cos -sin; sin cos] to the offset from c1, then adds c2,
    // so c1 itself maps exactly onto c2.
    out.emplace_back(static_cast<float>(c2.x + s * (std::cos(angle) * dx - std::sin(angle) * dy)),
                     static_cast<float>(c2.y + s * (std::sin(angle) * dx + std::cos(angle) * dy)));
  }
  return out;
}

// Sends one point through transformPoints with m and returns its image, so the tests can check any
// matrix the estimators return point by point.
cv::Point2f mapped(const cv::Mat& m, cv::Point2f p) { return transformPoints({p}, m)[0]; }

}  // namespace

TEST(MotionEstimatorsTest, RigidTransformLimitsScaleAndAngle) {
  const cv::Point2f c1(50, 40), c2(60, 35);
  const std::vector<cv::Point2f> first = ring(12, 20, c1);
  // Each case gives the real scale and angle of the motion and the result expected under the
  // limits 1.1 and 0.1 used below. A scale of 2 is cut to 1.1, a scale of 0.5 to 1/1.1, and ±0.3
  // rad to ±0.1 rad, while (1.05, 0.05) is already inside both limits and stays as it is.
  struct Case {
    double scale, angle, expectedScale, expectedAngle;
  } cases[] = {{1, 0, 1, 0}, {1, 0.3, 1, 0.1}, {1, -0.3, 1, -0.1}, {2, 0, 1.1, 0}, {0.5, 0, 1 / 1.1, 0},
               {1.05, 0.05, 1.05, 0.05}};
  for (const Case& c : cases) {
    // As the cases show, the third argument limits the scale in both directions and the fourth
    // limits the rotation in radians.
    const cv::Mat m = computeRigidTransform(first, similar(first, c1, c2, c.scale, c.angle), 1.1f, 0.1f);
    ASSERT_EQ(m.type(), CV_32FC1);
    // The expected points keep the same c1-to-c2 translation, so only the scale and rotation are
    // limited and the ring centre still lands on c2.
    const std::vector<cv::Point2f> expected = similar(first, c1, c2, c.expectedScale, c.expectedAngle);
    for (size_t i = 0; i < first.size(); ++i) {
      const cv::Point2f p = mapped(m, first[i]);
      // Streaming the input scale and angle tells which case failed when a check fails.
      EXPECT_NEAR(p.x, expected[i].x, 2e-3) << c.scale << " " << c.angle;
      EXPECT_NEAR(p.y, expected[i].y, 2e-3) << c.scale << " " << c.angle;
    }
  }
  EXPECT_EQ(messageOf([&] { computeRigidTransform(first, {}, 1.1f, 0.1f); }),
            "computeRigidTransform error: n != second.size()");
  // Two empty lists pass the size check, so the failure comes later from getMainValue on its empty
  // input.
  EXPECT_EQ(messageOf([&] { computeRigidTransform({}, {}, 1.1f, 0.1f); }), "getMainValue got empty vector");
}

TEST(MotionEstimatorsTest, FindMainMove) {
  std::vector<bool> flags;
  const std::vector<cv::Point2f> still(5, cv::Point2f(0, 0));
  // With five equal moves, a second argument of 11 still accepts the move and flags all five,
  // while 12 returns zero and leaves the flags empty.
  EXPECT_EQ(findMainMove(still, 11, flags), cv::Point2f(0, 0));
  EXPECT_EQ(flags, std::vector<bool>(5, true));
  EXPECT_EQ(findMainMove(still, 12, flags), cv::Point2f(0, 0));
  EXPECT_TRUE(flags.empty());
  std::vector<cv::Point2f> moves(9, cv::Point2f(5, 3));
  moves.push_back(cv::Point2f(-20, 40));
  moves.push_back(cv::Point2f(0, 0));
  // Nine moves of (5, 3) outvote the two odd ones, so the result is (5, 3) and only the last two
  // points are flagged false.
  EXPECT_EQ(findMainMove(moves, 4, flags), cv::Point2f(5, 3));
  ASSERT_EQ(flags.size(), moves.size());
  EXPECT_FALSE(flags[9]);
  EXPECT_FALSE(flags[10]);
  EXPECT_TRUE(flags[0]);
  // Only the flagged errors are averaged: (1 + 2) / 2 = 1.5. With no flagged entry, or no entries
  // at all, the result is 1e9.
  EXPECT_EQ(meanGoodError({1, 2, 9}, {true, true, false}), 1.5f);
  EXPECT_EQ(meanGoodError({1, 2}, {false, false}), 1e9f);
  EXPECT_EQ(meanGoodError({}, {}), 1e9f);
}

TEST(MotionEstimatorsTest, CalculateTransformationKeepsTheMainMove) {
  std::vector<cv::Point2f> first = ring(10, 15, {40, 40});
  std::vector<cv::Point2f> second;
  for (const auto& p : first) second.push_back(p + cv::Point2f(4, -2));
  // Every point moves by (4, -2) except point 3, which moves a further (30, 30) and so should be
  // rejected.
  second[3] += cv::Point2f(30, 30);
  std::vector<bool> flags;
  std::vector<cv::Point2f> moved;
  const cv::Mat m = calculateTransformation(first, second, 4, flags, moved);
  // The flags cover all ten original pairs, while second is cut down in place to the pairs that
  // were kept.
  ASSERT_EQ(flags.size(), 10u);
  EXPECT_FALSE(flags[3]);
  EXPECT_EQ(second.size(), moved.size());
  EXPECT_LT(second.size(), 10u);
  // The translation column of the fitted matrix gives back the common move (4, -2).
  EXPECT_NEAR(m.at<float>(0, 2), 4.f, 1e-3);
  EXPECT_NEAR(m.at<float>(1, 2), -2.f, 1e-3);
  for (size_t i = 0; i < moved.size(); ++i) {
    EXPECT_NEAR(moved[i].x, second[i].x, 1e-3);
    EXPECT_NEAR(moved[i].y, second[i].y, 1e-3);
  }
  std::vector<cv::Point2f> shorter(3);
  EXPECT_EQ(messageOf([&] { calculateTransformation(first, shorter, 4, flags, moved); }),
            "calculateTransformation error: n != second.size()");
  // No move has enough support: no pair is kept.
  std::vector<cv::Point2f> again = first;
  // The two sets are identical, but an argument of 100 is more support than ten points can give,
  // so no pair is kept and getMainValue fails on the empty list.
  EXPECT_EQ(messageOf([&] { calculateTransformation(first, again, 100, flags, moved); }),
            "getMainValue got empty vector");
}

TEST(MotionEstimatorsTest, RansacRecoversOneSimilarity) {
  const std::vector<cv::Point2f> first = ring(10, 30, {100, 80});
  const std::vector<cv::Point2f> second = similar(first, {100, 80}, {90, 95}, 1.2, 0.25);
  std::vector<bool> good;
  std::vector<cv::Point2f> moved;
  const cv::Matx33f m = calculateAffineTransformation_RANSAC(first, second, &good, &moved);
  // For a similarity with scale s and angle t, the first row is (s cos t, -s sin t). The angle
  // here is negated relative to the helper, because the helper turns +x towards +y.
  const float a = static_cast<float>(1.2 * std::cos(0.25)), b = static_cast<float>(-1.2 * std::sin(0.25));
  EXPECT_NEAR(m(0, 0), a, 1e-4);
  EXPECT_NEAR(m(0, 1), b, 1e-4);
  // The lower-left entry equals minus the upper-right entry exactly, so the fit has no shear: it
  // is a pure rotation with a scale.
  EXPECT_EQ(m(1, 0), -m(0, 1));
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_NEAR(moved[i].x, second[i].x, 1e-2);
    EXPECT_NEAR(moved[i].y, second[i].y, 1e-2);
  }
  EXPECT_EQ(good.size(), 10u);
  // Only one of the two outputs: neither is written.
  std::vector<bool> untouched = {true};
  calculateAffineTransformation_RANSAC(first, second, &untouched, nullptr);
  EXPECT_EQ(untouched, std::vector<bool>({true}));
  // The point counts 3 and 4 differ, which trips the first half of the check.
  EXPECT_EQ(messageOf([&] { calculateAffineTransformation_RANSAC(ring(3, 1, {}), ring(4, 1, {}), nullptr, nullptr); }),
            "calculateAffineTransformation_RANSAC error: secondPoints.size() != n || n < 2");
}

TEST(MotionEstimatorsTest, DrawRandomSamplesDisjointGroupsPerShuffle) {
  std::vector<Correspondence> list;
  // Pair i maps (i, 0) to (0, i), so first.x identifies the pair and must always equal second.y.
  for (int i = 0; i < 10; ++i) list.push_back({cv::Point2f(i, 0), cv::Point2f(0, i)});
  std::vector<Correspondence> samples = {list[0]};
  drawRandomSamples(2, 30, list, samples);
  // Even though the list was not empty when passed in, it ends with exactly 2 × 30 = 60 entries.
  ASSERT_EQ(samples.size(), 60u);
  // Every shuffle gives five disjoint pairs.
  for (size_t shuffle = 0; shuffle < 6; ++shuffle) {
    // Each block of ten consecutive samples is five pairs, and together they must hold all ten
    // list entries, with none repeated.
    std::set<float> seen;
    for (size_t k = 0; k < 10; ++k) seen.insert(samples[shuffle * 10 + k].first.x);
    EXPECT_EQ(seen.size(), 10u);
  }
  // Drawing samples must never mix the two points of different correspondences.
  for (const auto& s : samples) EXPECT_EQ(s.first.x, s.second.y);
}

TEST(MotionEstimatorsTest, SmallGeometryHelpers) {
  // The columns are (0, 40) and (-20, 0), and the translation is (50, 10).
  const cv::Mat h = (cv::Mat_<float>(3, 3) << 0, -20, 50, 40, 0, 10, 0, 0, 1);
  cv::Point2f u, v, c;
  float lu, lv;
  // u and v are the two columns made unit length, and lu and lv are their lengths, 40 and 20. c is
  // the image of (0.5, 0.5): (50, 10) + 0.5·(0, 40) + 0.5·(-20, 0) = (40, 30).
  headAxes(h, u, v, c, lu, lv);
  EXPECT_EQ(u, cv::Point2f(0, 1));
  EXPECT_EQ(v, cv::Point2f(-1, 0));
  EXPECT_EQ(c, cv::Point2f(40, 30));
  EXPECT_EQ(lu, 40.f);
  EXPECT_EQ(lv, 20.f);
  // The offset from c is (3, 5). Its dot product with u is 5 and with v is -3.
  EXPECT_EQ(toLocalFrame({43, 35}, u, v, c), cv::Point2f(5, -3));
  EXPECT_EQ(vectorCosine({1, 0}, {0, 2}), 0.f);
  EXPECT_FLOAT_EQ(vectorCosine({1, 1}, {2, 2}), 1.f);
  // A zero-length vector gives a cosine of 0 instead of a division by zero.
  EXPECT_EQ(vectorCosine({0, 0}, {2, 2}), 0.f);
  EXPECT_EQ(pointDistance({0, 0}, {3, 4}), 5.f);
  // The unit square's edges count as inside, so (1, 1) is inside while x = 1.01 is not.
  EXPECT_EQ(insideHeadSquare({{0, 0}, {1, 1}, {1.01f, 0.5f}}), std::vector<bool>({true, true, false}));
  // The head centre (40, 30) lies inside the mapped square, and the image origin does not.
  EXPECT_EQ(imageInsideHeadSquare(h, {{40, 30}, {0, 0}}), std::vector<bool>({true, false}));
  const cv::Mat p = (cv::Mat_<float>(3, 3) << 10, 0, 0, 0, 10, 0, 0, 0, 1);
  const cv::Mat q = (cv::Mat_<float>(3, 3) << 10, 0, 2, 0, 10, 0, 0, 0, 1);
  EXPECT_EQ(headCornerShift(p, p), 0.f);
  // For a pure 2-pixel x shift at scale 10, the expected value is written as 2 * 4 / 40 = 0.2.
  EXPECT_FLOAT_EQ(headCornerShift(p, q), 2.f * 4 / 40);
}
