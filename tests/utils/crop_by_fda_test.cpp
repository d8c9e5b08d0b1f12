/*
 * Checks the FDA face crop. crop takes 21 reference points, their visibilities, two direction
 * vectors, a crop size, an integer, a crop type and a flag, and returns a 2x3 affine matrix that
 * maps crop coordinates into the image. Bad requests throw errors whose codes codeOf reads.
 * templateFace puts the points on the 112 template, so an exact fit gives the identity, and most
 * tests shift that face and compare matrices. selectReferencePoints and selectReferenceValues
 * reduce larger landmark sets to the 21 slots, and cropFromKeyPoints applies the matrix to an
 * image.
 */
#include "utils/crop_by_fda.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;

using namespace nyx::crop_by_fda;
using nyx::fitter::NyxKeyPoints;

namespace {

// 21 FDA points with the five alignment points on the 112 template.
std::vector<cv::Point2f> templateFace(float scale = 1.f) {
  std::vector<cv::Point2f> p(21, cv::Point2f(56, 70));
  // Every point first gets a distinct filler position, with x from 30 to 90 and y cycling through
  // 40..52 every seven points. These fillers count in the 21-point centroid that the mask crop
  // reads.
  for (int i = 0; i < 21; ++i) p[i] = cv::Point2f(30.f + 3.f * i, 40.f + 2.f * (i % 7));
  // Indices 7, 10, 14, 17 and 19 take the template's alignment positions, and 18 sits between the
  // two mouth corners at their height.
  p[7] = {38.3f, 51.7f};
  p[10] = {73.53f, 51.5f};
  p[14] = {56.0f, 71.7f};
  p[17] = {41.55f, 92.37f};
  p[19] = {70.73f, 92.2f};
  p[18] = {56.f, 92.3f};
  // Scaling every point about the origin scales the fit by the same factor, so 2 gives the points
  // for a 224 crop.
  for (auto& q : p) q *= scale;
  return p;
}

}  // namespace

TEST(CropByFdaTest, InsightfaceTemplateScalesWithCropSize) {
  const std::vector<float> vis(21, 1.f);
  // Points exactly on the template with a crop of 112 give the identity: linear part 1 and 0,
  // shift near 0.
  const cv::Matx23f id = crop(templateFace(), vis, {}, {}, 112, 0, FACE_CROP_INSIGHTFACE, false);
  EXPECT_NEAR(id(0, 0), 1.f, 1e-4);
  EXPECT_NEAR(id(0, 1), 0.f, 1e-4);
  EXPECT_NEAR(id(0, 2), 0.f, 2e-3);
  // Points at twice the template, crop of 224: the identity again.
  const cv::Matx23f twice = crop(templateFace(2.f), vis, {}, {}, 224, 0, FACE_CROP_INSIGHTFACE, false);
  EXPECT_NEAR(twice(0, 0), 1.f, 1e-4);
  EXPECT_NEAR(twice(1, 2), 0.f, 4e-3);
}

TEST(CropByFdaTest, RefusedRequests) {
  const auto P = templateFace();
  const std::vector<float> vis(21, 1.f);
  // Each call breaks one rule and must throw its own code: no visibilities, crop size 0, a sixth
  // argument of 2, a mask crop of 200, and a type outside the enum.
  EXPECT_EQ(codeOf([&] { crop(P, {}, {}, {}, 112, 0, FACE_CROP_INSIGHTFACE, false); }), 0x127c4cf3u);
  EXPECT_EQ(codeOf([&] { crop(P, vis, {}, {}, 0, 0, FACE_CROP_INSIGHTFACE, false); }), 0xb90dcb06u);
  EXPECT_EQ(codeOf([&] { crop(P, vis, {}, {}, 112, 2, FACE_CROP_INSIGHTFACE, false); }), 0x25e473bbu);
  EXPECT_EQ(codeOf([&] { crop(P, vis, {}, {}, 200, 0, MASK_CROP, false); }), 0xe0b8111au);
  EXPECT_EQ(codeOf([&] { crop(P, vis, {}, {}, 112, 0, static_cast<CropType>(5), false); }), 0x8c46c545u);
  // With the last flag set, an unknown type and FACE_CROP share one code, which differs from the
  // code for the unknown type without the flag.
  EXPECT_EQ(codeOf([&] { crop(P, vis, {}, {}, 112, 0, static_cast<CropType>(5), true); }), 0x3317b367u);
  EXPECT_EQ(codeOf([&] { crop(P, vis, {}, {}, 112, 0, FACE_CROP, true); }), 0x3317b367u);
  std::vector<cv::Point2f> seventy(70, cv::Point2f(1, 1));
  // Seventy points with no visibilities are refused, with a different code for each flag value.
  EXPECT_EQ(codeOf([&] { crop(seventy, {}, {}, {}, 112, 0, FACE_CROP_INSIGHTFACE, false); }), 0x027cf904u);
  EXPECT_EQ(codeOf([&] { crop(seventy, {}, {}, {}, 112, 0, FACE_CROP_INSIGHTFACE, true); }), 0x6a1f0c3eu);
  EXPECT_EQ(codeOf([&] { crop(P, {}, {}, {}, 112, 0, MASK_CROP, true); }), 0x2c9b7d51u);
  // estimateSimilarityRobust refuses a single point pair, and also source and target lists of
  // different lengths.
  EXPECT_EQ(codeOf([] { estimateSimilarityRobust({{0, 0}}, {{1, 1}}, 3); }), 0xfbf84958u);
  EXPECT_EQ(codeOf([] { estimateSimilarityRobust({{0, 0}, {1, 1}}, {{1, 1}}, 3); }), 0x7c2efc4au);
}

