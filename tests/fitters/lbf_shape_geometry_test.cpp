// Geometry of LBF shapes.
#include <gtest/gtest.h>

#include <cmath>

#include "fitters/lbf_params.hpp"
#include "fitters/lbf_shape_geometry.hpp"
#include "support/error_capture.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;

// Tests the geometry helpers for LBF shapes: bounding boxes and normalisation to the unit box,
// placing a shape in a rectangle, square boxes, eye centres chosen by landmark count, face
// rectangles built from two eye positions, eye-based alignment of a shape onto a reference, and
// the sample-preparation helpers (mirroring, swaps, rectangle scaling and growing, affine point
// transforms, random draws). numbered makes deterministic shapes whose points all differ, so a
// wrong index shows up as a wrong value. The alignment tests use a hand-built 19-point shape, so
// each expected square box can be worked out exactly.
LbfShape numbered(int n) {
  LbfShape s;
  // x grows by 1.5 per index plus a small step of period 7, and y repeats with period 13 plus a
  // drift. For example, i = 0 gives (0, 3) and i = 1 gives (1.75, 2.35).
  for (int i = 0; i < n; ++i) s.emplace_back(1.5f * i + 0.25f * (i % 7), 3.f - 0.75f * (i % 13) + 0.1f * i);
  return s;
}

TEST(LbfShapeGeometry, EmptyShapeFails) {
  // All four helpers refuse an empty shape with the same message, so one string serves every call.
  const std::string msg = "Assertion 'shape.empty() == false' failed, error code: 0x00000000.";
  EXPECT_EQ(messageOf([] { shapeBoundingBox({}); }), msg);
  EXPECT_EQ(messageOf([] { normalizeShapeToBoundingBox({}); }), msg);
  EXPECT_EQ(messageOf([] { placeShapeInBox({}, cv::Rect2f(0, 0, 1, 1)); }), msg);
  EXPECT_EQ(messageOf([] { squareBoxOfShape({}); }), msg);
}

TEST(LbfShapeGeometry, ZeroExtentFailsWithCode) {
  const LbfShape flat = {{1.f, 2.f}, {3.f, 2.f}, {5.f, 2.f}};
  const LbfShape upright = {{1.f, 2.f}, {1.f, 4.f}};
  // flat has zero height and upright has zero width. Both normalising and placing refuse either
  // one with the same code.
  for (const LbfShape& s : {flat, upright}) {
    EXPECT_EQ(codeOf([&] { normalizeShapeToBoundingBox(s); }), 0x5e0b7a93u);
    EXPECT_EQ(codeOf([&] { placeShapeInBox(s, cv::Rect2f(0, 0, 5, 5)); }), 0x5e0b7a93u);
  }
}

TEST(LbfShapeGeometry, NormaliseAndPlace) {
  const LbfShape s = numbered(68);
  const LbfShape n = normalizeShapeToBoundingBox(s);
  const ShapeBox nb = shapeBoundingBox(n);
  EXPECT_EQ(nb.min_x, 0.0);
  EXPECT_EQ(nb.max_x, 1.0);
  EXPECT_EQ(nb.min_y, 0.0);
  EXPECT_EQ(nb.max_y, 1.0);
  // Normalising a shape that already fills the unit box gives it back exactly.
  EXPECT_EQ(normalizeShapeToBoundingBox(n), n);

  // Rect2f(10, 20, 30, 40) spans x 10..40 and y 20..60, which the exact checks below confirm.
  const LbfShape placed = placeShapeInBox(s, cv::Rect2f(10, 20, 30, 40));
  const ShapeBox pb = shapeBoundingBox(placed);
  EXPECT_EQ(pb.min_x, 10.0);
  EXPECT_EQ(pb.max_x, 40.0);
  EXPECT_EQ(pb.min_y, 20.0);
  EXPECT_EQ(pb.max_y, 60.0);

  // The box is 4 by 2 with centre (2, 1). The expected square has side 3 around that centre, so
  // its origin is (2 - 1.5, 1 - 1.5) = (0.5, -0.5).
  const cv::Rect2f sq = squareBoxOfShape({{0.f, 0.f}, {4.f, 2.f}});
  EXPECT_EQ(sq, cv::Rect2f(0.5f, -0.5f, 3.f, 3.f));
}

