/*
 * Tests the head tracker and the face tracker built on it. They drive both with a scripted face
 * detector that returns fixed boxes and can be made to block, and with frames made by shifting one
 * blurred noise texture sideways by whole or fractional pixels. Most tests reach into the
 * tracker's public state (heads, newHeads, detection history, detectionState, trackRoutine) and
 * call single steps directly: merging overlapping heads, lost checks, flow tracking. The one test
 * that blocks the detector relies on its mutex and condition variable: the detection thread's
 * detect call is held until release is called, and that test releases it at the end of each
 * iteration, before the tracker goes out of scope.
 */
#include "trackers/head_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"
#include "trackers/face_tracker.hpp"
#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"
#include "trackers/histogram_comparator.hpp"

using namespace korrintracker;
using facetrackerscommon::FaceHead;
using facetrackerscommon::HistogramComparator;
using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

// Returns the scripted faces; with `block` set, every call waits until
// released.
class ScriptedDetector : public nyx::detector::FaceDetector {
 public:
  // The call is counted and base_angle recorded under the lock before the wait, so a test can see
  // a run has started while it is still held. The predicate form of wait makes release work
  // whether it comes before or after this call.
  std::vector<nyx::detector::DetectedFace> detect(const imaget::ImagePtr&, const nyx::LbfDetectorParams& params,
                                                  const cv::Mat&) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++calls;
    lastBaseAngle = params.base_angle;
    released.wait(lock, [this] { return !block; });
    return faces;
  }
  // Clearing block under the lock and notifying all lets every waiting detect return; any detect
  // call made afterwards returns at once.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    block = false;
    released.notify_all();
  }
  // Reads calls under the same mutex, since detect increments it on the detection thread.
  int callCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::condition_variable released;
  bool block = false;
  int calls = 0;
  // Stays -1 until the first detect call, then holds the base_angle of the params that call
  // received.
  int lastBaseAngle = -1;
  std::vector<nyx::detector::DetectedFace> faces;
};

// The fixed seed 5 gives the same texture on every call. The 1.5 sigma blur leaves smooth
// gradients instead of pixel noise, and NORM_MINMAX stretches the result back to 0..255 before it
// becomes three equal BGR channels.
cv::Mat texture(int rows, int cols) {
  cv::Mat noise(rows, cols, CV_8UC1);
  cv::RNG rng(5);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  cv::Mat colour;
  cv::cvtColor(noise, colour, cv::COLOR_GRAY2BGR);
  return colour;
}

