/*
 * Tests the two face crop helpers, cropByEyesAndMouth and cropByKeypoints. Each narrows a cv::Mat
 * to a face region found from keypoints in the request's objects list. The image is passed by
 * reference and replaced by a region of interest, so locateROI recovers the rectangle picked
 * inside the original buffer. On failure the image keeps its full size and the request stays equal
 * to a copy taken before the call.
 */
#include "modules/estimation/face_crops.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/core.hpp>

#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

namespace {

Context request(double lx, double ly, double rx, double ry, double mx, double my) {
  Context req;
  auto point = [](double x, double y) {
    Context p;
    p["proj"].push_back(x);
    p["proj"].push_back(y);
    return p;
  };
  Context obj;
  obj["keypoints"]["left_eye"] = point(lx, ly);
  obj["keypoints"]["right_eye"] = point(rx, ry);
  obj["keypoints"]["mouth"] = point(mx, my);
  // The first object is empty and the keypoints sit on the second. "objects@current_id" is stored
  // as the integer the helper reads.
  req["objects"].push_back(Context());
  req["objects"].push_back(obj);
  req["objects@current_id"] = -1;
  return req;
}

}  // namespace

TEST(FaceCropsTest, CropByEyesAndMouthRegions) {
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0));
  struct Case {
    double lx, ly, rx, ry, mx, my;
    cv::Rect expected;
  };
  // Points are in normalised units. On 640 x 480 the first case puts the eyes at pixels (256, 192)
  // and (384, 192) and the mouth at (320, 288). That gives a 268-pixel square whose centre column
  // 319 lies next to the eyes' midpoint at 320. The second case is the same face 144 rows lower,
  // and its square would run to row 500. The region is cut to 245 rows, ending inside the image,
  // with the same x and width.
  const Case cases[] = {{0.4, 0.4, 0.6, 0.4, 0.5, 0.6, {185, 88, 268, 268}},
                        {0.4, 0.7, 0.6, 0.7, 0.5, 0.9, {185, 232, 268, 245}}};
  for (const auto& c : cases) {
    // img shares its buffer with image, so locateROI reports the offset within the full 640 x 480
    // frame.
    cv::Mat img = image;
    Context req = request(c.lx, c.ly, c.rx, c.ry, c.mx, c.my);
    cropByEyesAndMouth(img, req);
    cv::Size whole;
    cv::Point ofs;
    img.locateROI(whole, ofs);
    EXPECT_EQ(cv::Rect(ofs, img.size()), c.expected);
  }
}

TEST(FaceCropsTest, FailedCropLeavesRequestAndImage) {
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0));
  Context req = request(0.4, 0.4, 0.6, 0.4, 0.5, 0.6);
  req["objects"][1]["keypoints"].erase("mouth");
  const Context before = req;
  cv::Mat img = image;
  EXPECT_THROW(cropByEyesAndMouth(img, req), std::exception);
  EXPECT_TRUE(req == before);
  // A failed crop does not narrow the image.
  EXPECT_EQ(img.size(), image.size());

  Context noId = request(0.4, 0.4, 0.6, 0.4, 0.5, 0.6);
  noId.erase("objects@current_id");
  // Without "objects@current_id" the integer read fails with a type mismatch, and the failed read
  // does not add the key.
  EXPECT_EQ(messageOf([&] { cropByEyesAndMouth(img, noId); }), "Context type mismatch: i was requested");
  EXPECT_FALSE(noId.contains("objects@current_id"));
}

TEST(FaceCropsTest, CropByKeypointsCutsAlignedFace) {
  cv::Mat image(300, 300, CV_8UC3, cv::Scalar(10, 20, 30));
  Context req;
  Context kp;
  kp["fitter_type"] = std::string("fda");
  const float ref[5][2] = {{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
  const int slots[5] = {7, 10, 14, 17, 19};
  for (int i = 0; i < 21; ++i) {
    Context p;
    p["proj"].push_back(0.1);
    p["proj"].push_back(0.1);
    kp["points"].push_back(p);
  }
  for (int k = 0; k < 5; ++k) {
    // Five of the 21 points take the reference coordinates scaled by 2 and shifted by 20 pixels,
    // in normalised units of the 300-pixel image. The other points stay at 0.1.
    kp["points"][slots[k]]["proj"][0] = (ref[k][0] * 2 + 20) / 300.0;
    kp["points"][slots[k]]["proj"][1] = (ref[k][1] * 2 + 20) / 300.0;
  }
  Context obj;
  obj["keypoints"] = kp;
  req["objects"].push_back(obj);
  req["objects@current_id"] = 0;
  cv::Mat img = image;
  // The result is 112 x 112. Because the source is uniform, its centre pixel must keep the image's
  // colour.
  cropByKeypoints(img, req, 112);
  EXPECT_EQ(img.size(), cv::Size(112, 112));
  EXPECT_EQ(img.at<cv::Vec3b>(56, 56), cv::Vec3b(10, 20, 30));
}

TEST(FaceCropsTest, EyeAndMouthPointsOfAnyValueGiveACodedErrorOrTheRegionCheck) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf}) {
    SCOPED_TRACE(bad);
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(0));
    Context req = request(0.4, bad, 0.6, 0.4, 0.5, 0.6);
    EXPECT_EQ(messageOf([&] { cropByEyesAndMouth(img, req); }),
              "Assertion failed (the face region of the eye and mouth points is not finite), error code: 0x3e81b5d2.");
    // NaN and infinity in one eye coordinate both give the same coded refusal, and the image keeps
    // its size.
    EXPECT_EQ(img.size(), cv::Size(640, 480));
  }
  // Far beyond the int range: saturated, then refused by the region check.
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar(0));
  Context huge = request(1e300, 0.4, 2e300, 0.4, 0.5, 0.6);
  EXPECT_THROW(cropByEyesAndMouth(img, huge), cv::Exception);
  EXPECT_EQ(img.size(), cv::Size(640, 480));
}

TEST(FaceCropsTest, KeypointCropSizeIsBounded) {
  cv::Mat img(64, 64, CV_8UC3, cv::Scalar(0));
  Context req = request(0.4, 0.4, 0.6, 0.4, 0.5, 0.6);
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(size);
    // Zero, negative and 2^40 sizes are all refused with code 0x3e81b5d3.
    EXPECT_EQ(codeOf([&] { cropByKeypoints(img, req, size); }), 0x3e81b5d3u);
  }
}
