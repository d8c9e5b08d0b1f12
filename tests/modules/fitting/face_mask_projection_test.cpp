/*
 * Tests projectFaceMask, which turns fitted mesh points with normalised proj coordinates into an
 * 8-bit single-channel mask the size of the given image: 255 on the face, and 0 at its openings
 * and outside it. The cases check regions of a drawn face layout, that the image is left
 * unchanged, empty, extra and oversized point lists, truncation of pixel positions, and the exact
 * errors raised by malformed Context input.
 */
#include "modules/fitting/face_mask_projection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "modules/fitting/face_mesh_triangles.hpp"
#include "support/error_capture.hpp"
#include "support/face_mesh_layout.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::faceMeshLayoutPoints;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// Wraps a long as a scalar Context, used to put a value where a list or map is expected.
Context valueOf(long v) {
  Context c;
  c = v;
  return c;
}

// One point in the shape the fitter writes: a map whose proj is a list of two coordinates.
Context pointAt(double x, double y) {
  Context p;
  p["proj"].push_back(x);
  p["proj"].push_back(y);
  return p;
}

TEST(ProjectFaceMask, FillsTheFaceButNotItsOpenings) {
  const cv::Mat image(224, 224, CV_8UC3, cv::Scalar::all(7));
  const cv::Mat mask = m::projectFaceMask(image, faceMeshLayoutPoints());
  ASSERT_EQ(mask.type(), CV_8UC1);
  ASSERT_EQ(mask.size(), image.size());
  struct Probe {
    const char* where;
    double x, y;  // image fractions
    int value;
  };
  const Probe probes[] = {
      {"left eye opening", 0.35, 0.41, 0},   {"right eye opening", 0.65, 0.41, 0}, {"mouth opening", 0.5, 0.775, 0},
      {"forehead", 0.5, 0.2, 255},           {"left cheek", 0.25, 0.6, 255},       {"right cheek", 0.75, 0.6, 255},
      {"nose", 0.5, 0.6, 255},               {"chin", 0.5, 0.9, 255},              {"between the eyes", 0.5, 0.41, 255},
      {"outside, top left", 0.05, 0.05, 0},  {"outside, bottom right", 0.95, 0.98, 0},
  };
  // Fractions times 224 are truncated to pixel indices, and at<> takes the row (y) first.
  for (const Probe& p : probes)
    EXPECT_EQ(mask.at<unsigned char>(static_cast<int>(p.y * 224), static_cast<int>(p.x * 224)), p.value) << p.where;
  // The image is only measured.
  EXPECT_EQ(cv::countNonZero(image.reshape(1) != 7), 0);
}

// With no points the mask is all zero but keeps the image's 80 x 60 size.
TEST(ProjectFaceMask, PointCountsAndClipping) {
  const cv::Mat image(60, 80, CV_8UC1, cv::Scalar::all(0));
  Context none;
  none = std::vector<Context>();
  const cv::Mat empty = m::projectFaceMask(image, none);
  EXPECT_EQ(empty.size(), image.size());
  EXPECT_EQ(cv::countNonZero(empty), 0);

  Context points = faceMeshLayoutPoints();
  const cv::Mat face = m::projectFaceMask(image, points);
  // Points beyond the layout's count are ignored: two extra points must not change a single pixel
  // of the mask.
  points.push_back(pointAt(0.1, 0.1));
  points.push_back(pointAt(0.9, 0.9));
  EXPECT_EQ(cv::countNonZero(m::projectFaceMask(image, points) != face), 0);

  // The face three times too large: clipped at the border, same size.
  Context large;
  // Each layout point p becomes 3p - 1, which tripples the face around the same centre (0.5 stays
  // 0.5). The mask must still be the image's size and still have drawn pixels.
  for (const cv::Point2f& p : lumivex_test::faceMeshLayout()) large.push_back(pointAt(3 * p.x - 1, 3 * p.y - 1));
  const cv::Mat clipped = m::projectFaceMask(image, large);
  EXPECT_EQ(clipped.size(), image.size());
  EXPECT_GT(cv::countNonZero(clipped), 0);
}

// Only the first triangle is drawn away from the corner: its vertex at
// x = 10.9 pixels lands in column 10.
TEST(ProjectFaceMask, PositionsAreTruncated) {
  const cv::Mat image(40, 40, CV_8UC1);
  Context points;
  // Every vertex starts at (0, 0), so all the other triangles collapse onto the top-left corner
  // and only the first one covers row 20.
  for (int i = 0; i < m::kFaceMeshVertexCount; ++i) points.push_back(pointAt(0.0, 0.0));
  const m::FaceMeshTriangle& first = m::FaceMeshTriangles[0];
  points[first[0]] = pointAt(10.9 / 40, 20.0 / 40);
  points[first[1]] = pointAt(30.0 / 40, 10.0 / 40);
  points[first[2]] = pointAt(30.0 / 40, 30.0 / 40);
  const cv::Mat mask = m::projectFaceMask(image, points);
  EXPECT_EQ(mask.at<unsigned char>(20, 10), 255);
  EXPECT_EQ(mask.at<unsigned char>(20, 9), 0);
}

TEST(ProjectFaceMask, MalformedPointsFailWithTheContextErrors) {
  const cv::Mat image(8, 8, CV_8UC1);
  struct Case {
    const char* name;
    Context points;
    std::string message;
  };
  Context single;
  single.push_back(valueOf(5));
  Context scalarProj;
  scalarProj.push_back(Context());
  scalarProj[0]["proj"] = 0.5;
  Context oneItem;
  oneItem.push_back(Context());
  oneItem[0]["proj"].push_back(0.5);
  Context text;
  text.push_back(pointAt(0.5, 0.5));
  text[0]["proj"][1] = std::string("half");
  // Each malformed shape must surface the Context library's own error text unchanged.
  const Case cases[] = {
      {"point holding a value", single, "Context has no item proj"},
      {"proj holding a value", scalarProj, "Context has no index 0"},
      {"text coordinate", text, "(retype_as): Bad conversion error!"},
      {"points holding a value", valueOf(3), "size() is not applicable for the scalar Context"},
  };
  for (const Case& c : cases) EXPECT_EQ(messageOf([&] { m::projectFaceMask(image, c.points); }), c.message) << c.name;
  // A proj list with a single entry is expected to throw std::out_of_range instead of a Context
  // message.
  EXPECT_THROW(m::projectFaceMask(image, oneItem), std::out_of_range);
}

}  // namespace
