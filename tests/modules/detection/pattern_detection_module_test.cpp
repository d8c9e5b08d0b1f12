/*
 * Tests the pattern detector in two layers. First come the pattern_signal helpers: smoothing,
 * resampling by timestamps, spectral correlation, nearest-face choice, a per-channel median image
 * and the face movement meter. Then the whole module runs on synthetic series of 224 x 224 frames
 * that carry one aligned face, timestamps and a 1,1,0,0 pattern. Those runs check the frame-count
 * verdicts in "info", the "pattern_result" written for constant and pattern-following colour, and
 * the error codes for refused inputs.
 */
#include "modules/detection/pattern_detection_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data/image_blob.hpp"
#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
namespace ps = nyx::modules::pattern_signal;
using lumivex_test::codeOf;
using nyx::data::context::v2::Context;

// The window shrinks at the edges. With half 1, the first value of {1..5} is (1+2)/2 = 1.5. A half
// wider than the input averages everything, so {2, 4} becomes {3, 3}.
TEST(PatternSignal, MovingAverageShrinksAtTheEnds) {
  struct Case {
    std::vector<double> in;
    int half;
    std::vector<double> out;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 1, {1.5, 2, 3, 4, 4.5}},
      {{1, 2, 3}, 0, {1, 2, 3}},
      {{2, 4}, 12, {3, 3}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ps::movingAverage(c.in, c.half), c.out);
  // The point overload averages x and y separately: the first point is the mean of (0,2) and
  // (2,4), which is (1,3), and the middle point is the mean of all three, which is (2,2).
  const std::vector<cv::Point2f> points = ps::movingAverage({{0, 2}, {2, 4}, {4, 0}}, 1);
  EXPECT_EQ(points[0], cv::Point2f(1, 3));
  EXPECT_EQ(points[1], cv::Point2f(2, 2));
}