// Moves the content dx pixels toward larger x with bilinear interpolation; reflected borders fill
// the uncovered strip with image content. For example, dx 3 moves a feature at x 100 to x 103.
imaget::ImagePtr frameShiftedBy(const cv::Mat& base, float dx) {
  cv::Mat out;
  cv::warpAffine(base, out, cv::Matx23f(1, 0, dx, 0, 1, 0), base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return imaget::makeImageFromMat(out, false, false);
}

// Polls every millisecond for up to 5000 tries, about five seconds, then asserts. ASSERT_EQ only
// returns from this helper, so the calling test carries on after a failure.
void waitForState(HeadTracker& tracker, int state) {
  for (int i = 0; i < 5000 && tracker.detectionState.load() != state; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(tracker.detectionState.load(), state);
}

// Only the detector is set; every other field keeps the defaults checked in
// DefaultsAndConstruction.
nyx::FaceTrackerParams paramsWith(const cv::Ptr<ScriptedDetector>& detector) {
  nyx::FaceTrackerParams p;
  p.faceDetector = detector;
  return p;
}

// The head's transform comes from the rect; the other FaceHead arguments are left empty.
FaceHead headAt(int id, const cv::Rect& r) { return FaceHead(id, facetrackerscommon::transformFromRect(r), cv::Mat(), {}); }

}  // namespace

TEST(HeadTrackerTest, DefaultsAndConstruction) {
  const nyx::FaceTrackerParams defaults;
  EXPECT_EQ(defaults.trackingMethod, 0);
  EXPECT_EQ(defaults.lostCheckMethod, 0);
  EXPECT_FALSE(defaults.syncDetection);
  EXPECT_EQ(defaults.minFaceSize, 25);
  EXPECT_FLOAT_EQ(defaults.flowRoiMarginRatio, 0.09375f);
  // Method ids 0 and 7 both select trackHeads_LK, and both get a history size of 12.
  for (const int method : {0, 7}) {
    nyx::FaceTrackerParams p = paramsWith(cv::makePtr<ScriptedDetector>());
    p.trackingMethod = method;
    HeadTracker tracker(p, -1);
    EXPECT_TRUE(tracker.trackRoutine == &HeadTracker::trackHeads_LK) << method;
    EXPECT_EQ(tracker.detectionHistoryMaxSize, 12);
    // The detection thread comes up and waits; destroying the tracker then
    // ends it.
    waitForState(tracker, HeadTracker::kWaiting);
  }
}

TEST(HeadTrackerTest, SyncDetectionCreatesAHeadAndTheFlowFollowsIt) {
  auto detector = cv::makePtr<ScriptedDetector>();
  // One box at (100, 60), 120 by 140, so its centre is (160, 130).
  detector->faces = {nyx::detector::DetectedFace(cv::Rect(100, 60, 120, 140))};
  nyx::FaceTrackerParams p = paramsWith(detector);
  p.syncDetection = true;
  FaceTracker tracker(p, -1);
  const cv::Mat base = texture(280, 400);
  // The first update neither calls the detector nor yields a face; detection first runs on the
  // second update.
  tracker.update(frameShiftedBy(base, 0));
  EXPECT_TRUE(tracker.getFaces().empty());
  EXPECT_EQ(detector->callCount(), 0);

  // With syncDetection the run happens on the caller's thread, so the head appears on this update
  // with id 0, and it is listed once as new with age 0.
  tracker.update(frameShiftedBy(base, 3));
  std::vector<TrackedFaceEntry> faces = tracker.getFaces();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, 0);
  const std::vector<TrackedFaceEntry> fresh = tracker.getNewFaces();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].age, 0);
  // The head starts 76 % as wide and 95 % as high as the box, same centre.
  EXPECT_NEAR(faces[0].rect.size.width, 0.76f * 120, 0.01f);
  EXPECT_NEAR(faces[0].rect.size.height, 0.95f * 140, 0.01f);
  const cv::Point2f start = faces[0].rect.center;
  // 160 is the detection box's own centre x; the 3 px shift of this frame does not move the new
  // head.
  EXPECT_NEAR(start.x, 160.0f, 0.01f);

  // Frame k is shifted 3k px, so relative to the frame where the head was made the content has
  // moved 3(k - 1) px. The flow must move the centre x by that amount within 1 px and keep y in
  // place, and no face is new any more.
  for (int k = 2; k <= 5; ++k) {
    tracker.update(frameShiftedBy(base, 3.0f * k));
    faces = tracker.getFaces();
    ASSERT_EQ(faces.size(), 1u) << k;
    EXPECT_TRUE(tracker.getNewFaces().empty());
    EXPECT_NEAR(faces[0].rect.center.x, start.x + 3.0f * (k - 1), 1.0f) << k;
    EXPECT_NEAR(faces[0].rect.center.y, start.y, 1.0f) << k;
  }
  // One call in six updates: after the head exists, these default parameters run no further
  // detection during frames 2 to 5.
  EXPECT_EQ(detector->callCount(), 1);
}