TEST(LbfShapeGeometry, EyeCentresByCount) {
  // With 48 points the eyes are the single points 14 and 16. With 68 they are the means of points
  // 36..41 and 42..47. With 19 they are points 7 and 10.
  const LbfShape s48 = numbered(48);
  cv::Point2f a, b;
  eyeCentres(s48, a, b);
  EXPECT_EQ(a, s48[14]);
  EXPECT_EQ(b, s48[16]);

  const LbfShape s68 = numbered(68);
  eyeCentres(s68, a, b);
  cv::Point2f s1(0, 0), s2(0, 0);
  for (int i = 36; i < 42; ++i) s1 += s68[static_cast<std::size_t>(i)];
  for (int i = 42; i < 48; ++i) s2 += s68[static_cast<std::size_t>(i)];
  EXPECT_EQ(a, cv::Point2f(s1.x / 6.f, s1.y / 6.f));
  EXPECT_EQ(b, cv::Point2f(s2.x / 6.f, s2.y / 6.f));

  const LbfShape s19 = numbered(19);
  eyeCentres(s19, a, b);
  EXPECT_EQ(a, s19[7]);
  EXPECT_EQ(b, s19[10]);

  // Any other count, including zero, is refused with one code.
  for (int bad : {0, 30, 50, 70}) EXPECT_EQ(codeOf([&] { eyeCentres(numbered(bad), a, b); }), 0x2d9c41e6u);
}

TEST(LbfShapeGeometry, SquareAroundRect) {
  // The expected rectangles show a square result, cut at the image border in the first case and
  // given whole-number corners in the third. A NaN coordinate is refused with a code.
  EXPECT_EQ(squareAroundRect(100, 100, 90, 90, 20, 10), cv::Rect2f(90, 85, 10, 10));
  EXPECT_EQ(squareAroundRect(200, 200, 10, 10, 20, 40), cv::Rect2f(0, 10, 41, 41));
  EXPECT_EQ(squareAroundRect(200, 200, 2.7, 3.2, 3, 3), cv::Rect2f(2, 3, 4, 4));
  EXPECT_EQ(codeOf([] { squareAroundRect(100, 100, NAN, 0, 1, 1); }), 0x7a4e1c58u);
}

LbfParams params68() {
  LbfParams p;
  // A mean shape whose eyes are level, 0.4 apart, around (0.5, 0.4).
  LbfShape m(68, cv::Point2f(0.5f, 0.5f));
  // Points 0 and 1 pin the mean shape's box to 0..1 in both axes, so the scale below depends only
  // on the eye distance.
  m[0] = {0.f, 0.f};
  m[1] = {1.f, 1.f};
  for (int i = 36; i < 42; ++i) m[static_cast<std::size_t>(i)] = {0.3f, 0.4f};
  for (int i = 42; i < 48; ++i) m[static_cast<std::size_t>(i)] = {0.7f, 0.4f};
  p.meanshape = m;
  return p;
}

TEST(LbfShapeGeometry, RotatedRectByEyes) {
  const LbfParams p = params68();
  // Eye distance 40: scale 100, the shape's box (0..100) moved so that the
  // eye midpoint (50, 40) lands on (200, 150).
  const cv::RotatedRect level = rotatedRectByEyes(p, {180.f, 150.f}, {220.f, 150.f}, 400, 400);
  EXPECT_FLOAT_EQ(level.angle, 0.f);
  // Scale is 40 / 0.4 = 100. The eye midpoint (0.5, 0.4) times 100 is (50, 40); moving it onto
  // (200, 150) puts the box origin at (150, 110). The expected size is one more than the 100 span,
  // and the centre is the origin plus 50.5.
  EXPECT_FLOAT_EQ(level.size.width, 101.f);
  EXPECT_FLOAT_EQ(level.size.height, 101.f);
  EXPECT_NEAR(level.center.x, 150.f + 50.5f, 1e-3);
  EXPECT_NEAR(level.center.y, 110.f + 50.5f, 1e-3);

  // Swapping the eyes turns the rectangle by half a turn but keeps its size.
  const cv::RotatedRect reversed = rotatedRectByEyes(p, {220.f, 150.f}, {180.f, 150.f}, 400, 400);
  EXPECT_NEAR(std::fabs(reversed.angle), 180.f, 1e-4);
  EXPECT_FLOAT_EQ(reversed.size.width, 101.f);

  // Eyes near the top-left corner give a smaller rectangle that stays square.
  const cv::RotatedRect border = rotatedRectByEyes(p, {10.f, 30.f}, {50.f, 30.f}, 400, 400);
  EXPECT_LT(border.size.width, 101.f);
  EXPECT_EQ(border.size.width, border.size.height);

  // Eyes one above the other give a quarter-turn angle.
  const cv::RotatedRect turned = rotatedRectByEyes(p, {200.f, 150.f}, {200.f, 190.f}, 400, 400);
  EXPECT_NEAR(turned.angle, 90.f, 1e-4);
}