TEST(PatternSignal, ResamplingToEvenTimes) {
  struct Case {
    const char* name;
    std::vector<double> s;
    std::vector<std::int64_t> p;
    std::vector<double> out;
  };
  // Only the first case changes its values. A stamp list of another length, an empty list, a last
  // stamp of zero or a negative stamp each return the signal unchanged.
  const Case cases[] = {
      {"even stamps", {0, 10, 20, 30}, {0, 10, 20, 30}, {7, 14, 21, 28}},
      {"other length", {1, 2, 3}, {0, 10}, {1, 2, 3}},
      {"no stamps", {1, 2}, {}, {1, 2}},
      {"last stamp zero", {1, 2}, {0, 0}, {1, 2}},
      {"negative stamp", {1, 2}, {-5, 10}, {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(ps::resampleByTimestamps(c.s, c.p), c.out) << c.name;
}

TEST(PatternSignal, SpectralCorrelation) {
  std::vector<double> signal = {0, 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5};
  std::vector<double> same = signal;
  EXPECT_NEAR(ps::spectralCorrelation(signal, same), 1.0, 1e-9);
  // A constant signal has nothing to correlate with, and the expected result is exactly 0 rather
  // than near it.
  std::vector<double> constant(12, 7.0), other = signal;
  EXPECT_EQ(ps::spectralCorrelation(constant, other), 0.0);
  std::vector<double> shortSignal = {1, 0, 1, 0}, longPattern = {1, 0, 1, 0, 1, 0, 1, 0};
  // The pattern is longer than the signal, and the call cuts it to the signal's length in place.
  // The size check below depends on that.
  ps::spectralCorrelation(shortSignal, longPattern);
  EXPECT_EQ(longPattern.size(), 4u);
  std::vector<double> empty, any = {1, 2};
  EXPECT_EQ(ps::spectralCorrelation(empty, any), 0.0);
}

TEST(PatternSignal, NearestFaceMovesTheReference) {
  Context objects;
  // The box centres are (0.1, 0.1) and (0.55, 0.55), so the reference (0.5, 0.5) is nearer the
  // second box.
  for (const std::vector<double>& box : {std::vector<double>{0.0, 0.0, 0.2, 0.2}, {0.4, 0.4, 0.7, 0.7}}) {
    Context o;
    o["bbox"] = estimation_test::numbers(box);
    objects.push_back(o);
  }
  cv::Point2d reference(0.5, 0.5);
  EXPECT_EQ(ps::selectNearestFace(objects, reference), 1);
  // The chosen face's centre becomes the new reference. A later call would then measure from
  // (0.55, 0.55).
  EXPECT_NEAR(reference.x, 0.55, 1e-12);
  EXPECT_NEAR(reference.y, 0.55, 1e-12);
}

TEST(PatternSignal, MedianChannelsTakeTheirPositions) {
  std::vector<cv::Mat> frames;
  for (int v : {10, 50, 20, 40, 30}) frames.emplace_back(2, 2, CV_8UC3, cv::Scalar::all(v));
  const cv::Mat median = ps::medianImage(frames);
  // The values sort to 10, 20, 30, 40, 50. The expected pixel has 40 in the first channel and 30
  // in the other two, so the channels do not all take the middle value.
  EXPECT_EQ(median.at<cv::Vec3b>(1, 1), cv::Vec3b(40, 30, 30));
}

TEST(PatternSignal, MovementNeedsMoreThanThreeFrames) {
  // The spacing is the mean distance over the 10 pairs of the five points. The shift of 0.05 x
  // spacing x k per frame therefore scales with the size of the face.
  const std::vector<cv::Point2f> face = {{0, 0}, {10, 0}, {5, 5}, {2, 10}, {8, 10}};
  double spacing = 0;
  int pairs = 0;
  for (std::size_t i = 0; i < face.size(); ++i)
    for (std::size_t j = i + 1; j < face.size(); ++j, ++pairs) spacing += cv::norm(face[i] - face[j]);
  spacing /= pairs;
  // The same growing shift is fed both times. Three frames are not yet strong movement, while four
  // are.
  for (const int frames : {3, 4}) {
    ps::FaceMovementMeter meter(10, 0.01);
    for (int k = 0; k < frames; ++k) {
      std::vector<cv::Point2f> moved = face;
      for (cv::Point2f& p : moved) p.x += static_cast<float>(0.05 * spacing * k);
      meter.update(moved);
    }
    EXPECT_EQ(meter.isStrongMovement(), frames == 4) << frames;
  }
}

// Frames of one face at the keypoints of the aligned layout, lit by `colour`.
Context frame(cv::Scalar colour, bool withFace) {
  Context f;
  // Each frame owns its own pixel copy. That copy is what the later comparison of "video_frames"
  // before and after processing relies on.
  nyx::data::cvMatToBsm(f["image"], cv::Mat(224, 224, CV_8UC3, colour), true);
  f["objects"] = std::vector<Context>();
  if (withFace) {
    Context face;
    const double points[5][2] = {{76.6, 103.4}, {147.06, 103.0}, {112.0, 143.4}, {83.1, 184.74}, {141.46, 184.4}};
    const char* names[5] = {"left_eye", "right_eye", "nose", "mouth_left", "mouth_right"};
    // The keypoints are given in the 224-pixel aligned layout and divided by 224, so the module
    // sees normalized coordinates.
    for (int i = 0; i < 5; ++i) face["keypoints"][names[i]] = estimation_test::point(points[i][0] / 224, points[i][1] / 224);
    f["objects"].push_back(face);
  }
  return f;
}

Context patternConfig() {
  Context c;
  c["model_path"] = lumivex_test::dataDir() + "/onnx/mesh_face_layout_32.onnx";
  c["key_len"] = 0L;
  c["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  return c;
}

// Builds `faces` frames with a face, then `empty` frames without one. The pts values rise in steps
// of 33 from 33, and the pattern entry is 1 for k % 4 of 0 or 1 and 0 otherwise.
Context series(int faces, int empty, const std::function<cv::Scalar(int)>& colour) {
  Context r;
  for (int k = 0; k < faces + empty; ++k) {
    r["video_frames"].push_back(frame(colour(k), k < faces));
    r["pts"].push_back(static_cast<long>(33 * (k + 1)));
    r["pattern"].push_back(k % 4 < 2 ? 1.0 : 0.0);
  }
  return r;
}

TEST(PatternDetectionModule, FrameCountChecks) {
  struct Case {
    long minFrames;  // < 0: default
    int faces, empty;
    const char* info;
  };
  // A minimum of 10 with 14 faces in 30 frames is flagged as too many empty frames, while 15 of 30
  // passes. The default minimum rejects 19 faces.
  const Case cases[] = {
      {-1, 19, 0, "FEW_FRAMES_WITH_FACE"},
      {10, 14, 16, "MANY_EMPTY_FRAMES"},
      {10, 15, 15, ""},
      {0, 0, 0, "FEW_FRAMES_WITH_FACE"},  // nothing to follow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Context config = patternConfig();
    if (c.minFrames >= 0) config["min_frames_count"] = c.minFrames;
    m::PatternDetectionModule block(config);
    Context r = series(c.faces, c.empty, [](int) { return cv::Scalar::all(120); });
    block.process(r);
    // All four cases expect confidence 0 and value false, including the one whose info is empty.
    EXPECT_EQ(r["info"].get<std::string>(), c.info);
    EXPECT_EQ(r["pattern_result"]["confidence"].get<double>(), 0.0);
    EXPECT_FALSE(r["pattern_result"]["value"].get<bool>());
  }
}

TEST(PatternDetectionModule, ColourFollowingThePatternAndConstantColour) {
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    Context config = patternConfig();
    config["is_copy_frame"] = copy;
    m::PatternDetectionModule block(config);
    // The same constant-colour series is checked with frame copying off and on. In both cases it
    // yields an empty info, a zero result and unchanged frames.
    Context constant = series(24, 0, [](int) { return cv::Scalar(90, 120, 150); });
    const Context before(constant);
    block.process(constant);
    EXPECT_EQ(constant["info"].get<std::string>(), "");
    EXPECT_EQ(constant["pattern_result"]["confidence"].get<double>(), 0.0);
    EXPECT_FALSE(constant["pattern_result"]["value"].get<bool>());
    EXPECT_TRUE(constant["video_frames"] == before["video_frames"]);

    // Frames are bright exactly where the pattern is 1, so the colour follows the pattern and the
    // confidence must exceed 0.9.
    Context lit = series(24, 0, [](int k) { return k % 4 < 2 ? cv::Scalar(200, 60, 60) : cv::Scalar(60, 60, 60); });
    block.process(lit);
    EXPECT_EQ(lit["info"].get<std::string>(), "");
    EXPECT_GT(lit["pattern_result"]["confidence"].get<double>(), 0.9);
    EXPECT_TRUE(lit["pattern_result"]["value"].get<bool>());
  }
}

TEST(PatternDetectionModule, RefusedInputsLeaveTheRequest) {
  m::PatternDetectionModule block(patternConfig());
  Context weights = series(20, 0, [](int) { return cv::Scalar::all(100); });
  // Four "color_value" entries are refused with their own code. The request is then compared whole
  // to its copy, so nothing may be written before the refusal.
  for (int i = 0; i < 4; ++i) weights["color_value"].push_back(0.25);
  const Context before(weights);
  EXPECT_EQ(codeOf([&] { block.process(weights); }), 0x4e71a0c1u);
  EXPECT_TRUE(weights == before);
  Context deep = series(20, 0, [](int) { return cv::Scalar::all(100); });
  // Replacing frame 3 with a 16-bit image gives a different code from the one for the weights.
  nyx::data::cvMatToBsm(deep["video_frames"][3]["image"], cv::Mat(224, 224, CV_16UC3, cv::Scalar::all(1)), true);
  EXPECT_EQ(codeOf([&] { block.process(deep); }), 0x4e71a0c2u);
}

}  // namespace