TEST(HeadTrackerTest, HistoryIsThinnedWhileTheDetectorRuns) {
  // step is historyFrameStep, frames counts the updates from the one that requests the run, and
  // ids are the frame ids expected in the history, counted from 0 at the request frame.
  struct Case {
    int step, frames;
    std::vector<int> ids;
  };
  // Step 3 over 8 frames keeps ids 0, 3, 6, and step 0 keeps only 0. Step 1 over 20 frames gives
  // 20 ids; it is checked only for size 12 (detectionHistoryMaxSize) with first id 0 and last id
  // 19.
  const std::vector<Case> cases = {
      {3, 8, {0, 3, 6}},
      {0, 8, {0}},
      {1, 20, {}},
  };
  const cv::Mat small = texture(48, 64);
  for (const Case& c : cases) {
    auto detector = cv::makePtr<ScriptedDetector>();
    // Blocking keeps the requested run from finishing, so every later frame stays in the history
    // of frames since the run.
    detector->block = true;
    nyx::FaceTrackerParams p = paramsWith(detector);
    p.historyFrameStep = c.step;
    // Checked at the end against the base_angle the detector actually received.
    p.lbfDetectorParams.base_angle = 2;
    HeadTracker tracker(p, -1);
    // Waiting for kWaiting makes sure the request on the next update finds the detection thread
    // idle.
    waitForState(tracker, HeadTracker::kWaiting);
    tracker.update(frameShiftedBy(small, 0), nullptr);
    tracker.update(frameShiftedBy(small, 0), nullptr);  // requests the run
    // A later change of the owner's parameters does not reach the run.
    tracker.setDetectorOption(3);
    // c.frames - 1 further updates follow the request frame; for step 3 this gives ids 0 to 7,
    // thinned to 0, 3, 6.
    for (int f = 1; f < c.frames; ++f) tracker.update(frameShiftedBy(small, 0), nullptr);
    const std::vector<int>& ids = tracker.framesSinceLastDetectionRunIds;
    if (!c.ids.empty()) {
      EXPECT_EQ(ids, c.ids) << c.step;
    } else {
      ASSERT_EQ(ids.size(), 12u);
      EXPECT_EQ(ids.front(), 0);
      EXPECT_EQ(ids.back(), 19);
    }
    // The stored frames and their ids are kept in step, entry for entry.
    EXPECT_EQ(tracker.framesSinceLastDetectionRun.size(), ids.size());
    // The run may not have reached detect yet, so this polls for up to about five seconds before
    // requiring exactly one call.
    for (int i = 0; i < 5000 && detector->callCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(detector->callCount(), 1);
    EXPECT_EQ(detector->lastBaseAngle, 2);
    // Lets the held run return before the tracker is destroyed at the end of the iteration.
    detector->release();
  }
}

TEST(HeadTrackerTest, OverlappingHeadsMergeAndInnerHeadsGo) {
  nyx::FaceTrackerParams p = paramsWith(cv::makePtr<ScriptedDetector>());
  p.syncDetection = true;
  HeadTracker tracker(p, 10);
  // Heads 3 and 1 overlap (offset 10, 5 on 100 by 100). Head 5, 30 by 30 at (320, 120), lies
  // inside head 6.
  tracker.heads = {headAt(3, {100, 100, 100, 100}), headAt(1, {110, 105, 100, 100}), headAt(6, {300, 100, 100, 100}),
                   headAt(5, {320, 120, 30, 30})};
  // Only the overlap yields a pair, (3, 1); the inner head 5 is dropped without one. The survivor
  // carries id 1 and x translation 105, the midpoint of 100 and 110.
  const std::vector<std::pair<int, int>> pairs = tracker.checkAllHeads();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(3, 1));
  ASSERT_EQ(tracker.heads.size(), 2u);
  EXPECT_EQ(tracker.heads[0].getId(), 1);
  EXPECT_NEAR(tracker.heads[0].transform.at<float>(0, 2), 105.0f, 1e-4);
  EXPECT_EQ(tracker.heads[1].getId(), 6);

  // Locked on a face: detections are ignored.
  nyx::FaceTrackerParams locked = p;
  locked.lockOnFaces = true;
  HeadTracker lockedTracker(locked, -1);
  lockedTracker.heads = {headAt(0, {10, 10, 50, 50})};
  // With lockOnFaces set, a detection far from the existing head is added neither to heads nor to
  // newHeads.
  lockedTracker.applyDetectionFaces({facetrackerscommon::transformFromRect({200, 200, 60, 60})},
                                    {nyx::detector::DetectedFace(cv::Rect(200, 200, 60, 60))});
  EXPECT_EQ(lockedTracker.heads.size(), 1u);
  EXPECT_TRUE(lockedTracker.newHeads.empty());
}

