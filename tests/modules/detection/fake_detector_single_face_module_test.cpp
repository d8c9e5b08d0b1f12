// The single-face detector over an FDA model that always sees the frontal
// face template, moved by 2.1875 template units right and down from the
// window centre, with landmark visibilities of about 1 and a face visibility
// of 0.5.
#include "modules/detection/fake_detector_single_face_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace m = nyx::modules;
namespace fd = nyx::modules::fake_detector;
using estimation_test::withImage;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

Context detectorConfig() {
  Context c = estimation_test::config("fda_template_16", 3);
  return c;
}

Context rect(double x, double y, double size) {
  Context r;
  r["fake_rect_center_x"] = x;
  r["fake_rect_center_y"] = y;
  r["fake_rect_size"] = size;
  return r;
}

// A candidate whose keypoints are the frontal template at angle 0, face size
// 100 and centre (320, 240) on a 640 x 480 image.
Context templateCandidate(float visibility) {
  Context c;
  c["rrect"] = cv::RotatedRect(cv::Point2f(300, 250), cv::Size2f(90, 90), 10);
  c["pose"]["yaw"] = 0.0;
  for (int i = 0; i < 21; ++i) {
    const cv::Point2f t = fd::frontalTemplatePoint(i);
    Context point;
    point["proj"].push_back((320.0 + (t.x - 47.5) * 100.0 / 70.0) / 640.0);
    point["proj"].push_back((240.0 + (t.y - 47.5) * 100.0 / 70.0) / 480.0);
    c["keypoints"]["points"].push_back(point);
    c["points_visibility"].push_back(visibility);
  }
  return c;
}

TEST(FakeDetectorSingleFace, RectangleFitRoundTrip) {
  const cv::RotatedRect r = fd::fitRectangleToKeypoints(templateCandidate(1.f), 640, 480);
  EXPECT_NEAR(r.center.x, 320, 0.01);
  EXPECT_NEAR(r.center.y, 240, 0.01);
  EXPECT_NEAR(r.size.width, 80, 0.01);
  EXPECT_NEAR(r.size.height, 100, 0.01);
  EXPECT_NEAR(r.angle, 0, 0.01);
  // Nothing visible: no progress, the old centre at the old size.
  const cv::RotatedRect still = fd::fitRectangleToKeypoints(templateCandidate(0.f), 640, 480);
  EXPECT_EQ(still.center, cv::Point2f(300, 250));
  EXPECT_EQ(still.size, cv::Size2f(72, 90));
  EXPECT_EQ(still.angle, 0.f);
}

TEST(FakeDetectorSingleFace, DuplicatesKeepTheMoreVisible) {
  Context objects;
  const auto add = [&](cv::Point2f centre, float height, float angle, double score) {
    Context c;
    c["rrect"] = cv::RotatedRect(centre, cv::Size2f(height, height), angle);
    c["visibility_score"] = score;
    objects.push_back(c);
  };
  add({100, 100}, 50, 0, 0.6);   // kept: its duplicate below is less visible
  add({105, 100}, 45, 10, 0.5);  // duplicate of 0
  add({100, 100}, 50, 90, 0.9);  // turned: no duplicate
  add({300, 100}, 50, 0, 0.7);   // far away
  add({302, 100}, 50, 0, 0.7);   // equal scores: the earlier one goes
  fd::suppressDuplicateCandidates(objects);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]["visibility_score"].get<double>(), 0.6);
  EXPECT_EQ(objects[1]["visibility_score"].get<double>(), 0.9);
  EXPECT_EQ(objects[2]["rrect"].get<cv::RotatedRect>().center.x, 302.f);
}