TEST(CropByFdaTest, ReductionTables) {
  std::vector<cv::Point2f> mesh;
  for (int i = 0; i < 470; ++i) mesh.emplace_back(static_cast<float>(i), static_cast<float>(-i));
  std::vector<cv::Point2f> out;
  // Each mesh point is (i, -i), so a reduced point shows which index fed it. Slot 7 is mesh point
  // 468, and slot 18 at 13.5 is a mean of points, not a single index.
  selectReferencePoints(mesh, out);
  ASSERT_EQ(out.size(), 21u);
  EXPECT_EQ(out[18], cv::Point2f(13.5f, -13.5f));
  EXPECT_EQ(out[7], cv::Point2f(468, -468));

  std::vector<cv::Point2f> lbf31;
  for (int i = 0; i < 31; ++i) lbf31.emplace_back(static_cast<float>(i), 0.f);
  out.clear();
  selectReferencePoints(lbf31, out);
  EXPECT_EQ(out[14], cv::Point2f(7, 0));   // the scheme's nose point, never a filler
  // A 31-point set fills only some of the 21 slots, and each missing slot holds (-1, -1).
  EXPECT_EQ(out[12], cv::Point2f(-1, -1));
  out.clear();
  // A 70-point input has no reduction table and leaves the output empty.
  selectReferencePoints(std::vector<cv::Point2f>(70), out);
  EXPECT_TRUE(out.empty());

  std::vector<float> vis31(31, 0.9f), reduced;
  // Visibilities follow the same 31-point table: slot 19 takes index 25's value, and a missing
  // slot gets 0.
  vis31[25] = 0.2f;
  selectReferenceValues(vis31, reduced);
  ASSERT_EQ(reduced.size(), 21u);
  EXPECT_EQ(reduced[19], 0.2f);
  EXPECT_EQ(reduced[12], 0.f);
}

TEST(CropByFdaTest, MaskCropUsesVisibleMouthCorner) {
  auto P = templateFace();
  std::vector<float> vis(21, 1.f);
  // Corner 17 is more visible than corner 19, so only 17 should steer the mask crop.
  vis[17] = 0.9f;
  vis[19] = 0.4f;
  const cv::Matx23f one = crop(P, vis, {}, {}, 112, 0, MASK_CROP, false);
  // Moving the hidden corner (and the mouth) changes nothing while the
  // centroid stays where it was.
  P[19] += cv::Point2f(0, 30);
  P[18] += cv::Point2f(0, 30);
  // The y shifts are +30, +30 and -60, which sum to 0.
  P[0] -= cv::Point2f(0, 60);
  const cv::Matx23f two = crop(P, vis, {}, {}, 112, 0, MASK_CROP, false);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(one.val[i], two.val[i], 1e-3);
}

