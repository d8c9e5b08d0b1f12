/*
 * Checks getAlignmentPoints, which reads a keypoints Context's fitter_type and points and fills a
 * vector of 2D points scaled by a width and height, along with constructFdaPoints2Context and
 * getFaceAlignTransform. The builder below puts point i at a position computed from i alone, so
 * each test recomputes the expected coordinates with at(i). fda points are copied in order, while
 * mesh and tddfa slots are means of fixed point groups. Too few points, an unknown type or a
 * missing item must throw and leave the output vector empty.
 */
#include "modules/fitting/keypoint_tables.hpp"

#include <gtest/gtest.h>

#include "support/error_capture.hpp"
#include "utils/error.hpp"
#include "utils/face_alignment.hpp"

using lumivex_test::messageOf;

using namespace nyx::modules;
using nyx::data::context::v2::Context;

namespace {

// Point i at ((i % 50) / 100, (i / 50) / 100 + 0.001 i).
Context keypoints(const std::string& type, int count) {
  Context kp;
  kp["fitter_type"] = std::string(type);
  Context points;
  for (int i = 0; i < count; ++i) {
    Context proj;
    proj.push_back((i % 50) / 100.0);
    // The 0.001 i term gives every point its own y even within one row of 50. For example, i = 3
    // gives (0.03, 0.003) and i = 53 gives (0.03, 0.063).
    proj.push_back((i / 50) / 100.0 + 0.001 * i);
    Context p;
    p["proj"] = proj;
    points.push_back(p);
  }
  kp["points"] = points;
  return kp;
}

// This is the builder's formula in double precision, so expected values do not depend on reading
// the Context back.
cv::Point2d at(int i) { return {(i % 50) / 100.0, (i / 50) / 100.0 + 0.001 * i}; }

}  // namespace

TEST(KeypointTablesTest, FdaPointsAreTakenInOrder) {
  const Context kp = keypoints("fda", 21);
  std::vector<cv::Point2f> out;
  // A width and height of 1 leave the normalised coordinates unscaled, so out[i] equals at(i)
  // converted to float.
  getAlignmentPoints(kp, out, 1, 1);
  ASSERT_EQ(out.size(), 21u);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(out[i], cv::Point2f(at(i))) << i;
  EXPECT_EQ(fdaPointNames()[7], "left_eye");
  EXPECT_EQ(fdaPointNames()[20], "chin");
}

TEST(KeypointTablesTest, MeshAndTddfaGroupMeans) {
  std::vector<cv::Point2f> out;
  // 388 points is enough for the mesh table, while 387 throws further down, so the table reads
  // index 387.
  getAlignmentPoints(keypoints("mesh", 388), out, 640, 480);
  // Slot 7 (left_eye) is the mean of four mesh points. Its x is scaled by the width 640 and its y
  // by the height 480.
  const cv::Point2d leftEye = (at(160) + at(158) + at(144) + at(153)) / 4;
  EXPECT_NEAR(out[7].x, leftEye.x * 640, 1e-3);
  EXPECT_NEAR(out[7].y, leftEye.y * 480, 1e-3);
  // Slot 18 is the mean of two points, and slot 14 is point 1 copied directly.
  EXPECT_NEAR(out[18].x, (at(13).x + at(14).x) / 2 * 640, 1e-3);
  EXPECT_NEAR(out[14].x, at(1).x * 640, 1e-3);

  out.clear();
  // For tddfa, slot 18 averages the 20 points 48..67 and slot 7 averages the five points 36..40.
  getAlignmentPoints(keypoints("tddfa", 68), out, 1, 1);
  cv::Point2d mouth;
  for (int i = 48; i <= 67; ++i) mouth += at(i);
  EXPECT_NEAR(out[18].y, mouth.y / 20, 1e-6);
  cv::Point2d eye;
  for (int i = 36; i <= 40; ++i) eye += at(i);
  EXPECT_NEAR(out[7].x, eye.x / 5, 1e-6);

  out.clear();
  // Inputs with too few points for the group tables come out as std::out_of_range.
  EXPECT_THROW(getAlignmentPoints(keypoints("tddfa", 60), out, 1, 1), std::out_of_range);
  EXPECT_THROW(getAlignmentPoints(keypoints("mesh", 387), out, 1, 1), std::out_of_range);
}

