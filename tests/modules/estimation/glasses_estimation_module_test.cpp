/*
 * Tests the glasses block over constant-output test networks, in two modes. With faces in
 * "objects" it writes a "glasses" verdict and a square "roi_bbox" on each face. With no "objects"
 * key it makes one face object for the whole image. The reported confidence stays inside 0 to 1,
 * and the verdict is true only when the confidence is strictly above the threshold. Also checked:
 * an empty list runs nothing, the threshold must be a double, and the input blob is a standardised
 * crop in three equal planes.
 */
#include "modules/estimation/glasses_estimation_module.hpp"

#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>

#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::config;
using estimation_test::face;
using estimation_test::withImage;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

Context image640() { return withImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar(20, 120, 220))); }

TEST(GlassesEstimationModule, ConfidenceStaysWithinTheUnitRangeInBothModes) {
  struct Case {
    const char* model;
    double threshold;  // < 0: default
    double confidence;
    bool value;
  };
  // The expected confidences are only 0 or 1, because each network's score is held inside the unit
  // range.
  const Case cases[] = {
      {"glasses_const_m50", -1, 0.0, false},
      {"glasses_const_10_7", -1, 1.0, true},
      {"glasses_const_20", -1, 1.0, true},
      {"glasses_const_10_7", 1.0, 1.0, false},  // equal is not above
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.threshold));
    Context cfg = config(c.model);
    if (c.threshold >= 0) cfg["confidence_threshold"] = c.threshold;
    m::GlassesEstimationModule block(cfg);
    Context perObject = image640();
    perObject["objects"].push_back(face({0.25, 0.25, 0.5, 0.6}));
    Context wholeImage = image640();
    block.process(perObject);
    block.process(wholeImage);
    // A request without objects gets exactly one made face, with id 0 and class face.
    ASSERT_EQ(wholeImage["objects"].size(), 1u);
    const Context& made = wholeImage["objects"][0];
    EXPECT_EQ(made["id"].get<long>(), 0);
    EXPECT_EQ(made["class"].get<std::string>(), "face");
    // The made face has no "roi_bbox", unlike faces processed per object.
    EXPECT_FALSE(made.contains("roi_bbox"));
    for (const Context* f : {static_cast<const Context*>(&perObject["objects"][0]), &made}) {
      EXPECT_NEAR((*f)["glasses"]["confidence"].get<double>(), c.confidence, 1e-6);
      EXPECT_EQ((*f)["glasses"]["value"].get<bool>(), c.value);
    }
    EXPECT_EQ(perObject["objects"][0]["keep"].get<std::string>(), "kept");
  }
}

TEST(GlassesEstimationModule, SquareBelowTheBoxReplacesAnEarlierOne) {
  m::GlassesEstimationModule block(config("glasses_const_20"));
  Context r = image640();
  // The box is 200 to 300 by 100 to 160 pixels, 100 wide and 60 tall, centred at (250, 130).
  r["objects"].push_back(face({200.0 / 640, 100.0 / 480, 300.0 / 640, 160.0 / 480}));
  // A stale roi_bbox of four 9s must be overwritten, not appended to.
  for (double v : {9.0, 9.0, 9.0, 9.0}) r["objects"][0]["roi_bbox"].push_back(v);
  block.process(r);
  const Context& roi = r["objects"][0]["roi_bbox"];
  // The expected square is 126 pixels a side, centred at column 250 like the box but at row 141.2,
  // which is 11.2 rows below the box centre.
  const double expected[4] = {187.0 / 640, 78.2 / 480, 313.0 / 640, 204.2 / 480};
  ASSERT_EQ(roi.size(), 4u);
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_NEAR(roi[i].get<double>(), expected[i], 1e-12);
}

TEST(GlassesEstimationModule, EmptyObjectsRunNothing) {
  m::GlassesEstimationModule block(config("glasses_const_20"));
  Context r = image640();
  r["objects"] = std::vector<Context>();
  const Context before(r);
  block.process(r);
  // An empty list creates no whole-image face, unlike a request that lacks the key.
  EXPECT_TRUE(r == before);
}

TEST(GlassesEstimationModule, ThresholdMustBeADouble) {
  Context cfg = config("glasses_const_20");
  cfg["confidence_threshold"] = 1L;
  EXPECT_EQ(messageOf([&] { m::GlassesEstimationModule block(cfg); }), "Context type mismatch: d was requested");
}

TEST(GlassesEstimationModule, InputIsThreeEqualStandardisedPlanes) {
  struct Case {
    cv::Mat crop;
    float first, last;  // values of pixel 0 and pixel 3 in every plane
  };
  cv::Mat grey(2, 2, CV_8UC1);
  grey.at<unsigned char>(0, 0) = 10;
  grey.at<unsigned char>(0, 1) = 10;
  grey.at<unsigned char>(1, 0) = 30;
  grey.at<unsigned char>(1, 1) = 30;
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  const Case cases[] = {
      {grey, -1.f, 1.f},                                      // mean 20, deviation 10
      {colour, -1.f, 1.f},                                    // equal channels keep their grey
      {cv::Mat(2, 2, CV_8UC3, cv::Scalar(5, 60, 200)), 0, 0},  // uniform: all zero
  };
  for (const Case& c : cases) {
    cv::Mat crop = c.crop.clone();
    const cv::Mat blob = m::glasses_estimation::makeInputBlob(crop, 3);
    // Three planes of 2 x 2 values make 12 floats, one plane after another, so pixel k of plane p
    // sits at index p * 4 + k.
    ASSERT_EQ(blob.total(), 12u);
    for (int plane = 0; plane < 3; ++plane) {
      EXPECT_FLOAT_EQ(blob.ptr<float>()[plane * 4], c.first);
      EXPECT_FLOAT_EQ(blob.ptr<float>()[plane * 4 + 3], c.last);
    }
  }
}

}  // namespace