TEST(CropByFdaTest, MaskCropEyeLineSlopeInDouble) {
  // Eyes almost one above the other: the slope's argument is about 3e5, where
  // a float ratio is off by up to 1/64 and its tangent by far more.
  auto P = templateFace();
  P[7] = {50.f, 40.f};
  P[10] = {50.f, 40.3f};
  const std::vector<float> vis(21, 1.f);
  const cv::Matx23f m = crop(P, vis, {}, {}, 112, 0, MASK_CROP, false);

  const float k1 = static_cast<float>(
      std::tan(static_cast<double>(P[10].y - P[7].y) / (static_cast<double>(P[10].x - P[7].x) + 1e-6)));
  const float k2 = std::tan(std::atan(k1) + 1.5707964f);
  float cx = 0, cy = 0;
  for (const auto& p : P) {
    cx += p.x;
    cy += p.y;
  }
  cx /= 21.f;
  cy /= 21.f;
  const float xe = (P[7].x + P[10].x) / 2, ye = (P[7].y + P[10].y) / 2;
  // (x, y) solves y - ye = k1 (x - xe) together with y - cy = k2 (x - cx). That is the foot of the
  // perpendicular from the centroid onto the eye line through the eye midpoint.
  const float x = (k2 * cx - k1 * xe - (cy - ye)) / (k2 - k1);
  const float y = k2 * (x - cx) + cy;
  // The crop's eye level (56, 51.5) lands on that point.
  EXPECT_NEAR(m(0, 0) * 56.f + m(0, 1) * 51.5f + m(0, 2), x, 0.05);
  EXPECT_NEAR(m(1, 0) * 56.f + m(1, 1) * 51.5f + m(1, 2), y, 0.05);
}

TEST(CropByFdaTest, FaceCropMirrorsTowardTheVisibleSide) {
  const auto P = templateFace();
  const cv::Vec3f top(0, 0, 1), front(0, -1, 0);
  std::vector<float> leftVisible(21, 0.5f), rightVisible(21, 0.5f);
  // Each side's nine points are raised to 1 over a base of 0.5.
  for (int i : {0, 1, 2, 6, 7, 8, 12, 13, 17}) leftVisible[i] = 1.f;
  for (int i : {3, 4, 5, 9, 10, 11, 15, 16, 19}) rightVisible[i] = 1.f;
  // A negative determinant of the linear part means a mirror. Only the left-visible face is
  // mirrored; the right-visible and fully visible faces are not.
  auto det = [](const cv::Matx23f& m) { return m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0); };
  EXPECT_LT(det(crop(P, leftVisible, top, front, 112, 0, FACE_CROP, false)), 0.f);
  EXPECT_GT(det(crop(P, rightVisible, top, front, 112, 0, FACE_CROP, false)), 0.f);
  EXPECT_GT(det(crop(P, std::vector<float>(21, 1.f), top, front, 112, 0, FACE_CROP, false)), 0.f);
  EXPECT_EQ(codeOf([&] { crop(P, std::vector<float>(21, 0.f), top, front, 112, 0, FACE_CROP, false); }),
            0x41e8a2d7u);
}

TEST(CropByFdaTest, CropFromKeyPointsCutsTheCrop) {
  const auto P = templateFace();
  // Fully visible template key points, so the 112 insightface crop again has scale 1.
  const NyxKeyPoints kp = nyx::fitter::keyPointsFromFda21(P, std::vector<float>(21, 1.f));
  cv::Mat image(200, 200, CV_8UC3, cv::Scalar(7, 8, 9)), transform;
  const cv::Mat out = cropFromKeyPoints(image, kp, 112, FACE_CROP_INSIGHTFACE, transform, false, 0);
  EXPECT_EQ(out.size(), cv::Size(112, 112));
  EXPECT_EQ(transform.type(), CV_64F);
  EXPECT_NEAR(transform.at<double>(0, 0), 1.0, 1e-4);
  // The image is one colour, so a pixel inside the crop keeps it exactly.
  EXPECT_EQ(out.at<cv::Vec3b>(50, 50), cv::Vec3b(7, 8, 9));
  // A mask crop is refused, and so are PS_ESR key points and a face crop from key points that
  // report visibility.
  EXPECT_EQ(codeOf([&] { cropFromKeyPoints(image, kp, 112, MASK_CROP, transform, false, 0); }), 0x031a4502u);
  NyxKeyPoints wrong = kp;
  wrong.points_source = NyxKeyPoints::PS_ESR;
  EXPECT_EQ(codeOf([&] { cropFromKeyPoints(image, wrong, 112, FACE_CROP_INSIGHTFACE, transform, false, 0); }),
            0x57d04e12u);
  NyxKeyPoints withVis = kp;
  withVis.with_points_visibility = true;
  EXPECT_EQ(codeOf([&] { cropFromKeyPoints(image, withVis, 112, FACE_CROP, transform, false, 0); }), 0x428d5a98u);
}