LbfParams eyeParams(int numPoints, cv::Vec2i eye1, cv::Vec2i eye2) {
  LbfParams p;
  p.num_points = numPoints;
  p.eye1_range = eye1;
  p.eye2_range = eye2;
  // A step of 1 takes every point of each eye range.
  p.eye_step = 1;
  return p;
}

// 19 points: eyes at points 7 (0, 0) and 10 (10, 0), points 0 and 1 spanning
// the box, the others on the eye midpoint; point 18 (not moved, as 19 counts
// as 18) sits at (50, 50).
LbfShape eyeShape19() {
  LbfShape s(19, cv::Point2f(5.f, 0.f));
  s[0] = {-5.f, -10.f};
  s[1] = {15.f, 10.f};
  s[7] = {0.f, 0.f};
  s[10] = {10.f, 0.f};
  s[18] = {50.f, 50.f};
  return s;
}

LbfShape eyeReference19(cv::Point2f eye1, cv::Point2f eye2) {
  // Only the two eye points are set; the rest stay at the origin.
  LbfShape r(19, cv::Point2f(0.f, 0.f));
  r[7] = eye1;
  r[10] = eye2;
  return r;
}

TEST(LbfShapeGeometry, AlignShapeByEyesClipsTheSquareBox) {
  // Eye distance 10 -> 20 doubles the shape about the eye midpoint, which
  // lands on the reference's; the box of the moved shape is (30, 30)-(70, 70)
  // with reference eyes (40, 50) and (60, 50).
  struct Case {
    const char* name;
    cv::Point2f eye1, eye2;
    int width, height;
    cv::Rect2f expected;
  };
  // Each case puts the doubled box (30, 30)-(70, 70) against a different image size. "over the far
  // edges" keeps 60 - 30 = 30 by 65 - 30 = 35. "outside the image" keeps the origin but leaves a
  // zero size.
  const Case cases[] = {
      {"inside", {40.f, 50.f}, {60.f, 50.f}, 200, 200, {30.f, 30.f, 40.f, 40.f}},
      {"touching the far edges", {40.f, 50.f}, {60.f, 50.f}, 70, 70, {30.f, 30.f, 40.f, 40.f}},
      {"over the far edges", {40.f, 50.f}, {60.f, 50.f}, 60, 65, {30.f, 30.f, 30.f, 35.f}},
      // Moved points span (0, -10)-(40, 30), with point 18 (0, -10)-(50, 50):
      // square (-2.5, -7.5, 55, 55), whose near edges clip at 1, not 0.
      {"over the near edges", {10.f, 10.f}, {30.f, 10.f}, 200, 200, {1.f, 1.f, 51.5f, 46.5f}},
      {"outside the image", {40.f, 50.f}, {60.f, 50.f}, 20, 20, {30.f, 30.f, 0.f, 0.f}},
  };
  const LbfParams params = eyeParams(19, {7, 8}, {10, 11});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LbfShape reference = eyeReference19(c.eye1, c.eye2);
    LbfShape shape = eyeShape19();
    // The last two arguments are 0 here and 7.5, -3 below. Both runs give the same box and shape,
    // so in these cases those arguments change nothing.
    const cv::Rect2f box = alignShapeByEyes(reference, shape, params, c.width, c.height, 0.f, 0.f);
    EXPECT_EQ(box, c.expected);
    EXPECT_EQ(shape[7], c.eye1);
    EXPECT_EQ(shape[10], c.eye2);
    EXPECT_EQ(shape[18], cv::Point2f(50.f, 50.f));
    LbfShape again = eyeShape19();
    EXPECT_EQ(alignShapeByEyes(reference, again, params, c.width, c.height, 7.5f, -3.f), box);
    EXPECT_EQ(again, shape);
  }
  LbfShape shape = eyeShape19();
  alignShapeByEyes(eyeReference19({40.f, 50.f}, {60.f, 50.f}), shape, params, 200, 200, 0.f, 0.f);
  // Point 0 (-5, -10) is (-10, -10) from the eye midpoint (5, 0). Doubled it becomes (-20, -20),
  // and added to the reference midpoint (50, 50) it gives (30, 30). Point 1 goes to (70, 70) the
  // same way, and point 3 on the midpoint goes to (50, 50).
  EXPECT_EQ(shape[0], cv::Point2f(30.f, 30.f));
  EXPECT_EQ(shape[1], cv::Point2f(70.f, 70.f));
  EXPECT_EQ(shape[3], cv::Point2f(50.f, 50.f));
}

