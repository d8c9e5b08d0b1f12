/*
 * Covers RawSample construction and its geometry. The tests check the order of the constructor's
 * checks, the rule that a ten-pixel region is too small, the frame versus reduced coordinate
 * forms, DownscaleParams' crop and scale, each face-cut type's rectangle, and the convention of
 * reporting errors through an apiException out-pointer. The Context export of a sample is checked
 * for frontal, profile, long-landmark and reduced samples. Frontal samples come from make with id
 * 7, angles 0.25, −0.5 and 0.125, score 0.9 and face visibility 0.75, which later tests read back
 * through the interface.
 */
#include "sample/raw_sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "sample/downscale_params.hpp"
#include "support/error_capture.hpp"
#include "support/other_raw_sample.hpp"

using nyx::data::context::v2::Context;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::DownscaleParams;
using zorb::lumivex::RawSample;
using zorb::lumivex::RawSampleImpl;
using lumivex_test::codeOf;

namespace {

imaget::ImagePtr colourImage(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  cv::randu(m, 0, 255);
  return imaget::makeImageFromMat(m, false, false);
}

// Only feature, x and y are set; the other Point fields keep their defaults, and the source is
// PS_UNDEFINED.
NyxKeyPoints points(const std::vector<std::pair<int, cv::Point2d>>& features_and_points) {
  NyxKeyPoints kp;
  kp.points_source = NyxKeyPoints::PS_UNDEFINED;
  std::vector<NyxKeyPoints::Point> pts;
  for (const auto& fp : features_and_points) {
    NyxKeyPoints::Point p;
    p.feature = fp.first;
    p.x = fp.second.x;
    p.y = fp.second.y;
    pts.push_back(p);
  }
  kp.setPoints(pts);
  return kp;
}

NyxKeyPoints eyes(cv::Point2d l, cv::Point2d r) {
  return points({{NyxKeyPoints::FF_LEFT_EYE, l}, {NyxKeyPoints::FF_RIGHT_EYE, r}});
}

// 21 points of the fda set around (cx, cy).
NyxKeyPoints fda21(float cx, float cy) {
  std::vector<cv::Point2f> p;
  // Point i lies at (cx − 30 + 3i, cy − 20 + 2·(i%7)), so point 20 sits at (cx + 30, cy − 8).
  for (int i = 0; i < 21; ++i) p.emplace_back(cx - 30 + 3.f * i, cy - 20 + 2.f * (i % 7));
  return nyx::fitter::keyPointsFromFda21(p, {});
}

RawSample make(const imaget::ImagePtr& image, const NyxKeyPoints& kp, const cv::RotatedRect& rrect,
               std::int32_t type = RawSample::SAMPLE_TYPE_FRONTAL, std::int32_t id = 7) {
  // too_small starts true so the check proves the constructor cleared it.
  bool too_small = true;
  RawSample s(image, kp, rrect, id, type, too_small, NyxKeyPoints(), 0.25, -0.5, 0.125, 0.9f, 0.75f);
  EXPECT_FALSE(too_small);
  return s;
}

// Returns the last n characters, or the whole text when it is shorter.
std::string endsWith(const std::string& text, std::size_t n) { return text.size() < n ? text : text.substr(text.size() - n); }

}  // namespace

TEST(RawSampleTest, ConstructorChecksInOrder) {
  const auto image = colourImage(64, 64);
  const cv::RotatedRect rrect({32, 32}, {20, 20}, 0);
  const NyxKeyPoints two = eyes({26, 30}, {38, 30});
  const NyxKeyPoints left_only = points({{NyxKeyPoints::FF_LEFT_EYE, {26, 30}}, {-1, {38, 30}}});
  const struct {
    std::int32_t type;
    NyxKeyPoints kp;
    std::uint32_t code;
  } cases[] = {
      {1, two, 0x23d44664},       {2, two, 0x23d44664},       {0, NyxKeyPoints(), 0xbcdb45ce},
      {0, left_only, 0xab3184bf}, {3, two, 0x2abd4848},       {-1, two, 0x2abd4848},
      {-1, NyxKeyPoints(), 0x2abd4848},
  };
  for (const auto& c : cases) {
    bool too_small = true;
    EXPECT_EQ(codeOf([&] { RawSample(image, c.kp, rrect, 1, c.type, too_small, NyxKeyPoints(), 0, 0, 0, 0, 0); }),
              c.code)
        << c.type;
    // too_small is cleared before any check throws.
    EXPECT_FALSE(too_small);
  }
  bool too_small = false;
  EXPECT_EQ(lumivex_test::messageOf([&] {
              RawSample(imaget::ImagePtr(), two, rrect, 1, 0, too_small, NyxKeyPoints(), 0, 0, 0, 0, 0);
            }),
            "Assertion 'source_image' failed, error code: 0x658a917a.");
}