TEST(HeadTrackerTest, LostCheckBySizeAndSaturationHistogram) {
  nyx::FaceTrackerParams p = paramsWith(cv::makePtr<ScriptedDetector>());
  p.syncDetection = true;
  p.lostCheckMethod = 2;
  HeadTracker tracker(p, -1);
  // The two heads differ only in width, 24 against the default minFaceSize 25. Only id 1 survives
  // the check, so a width below minFaceSize loses the head and 25 itself is kept.
  tracker.addFace({10, 10, 24, 40});
  tracker.addFace({10, 10, 25, 40});
  tracker.checkLostFaces(imaget::makeImageFromMat(texture(100, 100), false, false));
  ASSERT_EQ(tracker.heads.size(), 1u);
  EXPECT_EQ(tracker.heads[0].getId(), 1);

  // Levels run at least from 0 to 5, which matches the six bins filled below with k % 6.
  EXPECT_EQ(facetrackerscommon::saturationLevel(0, 0, 0), 0);
  EXPECT_EQ(facetrackerscommon::saturationLevel(255, 0, 0), 5);
  EXPECT_EQ(facetrackerscommon::saturationLevel(200, 100, 100), 2);
  HistogramComparator a, b;
  // Each of the 9 cells holds its whole count in one bin, and a and b differ only in totals (4
  // against 2). Equal shapes give distance 0, so the comparison is independent of count.
  for (std::size_t k = 0; k < 9; ++k) {
    a.cells[k].bins[k % 6] = 4;
    a.cells[k].count = 4;
    b.cells[k].bins[k % 6] = 2;
    b.cells[k].count = 2;
  }
  EXPECT_EQ(HistogramComparator::distance(a, b), 0.0f);
  // Clearing cells 0 to 4 of b turns the result into 1e9 instead of a finite distance.
  for (std::size_t k = 0; k < 5; ++k) b.cells[k] = HistogramComparator::Cell();
  EXPECT_EQ(HistogramComparator::distance(a, b), 1e9f);
}

TEST(HeadTrackerTest, BadLostCheckMethodFailsTheUpdate) {
  auto detector = cv::makePtr<ScriptedDetector>();
  detector->faces = {nyx::detector::DetectedFace(cv::Rect(20, 20, 80, 80))};
  nyx::FaceTrackerParams p = paramsWith(detector);
  p.syncDetection = true;
  // 5 is not an accepted lostCheckMethod. The first update succeeds; the error comes from
  // checkLostFaces on the next update, once a head exists.
  p.lostCheckMethod = 5;
  HeadTracker tracker(p, -1);
  const imaget::ImagePtr frame = imaget::makeImageFromMat(texture(120, 120), false, false);
  tracker.update(frame, nullptr);
  EXPECT_EQ(messageOf([&] { tracker.update(frame, nullptr); }),
            "Error 'bjHeadTracker::checkLostFaces error: bad lostCheckMethod id', error code: 0x00000000.");
  // A further update fails the same way with code 0, so the error repeats on every update.
  EXPECT_EQ(codeOf([&] { tracker.update(frame, nullptr); }), 0u);
}

