/*
 * Tests HeadTracker's three track routines, chosen by trackingMethod 1, 2 and 3, on synthetic
 * frames of grey noise with coloured noise patches pasted in. A tracked head must follow its moved
 * patch whether it is alone or beside another, and heads without room must be dropped. Mismatched
 * frames must be refused, and the Kalman routine must count the frames in which it finds no
 * result. occlusionMapFromPoints must mark the pixels whose two nearest records are both lost.
 * seedColorPatternSearch is called before each run so that two runs can be compared closely.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"
#include "trackers/color_pattern_search.hpp"
#include "trackers/head_geometry.hpp"
#include "trackers/head_tracker.hpp"
#include "trackers/head_transform.hpp"

using namespace korrintracker;
using facetrackerscommon::FaceHead;
using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

cv::Mat smoothNoise(cv::Size size, int seed, int channels, double sigma) {
  cv::Mat noise(size, CV_8UC(channels));
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
  // Normalising through reshape(1) stretches all channels together to 0..255.
  cv::normalize(noise.reshape(1), noise.reshape(1), 0, 255, cv::NORM_MINMAX);
  return noise;
}

// A grey textured background with coloured textured patches pasted at the
// given places.
cv::Mat scene(const std::vector<std::pair<cv::Mat, cv::Point>>& patches) {
  // cv::Size takes width first, so the frame is 320 wide and 240 high.
  cv::Mat grey = smoothNoise({320, 240}, 1, 1, 2.0);
  cv::Mat frame;
  cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
  for (const auto& p : patches) p.first.copyTo(frame(cv::Rect(p.second, p.first.size())));
  return frame;
}

FaceHead headOver(int id, const cv::Rect& r) {
  return FaceHead(id, facetrackerscommon::transformFromRect(r), cv::Mat(), {});
}

HeadTracker::TrackRoutine routine(int method) {
  switch (method) {
    case 1:
      return &HeadTracker::trackHeads_colorPattern;
    case 2:
      return &HeadTracker::trackHeads_hybrid;
    // Method 3, and any other value, maps to the Kalman routine.
    default:
      return &HeadTracker::trackHeads_hybridKalman;
  }
}

nyx::FaceTrackerParams syncParams(int method) {
  nyx::FaceTrackerParams p;
  p.syncDetection = true;
  p.trackingMethod = method;
  return p;
}

}  // namespace

TEST(HeadTrackerRoutinesTest, MethodsSelectTheirRoutines) {
  for (const int method : {1, 2, 3}) {
    HeadTracker tracker(syncParams(method), -1);
    // Member-function pointers are compared with ==, so the selected routine must be exactly that
    // member.
    EXPECT_TRUE(tracker.trackRoutine == routine(method)) << method;
  }
}

TEST(HeadTrackerRoutinesTest, EachRoutineFollowsAMovingHeadAloneOrBesideAnother) {
  const cv::Mat face = smoothNoise({80, 80}, 7, 3, 3.0);
  const cv::Mat other = smoothNoise({60, 60}, 8, 3, 3.0);
  const cv::Point at(100, 90);
  // The 80 × 80 patch centred at (140, 130) moves by (6, −4), so each routine should end near
  // (146, 126).
  const cv::Point moved = at + cv::Point(6, -4);
  for (const int method : {1, 2, 3}) {
    facetrackerscommon::seedColorPatternSearch(1234);
    HeadTracker tracker(syncParams(method), -1);
    const cv::Mat before = scene({{face, at}});
    const cv::Mat after = scene({{face, moved}});
    std::vector<FaceHead> alone = {headOver(0, cv::Rect(at, face.size()))};
    (tracker.*routine(method))(before, after, alone, nullptr);
    ASSERT_EQ(alone.size(), 1u) << method;
    const cv::Point2f centre = facetrackerscommon::headRotatedRect(alone[0].transform).center;
    EXPECT_NEAR(centre.x, 146.0f, 1.0f) << method;
    EXPECT_NEAR(centre.y, 126.0f, 1.0f) << method;

    // The same seed again, so a second head at (220, 150) must leave the first head's result
    // unchanged within 1e-3.
    facetrackerscommon::seedColorPatternSearch(1234);
    const cv::Mat before2 = scene({{face, at}, {other, {220, 150}}});
    const cv::Mat after2 = scene({{face, moved}, {other, {220, 150}}});
    std::vector<FaceHead> pair = {headOver(0, cv::Rect(at, face.size())), headOver(1, cv::Rect({220, 150}, other.size()))};
    (tracker.*routine(method))(before2, after2, pair, nullptr);
    ASSERT_EQ(pair.size(), 2u) << method;
    const cv::Point2f centre2 = facetrackerscommon::headRotatedRect(pair[0].transform).center;
    EXPECT_NEAR(centre2.x, centre.x, 1e-3f) << method;
    EXPECT_NEAR(centre2.y, centre.y, 1e-3f) << method;
  }
}

TEST(HeadTrackerRoutinesTest, ColourRoutineDropsHeadsWithoutRoomAndKeepsTheOthers) {
  HeadTracker tracker(syncParams(1), -1);
  const cv::Mat face = smoothNoise({80, 80}, 7, 3, 3.0);
  const cv::Mat frame = scene({{face, {100, 90}}});
  // 20 x 20 heads: the search crop is the 21-pixel bounding box widened by 20
  // on each side; clipped at the corner it keeps 20 x 20 = 400 pixels, or
  // 21 x 19 = 399.
  struct Case {
    cv::Rect head;
    std::size_t kept;
  };
  // The routine keeps the head whose clipped crop holds 400 pixels and drops the one with 399.
  for (const Case c : {Case{{-21, -21, 20, 20}, 1}, Case{{-20, -22, 20, 20}, 0}}) {
    std::vector<FaceHead> heads = {headOver(0, c.head)};
    tracker.trackHeads_colorPattern(frame, frame, heads, nullptr);
    EXPECT_EQ(heads.size(), c.kept) << c.head;
  }
  // A head that has left the previous frame while its search crop still
  // reaches into it: removed, the other head tracked.
  std::vector<FaceHead> heads = {headOver(0, {-60, 10, 40, 40}), headOver(1, cv::Rect({100, 90}, face.size()))};
  EXPECT_NO_THROW(tracker.trackHeads_colorPattern(frame, frame, heads, nullptr));
  ASSERT_EQ(heads.size(), 1u);
  // The head that remains keeps its id, 1.
  EXPECT_EQ(heads[0].getId(), 1);
}

TEST(HeadTrackerRoutinesTest, HybridRoutinesCheckTheirFrames) {
  HeadTracker tracker(syncParams(2), -1);
  const cv::Mat colour(40, 50, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat other(41, 50, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat grey(40, 50, CV_8UC1, cv::Scalar(1));
  std::vector<FaceHead> none;
  // With no heads the frame checks are not reached, so mismatched sizes pass.
  EXPECT_NO_THROW(tracker.trackHeads_hybrid(colour, other, none, nullptr));
  EXPECT_NO_THROW(tracker.trackHeads_hybridKalman(colour, other, none, nullptr));
  std::vector<FaceHead> heads = {headOver(0, {10, 10, 20, 20})};
  try {
    tracker.trackHeads_hybrid(colour, other, heads, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HeadTracker::trackHeads_hybrid got images of different sizes");
  }
  try {
    tracker.trackHeads_hybrid(grey, grey, heads, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HeadTracker::trackHeads_hybrid got not CV_8UC3 image");
  }
  // The Kalman routine reports through a different error type, carrying code 0, with the message
  // text the test shows.
  EXPECT_EQ(messageOf([&] { tracker.trackHeads_hybridKalman(colour, other, heads, nullptr); }),
            "Error 'bjHeadTracker::trackHeads_hybridKalman got images of different sizes', error code: 0x00000000.");
  // Grey frames are refused too, also with code 0.
  EXPECT_EQ(codeOf([&] { tracker.trackHeads_hybridKalman(grey, grey, heads, nullptr); }), 0u);
}

TEST(HeadTrackerRoutinesTest, KalmanRoutineCountsFramesWithoutAResult) {
  HeadTracker tracker(syncParams(3), -1);
  const cv::Mat face = smoothNoise({100, 60}, 7, 3, 3.0);
  const cv::Mat frame = scene({{face, {100, 90}}});
  const cv::Mat blank(frame.size(), CV_8UC3, cv::Scalar(0, 0, 0));
  std::vector<FaceHead> heads = {headOver(0, cv::Rect({100, 90}, face.size()))};
  // Tracking a frame against itself creates the Kalman state and counts no untracked frames.
  tracker.trackHeads_hybridKalman(frame, frame, heads, nullptr);
  ASSERT_EQ(heads.size(), 1u);
  ASSERT_TRUE(heads[0].kalman);
  EXPECT_EQ(heads[0].kalman->patternSize(), cv::Size(54, 34));
  EXPECT_EQ(heads[0].untrackedFrames, 0);
  const cv::Mat placed = heads[0].transform.clone();
  double first_time = 0;
  for (int k = 1; k <= 3; ++k) {
    // Against a blank frame the count rises by one per call, untrackedSince is set on the first
    // miss and then kept, and the transform stays where it was.
    tracker.trackHeads_hybridKalman(frame, blank, heads, nullptr);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].untrackedFrames, k);
    if (k == 1) first_time = heads[0].untrackedSince;
    EXPECT_EQ(heads[0].untrackedSince, first_time);
  }
  EXPECT_GT(first_time, 0.0);
  EXPECT_LT(cv::norm(heads[0].transform, placed, cv::NORM_INF), 1e-3);
  // A matched frame resets the count but leaves untrackedSince unchanged.
  tracker.trackHeads_hybridKalman(frame, frame, heads, nullptr);
  EXPECT_EQ(heads[0].untrackedFrames, 0);
  EXPECT_EQ(heads[0].untrackedSince, first_time);
}

TEST(HeadTrackerRoutinesTest, OcclusionMapFromTheTwoNearestPoints) {
  // An empty record list asserts, with code 0.
  EXPECT_EQ(codeOf([] { occlusionMapFromPoints({}, {4, 4}); }), 0u);
  EXPECT_EQ(messageOf([] { occlusionMapFromPoints({}, {4, 4}); }),
            "Assertion '!points.empty()' failed, error code: 0x00000000.");
  // One record: the second nearest counts as visible, every pixel 0.
  EXPECT_EQ(cv::countNonZero(occlusionMapFromPoints({{{1, 1}, 0}}, {5, 4})), 0);
  // Flag 0 marks a lost point and 1 a visible one; the map is 10 wide and 2 high. At row 1, col 9
  // the nearest record, (9, 1), is lost but the second nearest, (9, 0), is visible.
  const std::vector<OcclusionRecord> records = {{{0, 0}, 0}, {{1, 0}, 0}, {{9, 0}, 1}, {{9, 1}, 0}};
  const cv::Mat map = occlusionMapFromPoints(records, {10, 2});
  ASSERT_EQ(map.size(), cv::Size(10, 2));
  EXPECT_EQ(map.at<uchar>(0, 0), 255);  // two lost neighbours
  EXPECT_EQ(map.at<uchar>(0, 9), 0);    // nearest visible
  EXPECT_EQ(map.at<uchar>(1, 9), 0);    // second nearest visible
}