TEST(RawSampleTest, RegionOfTenPixelsOrLessIsTooSmall) {
  // The widened region is clamped to the image: an image 10 pixels wide
  // gives right - left = 9, one 11 pixels wide gives 10.
  for (const int width : {10, 11}) {
    bool too_small = false;
    RawSample s(colourImage(width, 100), eyes({3, 50}, {7, 50}), cv::RotatedRect({5, 50}, {4, 4}, 0), 1, 0,
                too_small, NyxKeyPoints(), 0, 0, 0, 0, 0);
    // A too-small sample is kept without an image, so image() throws.
    EXPECT_EQ(too_small, width == 10);
    if (width == 10)
      EXPECT_EQ(lumivex_test::messageOf([&] { s.image(); }),
                "Assertion '_image' failed (broken sample ), error code: 0xf0a62746.");
    else
      EXPECT_TRUE(s.image());
  }
}

TEST(RawSampleTest, FreshSampleIsInFrameCoordinatesAndKeepsImage) {
  const auto image = colourImage(200, 200);
  const RawSample s = make(image, fda21(100, 100), cv::RotatedRect({100, 100}, {60, 80}, 10));
  EXPECT_EQ(s.image(), image);  // an image owning its pixels is shared
  // A fresh sample has frame id 0 and scale 1, so its frame and reduced forms coincide.
  EXPECT_EQ(s.frameId(), 0);
  EXPECT_EQ(s._image_scale, 1.0);
  const auto in_frame = s.keypointsInFrame().getPoints2D();
  EXPECT_EQ(in_frame, s.keypoints().getPoints2D());
  EXPECT_EQ(s.rotatedRectInFrame().center, s.rotatedRect().center);
  EXPECT_TRUE(s.irisKeypointsInFrame().empty());

  const RawSample profile = make(image, NyxKeyPoints(), cv::RotatedRect({100, 100}, {60, 80}, 0), 1);
  // A sample without both eyes throws on any key-point request.
  EXPECT_EQ(lumivex_test::messageOf([&] { profile.keypoints(); }),
            "Assertion '_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE) && "
            "_keypoints.isAvailable(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE) && !_keypoints.empty()' failed "
            "(landmarks requested from raw sample without landmarks ), error code: 0x229242c5.");
  EXPECT_EQ(codeOf([&] { profile.keypointsInFrame(); }), 0x229242c5u);

  lumivex_test::OtherRawSample other;
  // toRawSample throws for an implementation other than RawSample and returns the same object for
  // a RawSample.
  EXPECT_EQ(codeOf([&] { zorb::lumivex::toRawSample(other); }), 0x6001ae69u);
  RawSample copy = s;
  EXPECT_EQ(&zorb::lumivex::toRawSample(static_cast<RawSampleImpl&>(copy)), &copy);
}