TEST(HeadTrackerTest, FlowPointOrderAndFlaggedHeadRemoval) {
  // y 20 and 23 fall in one band where x decides, so (5, 23) comes first. The other two cases hold
  // whether y or x decides.
  EXPECT_TRUE(bandedPointLess({5, 23}, {10, 20}));
  EXPECT_FALSE(bandedPointLess({10, 20}, {5, 23}));
  EXPECT_TRUE(bandedPointLess({10, 20}, {10, 24}));
  EXPECT_TRUE(bandedPointLess({5, 23}, {10, 24}));

  std::vector<FaceHead> heads = {headAt(0, {0, 0, 10, 10}), headAt(1, {0, 0, 10, 10}), headAt(2, {0, 0, 10, 10}),
                                 headAt(3, {0, 0, 10, 10})};
  // Only the flagged head at index 1 goes; the rest keep their order.
  eraseFlaggedHeads(heads, {false, true, false, false}, false);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].getId(), 0);
  EXPECT_EQ(heads[1].getId(), 2);
  EXPECT_EQ(heads[2].getId(), 3);

  // Every head with too few features: no flow, all heads gone.
  nyx::FaceTrackerParams p = paramsWith(cv::makePtr<ScriptedDetector>());
  p.syncDetection = true;
  HeadTracker tracker(p, -1);
  // A flat grey image has no gradients, so no head finds enough features and the routine removes
  // them all.
  const cv::Mat flat(100, 100, CV_8UC3, cv::Scalar(90, 90, 90));
  tracker.heads = {headAt(0, {10, 10, 60, 60})};
  tracker.trackHeads_LK(flat, flat, tracker.heads, nullptr);
  EXPECT_TRUE(tracker.heads.empty());
}

// A camera that changes resolution mid-stream: the tracker starts again from
// the first frame of the new size (its heads and pending detection results
// dropped) and tracks again within a few frames, with each head-tracking
// routine, with detection on the caller's thread and on the detection thread.
TEST(HeadTrackerTest, FrameOfAnotherSizeStartsTheTrackingAgain) {
  const cv::Mat large = texture(300, 400);
  const cv::Mat small = texture(120, 160);
  // Tracking methods 0, 2 and 3, each with detection on the caller's thread and on the detection
  // thread: six runs.
  for (const int method : {0, 2, 3})
    for (const bool sync : {true, false}) {
      SCOPED_TRACE(testing::Message() << "method " << method << (sync ? ", caller's thread" : ", detection thread"));
      auto detector = cv::makePtr<ScriptedDetector>();
      // The box (40, 20, 60, 70) fits inside both the 400 by 300 and the 160 by 120 frames.
      detector->faces = {nyx::detector::DetectedFace(cv::Rect(40, 20, 60, 70))};
      nyx::FaceTrackerParams p = paramsWith(detector);
      p.trackingMethod = method;
      p.syncDetection = sync;
      // With the detection thread: an update waits for a run requested two
      // frames before, so the frame on which results arrive is fixed.
      p.maxDetectionPeriod = sync ? 0 : 2;
      FaceTracker tracker(p, -1);
      // Four large frames. With sync a head must exist by then; with the thread, nothing is
      // required yet.
      for (int k = 0; k < 4; ++k) tracker.update(frameShiftedBy(large, static_cast<float>(k)));
      if (sync) {
        EXPECT_FALSE(tracker.getFaces().empty());
      }
      int tracked_from = -1;
      for (int k = 0; k < 10; ++k) {
        ASSERT_NO_THROW(tracker.update(frameShiftedBy(small, static_cast<float>(k)))) << "frame " << k;
        const std::vector<TrackedFaceEntry> faces = tracker.getFaces();
        for (const TrackedFaceEntry& f : faces) {
          // Every centre must lie within the small frame's width of 160.
          EXPECT_GE(f.rect.center.x, 0.0f);
          EXPECT_LE(f.rect.center.x, 160.0f);
        }
        if (tracked_from < 0 && !faces.empty()) tracked_from = k;
      }
      // tracked_from is the first small frame (counted from 0) with a face. The bounds 1 to 4 mean
      // the first small frame never has one and tracking returns within four frames.
      EXPECT_GE(tracked_from, 1);
      EXPECT_LE(tracked_from, 4);
      EXPECT_FALSE(tracker.getFaces().empty());
    }
}