TEST(KeypointTablesTest, PixelScaling) {
  Context kp = keypoints("fda", 21);
  Context proj;
  proj.push_back(0.5);
  proj.push_back(0.25);
  proj.push_back(0.9);  // a third value (z) is ignored
  kp["points"][0]["proj"] = proj;
  std::vector<cv::Point2f> out;
  getAlignmentPoints(kp, out, 640, 480);
  // 0.5 x 640 = 320 and 0.25 x 480 = 120.
  EXPECT_EQ(out[0], cv::Point2f(320, 120));
}

TEST(KeypointTablesTest, ReadFailures) {
  std::vector<cv::Point2f> out;
  // Each failure happens while reading the Context: fitter_type missing, no points array,
  // fitter_type not a string, and then an unknown type.
  EXPECT_EQ(messageOf([&] { getAlignmentPoints(Context(), out, 1, 1); }), "Context has no item fitter_type");
  Context noPoints;
  noPoints["fitter_type"] = std::string("fda");
  EXPECT_EQ(messageOf([&] { getAlignmentPoints(noPoints, out, 1, 1); }), "Context has no index 0");
  Context wrongType = keypoints("fda", 21);
  wrongType["fitter_type"] = 3L;
  EXPECT_NE(messageOf([&] { getAlignmentPoints(wrongType, out, 1, 1); }).find("Context type mismatch"),
            std::string::npos);
  EXPECT_EQ(messageOf([&] { getAlignmentPoints(keypoints("dlib", 21), out, 1, 1); }),
            "Assertion failed (unknown fitter_type 'dlib'), error code: 0x2d7c9e14.");
  // None of the failing calls appended anything to out.
  EXPECT_TRUE(out.empty());
}

TEST(KeypointTablesTest, NamedPointsAreWrittenBackIdempotently) {
  Context kp = keypoints("tddfa", 68);
  kp["nose"]["confidence"] = 0.5;
  // Running twice must give the same Context: named points are overwritten rather than added, and
  // an existing field such as nose confidence survives.
  constructFdaPoints2Context(kp);
  const Context first = kp;
  constructFdaPoints2Context(kp);
  EXPECT_TRUE(kp == first);
  EXPECT_DOUBLE_EQ(kp["nose"]["confidence"].get<double>(), 0.5);
  EXPECT_NEAR(kp["chin"]["proj"][0].get<double>(), at(8).x, 1e-6);
  // The written proj holds only x and y.
  EXPECT_EQ(kp["chin"]["proj"].size(), 2u);
}

TEST(KeypointTablesTest, AlignmentFromKeypointsContext) {
  // fda points whose five alignment points sit on the 112 reference layout.
  Context kp = keypoints("fda", 21);
  const auto& ref = alignmentReference112();
  // These are the five fda slots the aligner reads, in the order of the reference points.
  const int slots[5] = {7, 10, 14, 17, 19};
  for (int k = 0; k < 5; ++k) {
    Context proj;
    // Dividing by the image width 200 and height 100 puts the pixel positions exactly on the 112
    // reference. The transform should therefore be close to identity, with unit scale and no
    // rotation.
    proj.push_back(ref[k].x / 200.0);
    proj.push_back(ref[k].y / 100.0);
    kp["points"][slots[k]]["proj"] = proj;
  }
  const cv::Mat image(100, 200, CV_8UC3);
  const cv::Matx23f m = getFaceAlignTransform(kp, image, 112);
  EXPECT_NEAR(m(0, 0), 1.f, 1e-4);
  EXPECT_NEAR(m(0, 1), 0.f, 1e-4);
  EXPECT_NEAR(m(1, 2), 0.f, 2e-3);
}