TEST(FakeDetectorSingleFace, DefaultCandidatesGiveOneFaceWithBoxAndConfidence) {
  Context config = detectorConfig();
  m::FakeDetectorSingleFaceModule block(config);
  Context r = withImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(100)));
  r["objects"] = std::string("replaced");
  block.process(r);
  ASSERT_EQ(r["objects"].size(), 1u);
  const Context& f = r["objects"][0];
  std::vector<std::string> keys;
  for (auto it = f.kvcbegin(); it != f.kvcend(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bbox", "confidence"}));
  EXPECT_EQ(f["confidence"].get<double>(), 0.5);
  // The large centre square (385 pixels) as its fitted 0.8 s x s face.
  const double x1 = f["bbox"][0].get<double>() * 640, x2 = f["bbox"][2].get<double>() * 640;
  const double y1 = f["bbox"][1].get<double>() * 480, y2 = f["bbox"][3].get<double>() * 480;
  EXPECT_NEAR(x2 - x1, std::ceil(0.8 * 385) + 2, 1.0);
  EXPECT_NEAR(y2 - y1, 385 + 2, 1.0);
  EXPECT_NEAR((y1 + y2) / 2, 240.5 + 385 * 2.1875 / 70 + 1, 1.0);
}

TEST(FakeDetectorSingleFace, SelectionRules) {
  struct Case {
    const char* name;
    std::vector<Context> rects;  // on a 512 x 512 image
    double threshold;            // < 0: default
    long rerun;
    bool found;
  };
  // Squares of 6 and 7 pixels become candidates of 7 and 8 pixels, whose
  // fitted faces lie 0.22 and 0.25 pixels lower: 9 and 10 pixels high.
  const Case cases[] = {
      {"nine pixels high", {rect(259.0 / 512, 259.0 / 512, 6.0 / 512)}, -1, 1, false},
      {"ten pixels high", {rect(259.5 / 512, 259.5 / 512, 7.0 / 512)}, -1, 1, true},
      {"centre outside", {rect(1.2, 0.5, 0.3)}, -1, 5, false},
      {"visibility at the threshold", {rect(0.5, 0.5, 0.5)}, 0.5, 5, false},
      {"visibility above the threshold", {rect(0.5, 0.5, 0.5)}, 0.49, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context config = detectorConfig();
    for (const Context& r : c.rects) config["fake_rects"].push_back(r);
    if (c.threshold >= 0) config["face_visibility_threshold"] = c.threshold;
    config["rerun_count"] = c.rerun;
    m::FakeDetectorSingleFaceModule block(config);
    Context r = withImage(cv::Mat(512, 512, CV_8UC1, cv::Scalar::all(100)));
    r["objects"].push_back(Context());
    block.process(r);
    if (c.found) {
      EXPECT_EQ(r["objects"].size(), 1u);
    } else {
      EXPECT_TRUE(r["objects"].isEmpty());
    }
  }
}

TEST(FakeDetectorSingleFace, ConstructionErrors) {
  EXPECT_EQ(messageOf([] {
              Context c = detectorConfig();
              c["fake_rects"]["a"] = 1L;
              m::FakeDetectorSingleFaceModule block(c);
            }),
            "Assertion 'config.at(\"fake_rects\").isArray()' failed (fake_rects must be an array ), error code: "
            "0xc53c94b7.");
  EXPECT_EQ(messageOf([] {
              Context c = detectorConfig();
              c["rerun_count"] = 2.0;
              m::FakeDetectorSingleFaceModule block(c);
            }),
            "Context type mismatch: l was requested");
  EXPECT_EQ(codeOf([] {
              Context c = detectorConfig();
              c["rerun_count"] = 0L;
              m::FakeDetectorSingleFaceModule block(c);
            }),
            0x5b0e7d21u);
  EXPECT_EQ(codeOf([] {
              Context c = detectorConfig();
              c.erase("model_version");
              m::FakeDetectorSingleFaceModule block(c);
            }),
            0x5b0e7d22u);
  Context c = detectorConfig();
  m::FakeDetectorSingleFaceModule block(c);
  EXPECT_TRUE(c["extra_output"].get<bool>());  // set in the caller's configuration
}

TEST(FakeDetectorSingleFace, FailedCallLeavesTheRequest) {
  Context config = detectorConfig();
  config["fake_rects"].push_back(rect(0.5, 0.5, 0.5));
  config["fake_rects"].push_back(Context());  // no keys
  m::FakeDetectorSingleFaceModule block(config);
  Context r = withImage(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(100)));
  r["objects"] = std::string("kept");
  const Context before(r);
  EXPECT_THROW(block.process(r), std::exception);
  EXPECT_TRUE(r == before);
}

}  // namespace