TEST(RawSampleTest, PreferredSizeRegion) {
  const auto image = colourImage(2000, 1500);
  // Eye distance 220: scale 0.5, margin 550 on each side of the bounding box.
  const DownscaleParams big(image, eyes({900, 700}, {1120, 700}), NyxKeyPoints(),
                            cv::RotatedRect({1010, 750}, {300, 300}, 0), false);
  EXPECT_DOUBLE_EQ(big.scale, 0.5);
  // The box of the rectangle and the eyes is x 860..1160 and y 600..900. With 550 added on each
  // side it becomes 310..1710 and 50..1450, an inclusive range, hence the +1.
  EXPECT_EQ(big.crop, cv::Rect(860 - 550, 600 - 550, 1710 - 310 + 1, 1450 - 50 + 1));
  const DownscaleParams small(image, eyes({900, 700}, {955, 700}), NyxKeyPoints(),
                              cv::RotatedRect({927, 700}, {100, 100}, 0), false);
  EXPECT_EQ(small.scale, 1.0);
  // Profile: face size 0.4 x rectangle width 100 = 40, margin 100.
  const DownscaleParams profile(image, NyxKeyPoints(), NyxKeyPoints(), cv::RotatedRect({500, 500}, {100, 100}, 0),
                                true);
  EXPECT_EQ(profile.scale, 1.0);
  // The box 450..550 grows by 100 on each side to 350..650, giving 301 inclusive pixels.
  EXPECT_EQ(profile.crop, cv::Rect(350, 350, 301, 301));
  // NV21: every side even.
  std::vector<unsigned char> nv(640 * 480 * 3 / 2, 128);
  const auto nv_image = imaget::makeImageFromRawImage(nv.data(), 640, 480, irawimage::FORMAT_YUV_NV21, true, "t");
  const DownscaleParams even(nv_image, eyes({301.5, 201}, {331, 201}), NyxKeyPoints(),
                             cv::RotatedRect({317, 221}, {61, 81}, 0), false);
  EXPECT_EQ(even.crop.x % 2, 0);
  EXPECT_EQ(even.crop.y % 2, 0);
  EXPECT_EQ(even.crop.width % 2, 0);
  EXPECT_EQ(even.crop.height % 2, 0);
  // A null image is refused.
  EXPECT_EQ(codeOf([&] { DownscaleParams(imaget::ImagePtr(), NyxKeyPoints(), NyxKeyPoints(), {}, true); }),
            0xf0a35881u);
}

TEST(RawSampleTest, GetRectangleIsTheFrameBoundingBox) {
  const RawSample s = make(colourImage(300, 300), eyes({90, 70}, {110, 70}), cv::RotatedRect({100.5f, 80}, {40, 50}, 0));
  apiException* e = reinterpret_cast<apiException*>(1);
  std::int32_t x, y, w, h;
  // The rectangle spans x 80.5..120.5 and y 55..105. The left edge is floored and the right
  // rounded up, so x 80, w 121 − 80 + 1 = 42 and h 105 − 55 + 1 = 51. e starts non-null to show
  // success resets it.
  s.getRectangle(&x, &y, &w, &h, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({80, 55, 42, 51}));
  // A null out-pointer is itself an assertion failure.
  EXPECT_EQ(lumivex_test::messageOf([&] { s.getRectangle(&x, &y, &w, &h, nullptr); }),
            "Assertion 'out_exception' failed, error code: 0xf5c088db.");
}