TEST(LbfShapeGeometry, AlignShapeByEyesRecoversAScaledAndMovedShape) {
  for (int n : {68, 29, 48}) {
    SCOPED_TRACE(n);
    // The id table gives the eye ranges for each supported count, so the fit uses the eyes for
    // that count.
    const LandmarkIds ids = landmarkIdsForCount(n);
    const LbfParams params = eyeParams(n, ids.eye1_range, ids.eye2_range);
    LbfShape shape = numbered(n);
    LbfShape reference(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
      reference[i] = cv::Point2f(3.f * shape[i].x + 100.f, 3.f * shape[i].y + 300.f);
    const cv::Rect2f box = alignShapeByEyes(reference, shape, params, 1000, 1000, 0.f, 0.f);
    for (std::size_t i = 0; i < shape.size(); ++i) {
      EXPECT_NEAR(shape[i].x, reference[i].x, 1e-3);
      EXPECT_NEAR(shape[i].y, reference[i].y, 1e-3);
    }
    // In a 1000 by 1000 image nothing is cut, so the returned box matches the square box of the
    // aligned shape.
    const cv::Rect2f square = squareBoxOfShape(shape);
    EXPECT_EQ(box.x, square.x);
    EXPECT_EQ(box.y, square.y);
    EXPECT_NEAR(box.width, square.width, 1e-4);
    EXPECT_NEAR(box.height, square.height, 1e-4);
  }
}

TEST(LbfShapeGeometry, AlignShapeByEyesRefusals) {
  const LbfShape reference = eyeReference19({40.f, 50.f}, {60.f, 50.f});
  // Counts outside the table: zero rectangle, shape untouched.
  for (int n : {0, 31, 50}) {
    LbfShape shape = eyeShape19();
    EXPECT_EQ(alignShapeByEyes(reference, shape, eyeParams(n, {7, 8}, {10, 11}), 200, 200, 0.f, 0.f),
              cv::Rect2f(0.f, 0.f, 0.f, 0.f));
    EXPECT_EQ(shape, eyeShape19());
  }
  const LbfParams params = eyeParams(19, {7, 8}, {10, 11});
  LbfShape together = eyeShape19();
  // Coincident eyes give a zero eye distance, which is refused with its own code.
  together[10] = together[7];
  EXPECT_EQ(codeOf([&] { alignShapeByEyes(reference, together, params, 200, 200, 0.f, 0.f); }),
            0x3c6f0a27u);
  // A shape shorter than the 19 expected points fails with the generic code.
  LbfShape shortShape(17, cv::Point2f(1.f, 2.f));
  EXPECT_EQ(codeOf([&] { alignShapeByEyes(reference, shortShape, params, 200, 200, 0.f, 0.f); }),
            0x00000000u);
  LbfShape shape = eyeShape19();
  EXPECT_EQ(codeOf([&] {
              // A reference of 9 points also fails with the generic code, and the shape is left as
              // it was.
              alignShapeByEyes(LbfShape(9), shape, params, 200, 200, 0.f, 0.f);
            }),
            0x00000000u);
  EXPECT_EQ(shape, eyeShape19());
}

TEST(LbfShapeGeometry, SamplePreparation) {
  const LbfShape s68 = numbered(68);
  // Mirroring twice gives the shape back. Pairs such as 0 and 16, and 36 and 45, trade places.
  EXPECT_EQ(mirrorShape68(mirrorShape68(s68)), s68);
  const LbfShape m68 = mirrorShape68(s68);
  EXPECT_EQ(m68[0], s68[16]);
  EXPECT_EQ(m68[36], s68[45]);
  EXPECT_EQ(m68[67], s68[65]);

  const LbfShape s48 = numbered(48);
  const LbfShape m48 = mirrorShape48(s48);
  EXPECT_EQ(m48[1], s48[2]);
  EXPECT_EQ(m48[2], s48[1]);
  EXPECT_EQ(m48[37], s48[41]);
  EXPECT_EQ(m48[41], s48[37]);
  // In the 48-point mirror, point 0 keeps its place while 1 and 2, and 37 and 41, swap.
  EXPECT_EQ(m48[0], s48[0]);

  const LbfShape s19 = numbered(19);
  const LbfShape m19 = mirrorShape19(s19);
  EXPECT_EQ(m19[0], s19[5]);
  EXPECT_EQ(m19[17], s19[15]);
  // In the 19-point mirror, point 18 keeps its place.
  EXPECT_EQ(m19[18], s19[18]);

  LbfShape sw = numbered(5);
  swapPoints(sw, 1, 3);
  EXPECT_EQ(sw[1], numbered(5)[3]);
  EXPECT_EQ(sw[3], numbered(5)[1]);

  // (10, 20, 20, 10) scaled by 1.5: x0 = 5, y0 = 17.5 -> 17, 30 x 15.
  EXPECT_EQ(scaleRectAboutCentre(cv::Rect(10, 20, 20, 10), 100, 100, 1.5f), cv::Rect(5, 17, 30, 15));
  // Centre (10, 5) doubled gives (-10, -5, 40, 20). Cut to the 25-wide image this becomes (0, 0,
  // 25, 15).
  EXPECT_EQ(scaleRectAboutCentre(cv::Rect(0, 0, 20, 10), 25, 100, 2.f), cv::Rect(0, 0, 25, 15));
  // Box (10..30, 20..30) grown by 0.5: gx 10, gy 5.
  EXPECT_EQ(enlargedShapeBox({{10.f, 20.f}, {30.f, 30.f}}, 100, 100, 0.5f), cv::Rect(0, 15, 41, 21));
  // The same grown box (0, 15, 41, 21) cut to a 35 by 32 image keeps width 35 and height 32 - 15 =
  // 17.
  EXPECT_EQ(enlargedShapeBox({{10.f, 20.f}, {30.f, 30.f}}, 35, 32, 0.5f), cv::Rect(0, 15, 35, 17));

  const cv::Mat m = (cv::Mat_<double>(2, 3) << 2, 0, 1, 0, 3, -1);
  LbfShape dst(2);
  // The x row is 2x + 1 and the y row is 3y - 1. So (1, 1) maps to (3, 2) and (2, -1) maps to (5,
  // -4).
  transformPoints(m, {{1.f, 1.f}, {2.f, -1.f}}, dst);
  EXPECT_EQ(dst, (LbfShape{{3.f, 2.f}, {5.f, -4.f}}));

  cv::Point2f a, b;
  // The half-open ranges [36, 42) and [42, 48) with step 1 give the same eye centres as the
  // 68-point rule.
  eyeCentresByRanges(s68, {36, 42}, {42, 48}, 1, a, b);
  cv::Point2f e1, e2;
  eyeCentres(s68, e1, e2);
  EXPECT_EQ(a, e1);
  EXPECT_EQ(b, e2);

  // Only the ranges are checked: bits are 0 or 1, and uniform draws fall in [0, 3).
  for (int i = 0; i < 20; ++i) {
    const int bit = randomBit();
    EXPECT_TRUE(bit == 0 || bit == 1);
    const float u = randomUniform(3.f);
    EXPECT_TRUE(u >= 0.f && u < 3.f);
  }
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
