/*
 * Tests the block that gives each face object a quality score. For each face it crops the image by
 * box, or aligns it by keypoints, runs the network, and stores the first output value as
 * quality.total_score. The helpers build faces from normalised boxes and requests with an optional
 * object list. The tests check the score, that working keys are cleaned up, that failures leave
 * the request unchanged, and which region ends up in the crop.
 */
#include "modules/liveness_quality/total_quality_face_estimation_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::TotalQualityFaceEstimationModule;

// The box is stored as four normalised values in the order x1, y1, x2, y2.
Context face(std::vector<double> box) {
  Context f;
  f["class"] = std::string("face");
  for (double v : box) f["bbox"].push_back(v);
  return f;
}

// With no faces, the request has no "objects" key, which is the case the error test needs.
Context request(const cv::Mat& image, const std::vector<Context>& faces) {
  Context r;
  nyx::data::cvMatToBsm(r["image"], image, true);
  if (!faces.empty()) {
    r["objects"] = std::vector<Context>();
    for (const Context& f : faces) r["objects"].push_back(f);
  }
  return r;
}

double scoreOf(const Context& r, std::int64_t i) { return r.at("objects")[i].at("quality").at("total_score").get<double>(); }

TEST(TotalQualityFaceEstimationModule, FirstOutputValueIsTheScore) {
  TotalQualityFaceEstimationModule block(block_test::blockConfig("tq_const"));
  Context r = request(cv::Mat(40, 40, CV_8UC1, cv::Scalar::all(9)),
                      {face({0.1, 0.1, 0.5, 0.5}), face({0.5, 0.5, 0.9, 0.9})});
  block.process(r);
  // 0.800000011920929 is the float 0.8 widened to double, so the output is stored without
  // rounding.
  EXPECT_EQ(scoreOf(r, 0), 0.800000011920929);
  EXPECT_EQ(scoreOf(r, 1), 0.800000011920929);
  EXPECT_FALSE(r.contains("objects@current_id"));
  EXPECT_FALSE(r.contains("objects@input"));

  Context empty = request(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(9)), {});
  empty["objects"] = std::vector<Context>();
  const Context before(empty);
  block.process(empty);
  // An empty object list is allowed and leaves the request exactly as it was.
  EXPECT_TRUE(empty == before);
}

TEST(TotalQualityFaceEstimationModule, Errors) {
  TotalQualityFaceEstimationModule block(block_test::blockConfig("tq_const"));
  Context whole = request(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(9)), {});
  const Context wholeBefore(whole);
  EXPECT_EQ(messageOf([&] { block.process(whole); }),
            "Error 'Please make sure you are passing a specific object.', error code: 0x833a1c60.");
  // A request without objects is refused and left unchanged.
  EXPECT_TRUE(whole == wholeBefore);

  Context deep = request(cv::Mat(40, 40, CV_16UC3, cv::Scalar::all(9)), {face({0.1, 0.1, 0.5, 0.5})});
  const Context deepBefore(deep);
  EXPECT_EQ(messageOf([&] { block.process(deep); }),
            "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
  EXPECT_TRUE(deep == deepBefore);

  Context outside = request(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(9)), {face({1.2, 0.1, 1.5, 0.5})});
  // A box lying entirely to the right of the image (x from 1.2 to 1.5) is refused by error code.
  EXPECT_EQ(codeOf([&] { block.process(outside); }), 0x3e81b5d4u);

  Context working;
  // postprocess refuses a null output buffer.
  EXPECT_EQ(messageOf([&] { block.postprocess(nullptr, working); }), "Error 'No buffer', error code: 0x07656a9c.");
}

TEST(TotalQualityFaceEstimationModule, CropsByBoxOrKeypoints) {
  // Channel 0 holds the column: a crop shows in the network's channel-0 mean.
  cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(0));
  // Column c holds c in channel 0, so a crop's channel-0 mean shows which columns it covers.
  for (int c = 0; c < 100; ++c) image.col(c).setTo(cv::Scalar(c, 0, 0));
  TotalQualityFaceEstimationModule block(block_test::blockConfig("est_mean_c0"));
  // Face 1 is face 0 with its corners swapped, and face 2 reaches past the left edge. Equal scores
  // show that corners are ordered and boxes are clipped.
  Context r = request(image, {face({0.25, 0.1, 0.75, 0.9}), face({0.75, 0.9, 0.25, 0.1}), face({-0.5, 0, 0.5, 1}),
                              face({0, 0, 0.5, 1})});
  block.process(r);
  EXPECT_EQ(scoreOf(r, 0), scoreOf(r, 1));
  // Box x from 0.25 to 0.75 covers columns 25 to 74, whose mean is 49.5.
  EXPECT_NEAR(scoreOf(r, 0), 49.5, 1.0);
  EXPECT_EQ(scoreOf(r, 2), scoreOf(r, 3));

  // Keypoints win over the box: the aligned face lies in the region of 50,
  // the box in the corner of 200.
  cv::Mat framed(300, 300, CV_8UC3, cv::Scalar(200, 0, 0));
  // A 300 x 300 image with a 10-pixel border of 200 around an interior of 50.
  framed(cv::Rect(10, 10, 280, 280)).setTo(cv::Scalar(50, 0, 0));
  Context kp;
  kp["fitter_type"] = std::string("fda");
  const float ref[5][2] = {{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
  // The five reference points go into these slots of the 21-point fda layout, and the rest stay at
  // the centre.
  const int slots[5] = {7, 10, 14, 17, 19};
  for (int i = 0; i < 21; ++i) {
    Context p;
    p["proj"].push_back(0.5);
    p["proj"].push_back(0.5);
    kp["points"].push_back(p);
  }
  for (int k = 0; k < 5; ++k) {
    // Each reference point is scaled by 2, shifted by 20 px and normalised by 300. For example,
    // (38.3 * 2 + 20) / 300 ≈ 0.322.
    kp["points"][slots[k]]["proj"][0] = (ref[k][0] * 2 + 20) / 300.0;
    kp["points"][slots[k]]["proj"][1] = (ref[k][1] * 2 + 20) / 300.0;
  }
  // A box of 0.02 covers only 6 x 6 pixels in the 200 border, so without keypoints the score is
  // exactly 200.
  Context aligned = face({0, 0, 0.02, 0.02});
  aligned["keypoints"] = kp;
  Context withKeypoints = request(framed, {aligned, face({0, 0, 0.02, 0.02})});
  block.process(withKeypoints);
  EXPECT_LT(scoreOf(withKeypoints, 0), 60.0);
  EXPECT_EQ(scoreOf(withKeypoints, 1), 200.0);
}

}  // namespace