TEST(RawSampleTest, FaceCutGeometry) {
  const auto image = colourImage(400, 400);
  const RawSample base = make(image, eyes({190, 140}, {210, 140}), cv::RotatedRect({200, 150}, {100, 120}, 30));
  auto cut = base.computeFaceCut(RawSample::FACE_CUT_BASE);
  // The base cut is the rectangle grown by half its width in each dimension, 150 × 170, and it
  // ignores the 30-degree angle: the scale stays 1, and the top-left lies at (200 − 75, 150 − 85).
  EXPECT_EQ(cut.width, 150);
  EXPECT_EQ(cut.height, 170);
  EXPECT_NEAR(cut.transform(0, 2), 125, 1e-3);
  EXPECT_NEAR(cut.transform(1, 2), 65, 1e-3);
  EXPECT_NEAR(cut.transform(0, 0), 1, 1e-5);

  const RawSample odd = make(image, eyes({198, 148}, {202, 148}), cv::RotatedRect({200, 150}, {11, 20}, 0));
  cut = odd.computeFaceCut(RawSample::FACE_CUT_BASE);
  // 11 + 5.5 and 20 + 5.5 come out as 18 and 26.
  EXPECT_EQ(cut.width, 18);
  EXPECT_EQ(cut.height, 26);

  apiException* e = nullptr;
  float corners[8] = {};
  base.getFaceCutRectangle(RawSample::FACE_CUT_BASE, corners, &e);
  ASSERT_EQ(e, nullptr);
  // The corners run top-left, bottom-left, bottom-right, top-right, with inclusive far edges: 125
  // + 150 − 1 = 274.
  const float expected[8] = {125, 65, 125, 234, 274, 234, 274, 65};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(corners[i], expected[i], 1e-3) << i;
  base.getFaceCutRectangle(3, corners, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xacff4729u);
  EXPECT_EQ(e->message.substr(0, e->message.find(" wrap code")),
            "Assertion 'cut_type == FACE_CUT_BASE || cut_type == FACE_CUT_FULL_FRONTAL || cut_type == "
            "FACE_CUT_TOKEN_FRONTAL' failed (wrong cut type ), error code: 0xacff4729.");
  delete e;

  const RawSample token = make(image, eyes({100, 100}, {125, 100}), cv::RotatedRect({112, 110}, {60, 70}, 0));
  cut = token.computeFaceCut(RawSample::FACE_CUT_TOKEN_FRONTAL);
  EXPECT_EQ(cut.width, 100);
  EXPECT_EQ(cut.height, 134);
  // transform maps cut coordinates to image coordinates. Cut points (37.5, 60) and (62.5, 60) land
  // on the eyes at x 100 and 125.
  EXPECT_NEAR(cut.transform(0, 0) * 37.5f + cut.transform(0, 1) * 60 + cut.transform(0, 2), 100, 1e-3);
  EXPECT_NEAR(cut.transform(0, 0) * 62.5f + cut.transform(0, 1) * 60 + cut.transform(0, 2), 125, 1e-3);
  // An eye-only set is refused for the full frontal cut.
  EXPECT_EQ(codeOf([&] { token.computeFaceCut(RawSample::FACE_CUT_FULL_FRONTAL); }), 0x23e4ebd2u);
  for (const int bad : {3, -1, 5})
    EXPECT_EQ(lumivex_test::messageOf([&] { token.computeFaceCut(bad); }),
              "Error 'wrong cut type', error code: 0x83eaad76.");

  const RawSample profile = make(image, NyxKeyPoints(), cv::RotatedRect({200, 150}, {100, 120}, 0), 2);
  // A profile sample supports only the base cut.
  EXPECT_EQ(codeOf([&] { profile.computeFaceCut(RawSample::FACE_CUT_TOKEN_FRONTAL); }), 0x84f9cf1bu);
  EXPECT_EQ(lumivex_test::messageOf([&] { profile.computeFaceCut(RawSample::FACE_CUT_FULL_FRONTAL); }),
            "Assertion '_type == SAMPLE_TYPE_FRONTAL' failed (Full Frontal cut supports only Frontal samples ), "
            "error code: 0xa6cbf4e4.");
  EXPECT_EQ(profile.computeFaceCut(RawSample::FACE_CUT_BASE).width, 150);

  // Full frontal cut of a 21-point face: even size, eyes on one row at the
  // eye distance, centred horizontally.
  const RawSample full = make(image, fda21(200, 200), cv::RotatedRect({200, 200}, {80, 80}, 0));
  cut = full.computeFaceCut(RawSample::FACE_CUT_FULL_FRONTAL);
  EXPECT_EQ(cut.width % 2, 0);
  EXPECT_EQ(cut.height % 2, 0);
  // The first column of the transform has unit length, so the full frontal cut rotates without
  // scaling.
  EXPECT_GT(cut.height, cut.width);
  EXPECT_NEAR(std::hypot(cut.transform(0, 0), cut.transform(1, 0)), 1, 1e-4);
}

