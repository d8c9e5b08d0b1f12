/*
 * Checks the face-alignment helpers: the scaled reference landmarks and the similarity fit from
 * reference points to detected points. It also checks the antialiasing factor picked from a
 * transform's scale, and warpFaceCrop, which samples the crop through a matrix mapping crop
 * coordinates to source coordinates. transformed builds landmark sets with a known scale, rotation
 * and shift. patternImage ties each pixel's values to its position, so a shifted crop can be
 * checked pixel by pixel.
 */
#include "utils/face_alignment.hpp"
#include "utils/image_transforms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

using namespace nyx::modules;

namespace {
// Rotates by angleDeg about the origin, then scales, then shifts: the similarity the estimator is
// expected to recover.
std::vector<cv::Point2f> transformed(const std::vector<cv::Point2f>& pts, float scale, float angleDeg,
                                     cv::Point2f shift) {
  const float r = angleDeg * static_cast<float>(CV_PI) / 180.f;
  std::vector<cv::Point2f> out;
  for (const auto& p : pts) {
    out.emplace_back(scale * (std::cos(r) * p.x - std::sin(r) * p.y) + shift.x,
                     scale * (std::sin(r) * p.x + std::cos(r) * p.y) + shift.y);
  }
  return out;
}

// Channels hold x mod 256, y mod 256 and (7x + 3y) mod 256.
cv::Mat patternImage(int w, int h) {
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x * 7 + y * 3) % 256);
  return img;
}
}  // namespace

TEST(FaceAlignmentTest, ReferenceScalesWithCropSize) {
  const auto r224 = alignmentReference(224);
  const auto& r112 = alignmentReference112();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r224[i].x, 2.f * r112[i].x);
    EXPECT_EQ(r224[i].y, 2.f * r112[i].y);
  }
  EXPECT_EQ(alignmentReference(112), r112);
}

TEST(FaceAlignmentTest, ReferencePointsGiveIdentityAndTopLeftCrop) {
  const cv::Matx23f m = getFaceAlignTransform(alignmentReference112(), 112);
  const cv::Matx23f id(1, 0, 0, 0, 1, 0);
  // Indices 2 and 5 are the translation terms, which get a looser tolerance than the linear ones.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.val[i], id.val[i], (i % 3 == 2) ? 2e-3 : 1e-4) << i;

  cv::Mat src = patternImage(300, 200), dst;
  warpFaceCrop(src, dst, m, cv::Size(112, 112));
  ASSERT_EQ(dst.size(), cv::Size(112, 112));
  cv::Mat diff;
  // An identity map takes each crop pixel from the same position, so the crop must match the
  // top-left 112 x 112 window.
  cv::absdiff(dst, src(cv::Rect(0, 0, 112, 112)), diff);
  double maxDiff = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
  EXPECT_LE(maxDiff, 1.0);
}

TEST(FaceAlignmentTest, ScaleThreeTakesTwoStagePath) {
  // Points three times the reference give a crop-to-source matrix with scale 3, which the factor
  // table places in the factor-2 band.
  const cv::Matx23f m = getFaceAlignTransform(transformed(alignmentReference112(), 3.f, 0.f, {}), 112);
  EXPECT_NEAR(m(0, 0), 3.f, 1e-3);
  EXPECT_NEAR(m(0, 1), 0.f, 1e-3);
  EXPECT_EQ(imaget::antialiasingFactor(m), 2);

  cv::Mat src(400, 400, CV_8UC3, cv::Scalar(10, 20, 30)), dst;
  warpFaceCrop(src, dst, m, cv::Size(112, 112));
  ASSERT_EQ(dst.size(), cv::Size(112, 112));
  // A uniform source must stay uniform through the two-stage path.
  EXPECT_EQ(dst.at<cv::Vec3b>(50, 50), cv::Vec3b(10, 20, 30));
}

TEST(FaceAlignmentTest, FactorTable) {
  const struct {
    float s;
    int f;
  } cases[] = {{1.5f, 0}, {2.f, 0}, {2.5f, 2}, {4.f, 2}, {4.01f, 3}, {6.f, 3}, {6.5f, 4}};
  // The factor is 0 up to scale 2 and otherwise max(2, ceil(s / 2)). So 2.5 and 4 give 2, 4.01
  // gives ceil(2.005) = 3, and 6.5 gives ceil(3.25) = 4.
  for (const auto& c : cases) EXPECT_EQ(imaget::antialiasingFactor(cv::Matx23f(c.s, 0, 0, 0, c.s, 0)), c.f) << c.s;
}

TEST(FaceAlignmentTest, RotationKeepsSimilarityShape) {
  const auto to = transformed(alignmentReference112(), 1.5f, 30.f, {40.f, 10.f});
  const cv::Matx23f m = estimateSimilarityTransform(alignmentReference112(), to, 10);
  EXPECT_NE(m(0, 1), 0.f);
  // A similarity matrix has the form [a -b; b a]. The off-diagonal terms are exact negatives, the
  // diagonal terms are equal, and hypot(a, b) is the scale.
  EXPECT_EQ(m(1, 0), -m(0, 1));
  EXPECT_EQ(m(1, 1), m(0, 0));
  EXPECT_NEAR(m(0, 2), 40.f, 1e-2);
  EXPECT_NEAR(std::hypot(m(0, 0), m(0, 1)), 1.5f, 1e-4);
}

TEST(FaceAlignmentTest, OutlierLosesInfluence) {
  const auto& ref = alignmentReference112();
  auto to = ref;
  to[4] += cv::Point2f(30.f, 25.f);  // mislocated mouth corner
  // Only the third argument differs, 0 against 10.
  const cv::Matx23f unweighted = estimateSimilarityTransform(ref, to, 0);
  const cv::Matx23f robust = estimateSimilarityTransform(ref, to, 10);
  auto err = [&](const cv::Matx23f& m) {
    double e = 0;
    // Residuals are summed over the four undisturbed points only, so the fit less pulled toward
    // point 4 scores lower.
    for (int i = 0; i < 4; ++i) {
      const float u = m(0, 0) * ref[i].x + m(0, 1) * ref[i].y + m(0, 2);
      const float v = m(1, 0) * ref[i].x + m(1, 1) * ref[i].y + m(1, 2);
      e += std::hypot(u - to[i].x, v - to[i].y);
    }
    return e;
  };
  EXPECT_LT(err(robust), err(unweighted));
}

TEST(FaceAlignmentTest, InPlaceWarpAndBlackOutside) {
  cv::Mat img = patternImage(300, 300);
  const cv::Matx23f shift(1, 0, -50, 0, 1, -50);  // crop starts outside the image
  // Source and destination are the same Mat. The shift maps crop pixel (10, 10) to source (-40,
  // -40), which lies outside and comes out black. Crop pixel (100, 100) maps to source (50, 50).
  warpFaceCrop(img, img, shift, cv::Size(112, 112));
  ASSERT_EQ(img.size(), cv::Size(112, 112));
  EXPECT_EQ(img.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(100, 100), cv::Vec3b(50, 50, (50 * 7 + 50 * 3) % 256));
}

TEST(FaceAlignmentTest, EmptyPointListsAreRefused) {
  EXPECT_THROW(estimateSimilarityTransform({}, {}, 10), std::exception);
  // A single point paired with the five-point reference is refused as well.
  EXPECT_THROW(getFaceAlignTransform({{1, 2}}, 112), std::exception);
}