TEST(RawSampleTest, InterfaceOperationsReportThroughOutException) {
  const auto image = colourImage(300, 300);
  const RawSample profile = make(image, NyxKeyPoints(), cv::RotatedRect({150, 150}, {60, 60}, 0), 1);
  apiException* e = nullptr;
  float x = -7, y = -7;
  profile.getLeftEye(&x, &y, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xe9069113u);
  EXPECT_EQ(endsWith(e->message, 44), " wrap code: 0xb0634f35. sdk version: 3.26.0.");
  // A failed getter leaves its outputs untouched.
  EXPECT_EQ(x, -7);
  EXPECT_EQ(y, -7);
  delete e;

  int calls = 0;
  std::vector<float> got;
  auto collect = [](void* user, const float* data, std::int32_t count) {
    auto* p = static_cast<std::pair<int*, std::vector<float>*>*>(user);
    ++*p->first;
    p->second->assign(data, data + count);
    // Records a −1 marker when the buffer is null.
    if (data == nullptr) p->second->push_back(-1);
  };
  std::pair<int*, std::vector<float>*> user{&calls, &got};
  profile.getLandmarks(&user, collect, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xabc18deb);
  // Failure happens before the callback is called.
  EXPECT_EQ(calls, 0);
  delete e;

  const RawSample frontal = make(image, fda21(150, 150), cv::RotatedRect({150, 150}, {80, 80}, 0));
  frontal.getLandmarks(&user, collect, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(calls, 1);
  // 21 points times 3 floats. Index 3 is point 1's x, so the stride is three floats per point.
  ASSERT_EQ(got.size(), 63u);
  EXPECT_EQ(got[3], static_cast<float>(frontal.keypoints().points[1].x));
  calls = 0;
  frontal.getIrisLandmarks(&user, collect, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(calls, 1);
  // An empty iris set still calls back once, with a null buffer and count 0.
  EXPECT_EQ(got, std::vector<float>({-1}));  // null buffer, count 0

  frontal.getLeftEye(&x, &y, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(x, static_cast<float>(frontal.keypoints().getPoint(NyxKeyPoints::FF_LEFT_EYE).x));
  float yaw, pitch, roll;
  frontal.getAngles(&yaw, &pitch, &roll, &e);
  EXPECT_EQ(std::vector<float>({yaw, pitch, roll}), std::vector<float>({0.25f, -0.5f, 0.125f}));
  EXPECT_EQ(frontal.getID(&e), 7);
  EXPECT_EQ(frontal.getScore(&e), 0.9f);
  EXPECT_FALSE(frontal.hasOriginalImage(&e));
  std::int32_t rows, cols, format;
  const unsigned char* data = nullptr;
  frontal.getOriginalImage(&rows, &cols, &format, &data, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xe7964ca1u);
  apiException* untouched = e;
  EXPECT_EQ(frontal.getFaceVisibilityScore(&e), 0.75f);
  // A successful getter leaves an already-set out-exception as it is.
  EXPECT_EQ(e, untouched);
  delete e;

  // An exception out of the callback is caught by the wrapping.
  frontal.getLandmarks(nullptr, [](void*, const float*, std::int32_t) { throw std::runtime_error("cb"); }, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xd7535900u);
  delete e;
}

TEST(RawSampleTest, ContextFormOfAFrontalSample) {
  const auto image = colourImage(640, 480);
  // getRectangle gives (64, 48, 128, 96).
  RawSample s = make(image, fda21(127.5f, 95.5f), cv::RotatedRect({127.5f, 95.5f}, {127, 95}, 0),
                     RawSample::SAMPLE_TYPE_FRONTAL, -1);
  Context ctx;
  apiException* e = nullptr;
  s.toContext(ctx, &e);
  EXPECT_EQ(e, nullptr);
  ASSERT_EQ(ctx["bbox"].size(), 4u);
  const double bbox[4] = {0.1f, 0.1f, 0.3f, 0.3f};
  // getRectangle gives (64, 48, 128, 96), and bbox is left/640, top/480, (64 + 128)/640 and (48 +
  // 96)/480, held at float precision.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ctx["bbox"][i].get<double>(), bbox[i]) << i;
  EXPECT_EQ(ctx["class"].get<std::string>(), "face");
  EXPECT_EQ(ctx["confidence"].get<double>(), static_cast<double>(0.9f));
  EXPECT_EQ(ctx["keypoints"]["fitter_type"].get<std::string>(), "fda");
  ASSERT_EQ(ctx["keypoints"]["points"].size(), 21u);
  // 21 named points plus fitter_type and points.
  EXPECT_EQ(ctx["keypoints"].size(), 23u);
  const char* names[21] = {"left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left",
                           "right_eye_brow_up", "right_eye_brow_right", "left_eye_left", "left_eye",
                           "left_eye_right", "right_eye_left", "right_eye", "right_eye_right",
                           "left_ear_bottom", "nose_left", "nose", "nose_right", "right_ear_bottom",
                           "mouth_left", "mouth", "mouth_right", "chin"};
  for (int i = 0; i < 21; ++i) {
    EXPECT_TRUE(ctx["keypoints"]["points"][i] == ctx["keypoints"][names[i]]) << names[i];
    EXPECT_EQ(ctx["keypoints"][names[i]]["proj"][0].get<double>(), s.keypoints().points[i].x / 640.0);
  }
  EXPECT_EQ(ctx["pose"]["yaw"].get<double>(), 0.25);
  EXPECT_TRUE(ctx["id"].is<std::int64_t>());
  EXPECT_EQ(ctx["id"].get<std::int64_t>(), -1);

  // Reduced from its 1920 x 1080 frame: the same box, normalised by the frame.
  const auto big = colourImage(1920, 1080);
  RawSample full = make(big, eyes({900, 500}, {1120, 500}), cv::RotatedRect({1010, 540}, {300, 300}, 0));
  Context before, after;
  full.toContext(before, &e);
  // The reduced sample exports the same box and points, normalised by its 1920 × 1080 frame,
  // within rounding.
  const RawSample reduced = full.downscaleToPreferredSize();
  EXPECT_TRUE(reduced._downscaled);
  EXPECT_EQ(reduced._image_scale, 0.5);
  reduced.toContext(after, &e);
  EXPECT_EQ(e, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(after["bbox"][i].get<double>(), before["bbox"][i].get<double>(), 2.5e-3);
  EXPECT_NEAR(after["keypoints"]["points"][1]["proj"][0].get<double>(), 1120.0 / 1920, 1e-6);
}

TEST(RawSampleTest, ContextFormOfAProfileStopsAtTheLandmarks) {
  const RawSample profile = make(colourImage(640, 480), NyxKeyPoints(), cv::RotatedRect({300, 200}, {80, 80}, 0), 2);
  Context ctx;
  apiException* e = nullptr;
  // The export fails at the landmarks, after bbox, confidence, class and fitter_type are written,
  // and before pose and id.
  EXPECT_EQ(codeOf([&] { profile.toContext(ctx, &e); }), 0x229242c5u);
  EXPECT_TRUE(ctx.contains("bbox"));
  EXPECT_TRUE(ctx.contains("confidence"));
  EXPECT_TRUE(ctx.contains("class"));
  EXPECT_EQ(ctx["keypoints"]["fitter_type"].get<std::string>(), "fda");
  EXPECT_FALSE(ctx.contains("pose"));
  EXPECT_FALSE(ctx.contains("id"));
}

TEST(RawSampleTest, ContextFormOfALongLandmarkSetHasNoNamedKeys) {
  std::vector<cv::Point2f> mesh;
  for (int i = 0; i < 470; ++i) mesh.emplace_back(250.f + (i % 30), 200.f + static_cast<float>(i / 30));
  const RawSample s = make(colourImage(640, 480), nyx::fitter::keyPointsFromMesh470(mesh, {}),
                           cv::RotatedRect({265, 208}, {60, 60}, 0));
  Context ctx;
  apiException* e = nullptr;
  s.toContext(ctx, &e);
  // Without per-point names, only fitter_type and points remain.
  EXPECT_EQ(ctx["keypoints"].size(), 2u);  // fitter_type and points
  EXPECT_EQ(ctx["keypoints"]["points"].size(), 470u);
}

TEST(RawSampleTest, ContextBoxEdgesPastTheInt32RangeKeepTheirOrder) {
  // A box at the int32 limit: its right and bottom edges are summed in 64 bits.
  RawSample s = make(colourImage(640, 480), fda21(300, 200), cv::RotatedRect({300, 200}, {100, 100}, 0));
  // 2147483500 plus the box edges passes the int32 maximum.
  s._image_offset = {2147483500, 2147483500};
  Context ctx;
  apiException* e = nullptr;
  s.toContext(ctx, &e);
  ASSERT_EQ(e, nullptr);
  ASSERT_EQ(ctx["bbox"].size(), 4u);
  EXPECT_GT(ctx["bbox"][2].get<double>(), ctx["bbox"][0].get<double>());
  EXPECT_GT(ctx["bbox"][3].get<double>(), ctx["bbox"][1].get<double>());
}
