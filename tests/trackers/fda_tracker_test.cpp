/*
 * Exercises the FDA tracking code from its numeric helpers up to FDATrackerWithState with its
 * detector worker thread. PlacingFitter puts the fitter's mean shape exactly on whatever rectangle
 * it is asked to fit, so every detection yields a face at a known place and visibility, and
 * results can be checked in pixels. ScriptedDetector returns preset faces, can block inside detect
 * until release is called, or throws, which lets the last test decide when a background detection
 * finishes. stateAt and colourFrame build reproducible track states and frames, and waitUntil
 * polls conditions that other threads make true.
 */
#include "trackers/fda_tracker_with_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "fitters/cnn_fitter_base.hpp"
#include "support/error_capture.hpp"

using namespace nyx::fdatracker;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::fitter::CNNFitterBase;

namespace {

// Places mean shape 0 of the fitter's table at the rectangle it is given
// (centre, larger side, angle): the face is always where it is looked for.
class PlacingFitter : public CNNFitterBase {
 public:
  // fitterParams() of this base is what shapeAt reads for the mean points, the input sizes and the
  // point count.
  PlacingFitter() : CNNFitterBase(nyx::fitter::FDA_FITTER_ID, false) {}

  // Maps each landmark's mean point 0 from CNN input space into the image: centre it on the input,
  // scale by the rectangle's larger side over input_rr_size, rotate by the rectangle's angle and
  // add the rectangle's centre. At angle 0 with k = 2, a mean point 10 px right of the input
  // centre lands 20 px right of rect.center. Every point visibility is 1; the visibility argument
  // goes to the shape as a whole and yaw into pose slot 4.
  cv::Ptr<nyx::fitter::IShape> shapeAt(const cv::RotatedRect& rect, float visibility, float yaw) const {
    const nyx::fitter::CNNFitterParams p = fitterParams();
    const Context& means = p.params.at("mean_points");
    // (size − 1) / 2 is the centre of a size-pixel input, e.g. 63.5 for 128.
    const float c = (static_cast<float>(p.cnn_input_size) - 1.f) / 2.f;
    const float k = std::max(rect.size.width, rect.size.height) / p.input_rr_size;
    // RotatedRect angles are in degrees; the rotation below needs radians.
    const float a = static_cast<float>(rect.angle * CV_PI / 180.0);
    std::vector<cv::Point2f> points;
    for (int j = 0; j < p.points_count; ++j) {
      const cv::Point2f m = means[j][0].get<cv::Point2f>() - cv::Point2f(c, c);
      points.emplace_back(rect.center.x + k * (std::cos(a) * m.x - std::sin(a) * m.y),
                          rect.center.y + k * (std::sin(a) * m.x + std::cos(a) * m.y));
    }
    nyx::fitter::Pose pose{};
    pose[4] = yaw;
    return cv::makePtr<Shape>(rect, points, pose, std::vector<float>(points.size(), 1.f), cv::Vec3f(0, -1, 0),
                              cv::Vec3f(0, 0, -1), nyx::fitter::FDA_FITTER_ID, visibility);
  }

  // Ignores the key points and the pose prior and counts each call; the result's visibility
  // depends only on which half of the image holds the rectangle's centre, which lets tests make
  // the faces on one side less visible.
  cv::Ptr<nyx::fitter::IShape> fitWithPrior(imaget::ImagePtr image, cv::RotatedRect rect, nyx::fitter::NyxKeyPoints,
                                            const nyx::fitter::Pose&) override {
    ++fits;
    // On a 320-wide frame a centre at x 80 takes leftVisibility and one at 240 rightVisibility; a
    // centre exactly at 160 counts as right.
    const float visibility = rect.center.x < image->cols / 2 ? leftVisibility : rightVisibility;
    return shapeAt(rect, visibility, 0.f);
  }

  // Number of fitWithPrior calls; tests check it to see whether a detection ever reached the
  // fitter.
  std::atomic<int> fits{0};
  float leftVisibility = 0.99f;
  float rightVisibility = 0.99f;
};

// Reports the id given to it and returns empty shapes from every fit; the tests pass it to
// setFitter with id 0.
class IrisStandIn : public nyx::fitter::IFitter {
 public:
  explicit IrisStandIn(int id) : id(id) {}
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return id; }
  int id;
};

// Returns its faces; can hold a run until released, or fail.
class ScriptedDetector : public nyx::detector::FaceDetector {
 public:
  // The call is counted before waiting, so a test can see that a held detection has started. The
  // predicate wait returns at once if hold is already false and rechecks after spurious wake-ups;
  // fail is read only after the release, so a held failing call throws late.
  std::vector<nyx::detector::DetectedFace> detect(const imaget::ImagePtr&, const nyx::LbfDetectorParams&,
                                                  const cv::Mat&) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++calls;
    released.wait(lock, [this] { return !hold; });
    if (fail) throw nyx::utils::rassert::Error(0x1234abcd, "scripted failure");
    return faces;
  }
  // Changing hold under the mutex keeps a waiter from missing it between checking the predicate
  // and sleeping; notify_all wakes every blocked detect.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    released.notify_all();
  }
  // Locked because calls is written by the thread that runs detect.
  int callCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;
  bool fail = false;
  int calls = 0;
  // Returned by value on every successful call; empty by default, so a detector with no faces set
  // finds nothing.
  std::vector<nyx::detector::DetectedFace> faces;
};

// Seed 3 makes every call return the same pixels, and the blur gives the image texture coarser
// than single pixels. With the default 320 × 240 size, a fake detection centred at x 0.25 ends up
// at x 80.
imaget::ImagePtr colourFrame(int width = 320, int height = 240) {
  cv::Mat noise(height, width, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  return imaget::makeImageFromMat(noise, false, false);
}

// Width is fixed at 0.8 of height, e.g. 60 → 48, the same ratio as the 96 for 120 that fitFdaBox
// returns below; the shape is placed on a square of side height, so its scale follows height.
TrackState stateAt(int id, float x, float y, float height, float angle, bool confirmed, float visibility,
                   const PlacingFitter& fitter) {
  TrackState s;
  s.id = id;
  s.box_x = x;
  s.box_y = y;
  s.box_height = height;
  s.box_width = 0.8f * height;
  s.box_angle = angle;
  s.confirmed = confirmed;
  s.shape = fitter.shapeAt(cv::RotatedRect({x, y}, {height, height}, angle), visibility, 0.f);
  return s;
}

// At most 5000 polls 1 ms apart, then the condition is asserted once more, so a timeout fails the
// test.
void waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(condition());
}

}  // namespace

TEST(FdaDualTest, ProductAndSimilarityDerivatives) {
  Dual4 a, b;
  a.v = 2;
  a.d[0] = 1;
  b.v = 3;
  b.d[1] = 1;
  // Product rule slot by slot: value 2 · 3 = 6, slot 0 = 1 · 3 = 3, slot 1 = 2 · 1 = 2, and slots
  // 2 and 3 stay 0.
  const Dual4 p = multiplyDual4(a, b);
  EXPECT_EQ(p.v, 6.f);
  EXPECT_EQ(p.d[0], 3.f);
  EXPECT_EQ(p.d[1], 2.f);
  EXPECT_EQ(p.d[2], 0.f);
  // One float value plus four float derivatives: 5 × 4 bytes.
  static_assert(sizeof(Dual4) == 20, "value and four derivatives");

  // Angle 0 (cos 1, sin 0) with the angle's derivative in slot 0, size 50 in slot 1, and the
  // centre (30, 40) in slots 2 and 3.
  Dual4 cosA, sinA, size, cx, cy, T[6];
  cosA.v = 1;
  sinA.d[0] = 1;
  size.v = 50;
  size.d[1] = 1;
  cx.v = 30;
  cx.d[2] = 1;
  cy.v = 40;
  cy.d[3] = 1;
  const float divisor = 50, origin = 0;
  // size / divisor = 1, so T is [cos, −sin, cx; sin, cos, cy] = [1, 0, 30; 0, 1, 40]; T[3] is not
  // checked.
  similarityTransformDual(cosA, sinA, size, cx, cy, divisor, origin, origin, 1.f, T);
  EXPECT_EQ(T[0].v, 1.f);
  EXPECT_EQ(T[1].v, 0.f);
  EXPECT_EQ(T[2].v, 30.f);
  EXPECT_EQ(T[4].v, 1.f);
  EXPECT_EQ(T[5].v, 40.f);
  // The derivative of −sin · size / divisor with respect to the angle, at angle 0, is −cos = −1.
  EXPECT_EQ(T[1].d[0], -1.f);
  // xScale touches the first column only.
  similarityTransformDual(cosA, sinA, size, cx, cy, divisor, origin, origin, 2.f, T);
  EXPECT_EQ(T[0].v, 2.f);
  EXPECT_EQ(T[4].v, 1.f);
}

TEST(FdaTrackStateTest, FilterTracksRules) {
  PlacingFitter fitter;
  std::int32_t next_id = 50;
  const FdaTrackerParams params;
  // An empty input gives an empty result and consumes no id.
  EXPECT_TRUE(filterTracks(next_id, params, {}).empty());
  EXPECT_EQ(next_id, 50);

  // Two confirmed duplicates: the weaker goes, the other gets a fresh id.
  std::vector<TrackState> kept = filterTracks(
      next_id, params, {stateAt(1, 100, 100, 60, 0, true, 0.9f, fitter), stateAt(2, 104, 100, 62, 3, true, 0.95f, fitter)});
  ASSERT_EQ(kept.size(), 1u);
  // The survivor is renumbered from next_id (50) and loses its confirmed flag, which advances
  // next_id to 51.
  EXPECT_EQ(kept[0].id, 50);
  EXPECT_FALSE(kept[0].confirmed);
  EXPECT_EQ(next_id, 51);
  // Confirmed against unconfirmed: the unconfirmed goes whatever the scores.
  kept = filterTracks(next_id, params,
                      {stateAt(3, 100, 100, 60, 0, false, 0.99f, fitter), stateAt(4, 100, 100, 60, 0, true, 0.5f, fitter)});
  ASSERT_EQ(kept.size(), 1u);
  // Track 4, with visibility 0.5, survives over track 3 with 0.99.
  EXPECT_EQ(kept[0].id, 4);
  // Failed, too small, lost: removed; far apart: both kept.
  TrackState failed = stateAt(5, 10, 10, 60, 0, true, 0.99f, fitter);
  failed.tracker_fail = true;
  TrackState lost = stateAt(6, 300, 10, 60, 0, true, 0.99f, fitter);
  lost.bad_count = 6;
  // With default parameters, bad_count 6 counts as lost and track 7's height of 9 as too small.
  kept = filterTracks(next_id, params,
                      {failed, lost, stateAt(7, 100, 200, 9, 0, false, 0.99f, fitter),
                       stateAt(8, 100, 100, 60, 0, false, 0.99f, fitter), stateAt(9, 200, 100, 60, 0, false, 0.99f, fitter)});
  ASSERT_EQ(kept.size(), 2u);
  // Survivors keep their ids and their input order, 8 before 9, with their centres 100 px apart.
  EXPECT_EQ(kept[0].id, 8);
  EXPECT_EQ(kept[1].id, 9);

  // Every state passed in must share one frame_id: the first has the default and this one has 1,
  // so the call asserts.
  TrackState other = stateAt(10, 0, 0, 60, 0, false, 1, fitter);
  other.frame_id = 1;
  EXPECT_EQ(messageOf([&] { filterTracks(next_id, params, {stateAt(11, 0, 0, 60, 0, false, 1, fitter), other}); }),
            "Assertion 'faces[i].frame_id == frame_id' failed, error code: 0xe078ff45.");
}

TEST(FdaBoxFitTest, RecoversTheSimilarityOfTheMeanShape) {
  PlacingFitter fitter;
  // Reference shape: the mean shape placed at (300, 200), side 120, angle 10.
  const cv::Ptr<nyx::fitter::IShape> exact = fitter.shapeAt(cv::RotatedRect({300, 200}, {120, 120}, 10), 1.f, 0.f);
  // The same points under a rectangle 5 px and 5 degrees off.
  const auto* placed = dynamic_cast<const CNNFitterBase::Shape*>(exact.get());
  const cv::Ptr<nyx::fitter::IShape> start = cv::makePtr<CNNFitterBase::Shape>(
      cv::RotatedRect({305, 195}, {120, 120}, 15), placed->getPoints(), nyx::fitter::Pose{},
      placed->pointsVisibility(), cv::Vec3f(0, -1, 0), cv::Vec3f(0, 0, -1), 0, 1.f);
  // fitFdaBox works from the points rather than from the start rectangle, so it recovers the
  // reference placement; width is 0.8 × 120 = 96.
  const FdaBox box = fitFdaBox(start, fitter.fitterParams());
  EXPECT_NEAR(box.x, 300.f, 1.5f);
  EXPECT_NEAR(box.y, 200.f, 1.0f);
  EXPECT_NEAR(box.height, 120.f, 0.6f);
  EXPECT_NEAR(box.width, 96.f, 0.5f);
  EXPECT_NEAR(box.angle, 10.f, 0.05f);

  // Means 1 and 2 are not read at yaw 0.
  nyx::fitter::CNNFitterParams params = fitter.fitterParams();
  // Only slots 1 and 2 of each landmark get far-off values; slot 0 keeps the placed mean.
  Context& means = params.params["mean_points"];
  for (int j = 0; j < params.points_count; ++j) {
    means[j][1] = cv::Point2f(-500.f, 900.f);
    means[j][2] = cv::Point2f(700.f, -300.f);
  }
  // The result is unchanged within 1e-3 px and 1e-4 degrees, so those slots played no part.
  const FdaBox same = fitFdaBox(start, params);
  EXPECT_NEAR(same.x, box.x, 1e-3f);
  EXPECT_NEAR(same.angle, box.angle, 1e-4f);

  params.params["means_count"] = 2;
  // With means_count 2 the call fails with an error code instead of returning a box.
  EXPECT_EQ(codeOf([&] { fitFdaBox(start, params); }), 0x5202f62fu);
}

TEST(FdaEngineTest, DetectionOnTheBorderFailsAndUsesItsId) {
  auto fitter = cv::makePtr<PlacingFitter>();
  FDATracker engine(fitter, true);
  Frame frame{colourFrame(), 0, 7};
  std::int32_t next_id = 3;
  nyx::detector::DetectedFace face(cv::Rect(300, 100, 40, 40));  // centre x = 320 = width
  // The rejected detection still takes id 3, which leaves next_id at 4, and it fails before the
  // fitter is called, so fits stays 0.
  const TrackState failed = engine.newTrack(next_id, FdaTrackerParams(), face, frame);
  EXPECT_TRUE(failed.tracker_fail);
  EXPECT_EQ(failed.id, 3);
  EXPECT_EQ(next_id, 4);
  EXPECT_EQ(fitter->fits.load(), 0);
  const TrackState fine =
      engine.newTrack(next_id, FdaTrackerParams(), nyx::detector::DetectedFace(cv::Rect(100, 80, 60, 60)), frame);
  EXPECT_FALSE(fine.tracker_fail);
  EXPECT_EQ(fine.frame_id, 7);
  EXPECT_TRUE(fine.good);
  EXPECT_EQ(fine.weak_count, 0);
  EXPECT_NEAR(fine.box_x, 130.f, 0.5f);
}

TEST(FdaEngineTest, TemplateSearchFindsTheShiftUnlessTheWindowIsTooNarrow) {
  auto fitter = cv::makePtr<PlacingFitter>();
  FDATracker engine(fitter, true);
  // A flat grey frame with one textured 52 × 52 patch centred at (200, 200), covering 174..225.
  cv::Mat first(400, 400, CV_8UC3, cv::Scalar(40, 40, 40));
  cv::Mat patch(52, 52, CV_8UC3);
  cv::RNG rng(4);
  rng.fill(patch, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(patch, patch, cv::Size(0, 0), 1.5);
  patch.copyTo(first(cv::Rect(174, 174, 52, 52)));
  TrackState state;
  state.frame_id = 0;
  state.rect_x = 200;
  state.rect_y = 200;
  state.rect_width = 52;
  state.rect_height = 52;  // two pixels per cell
  // The track's rectangle and shape sit exactly on the patch.
  state.shape = fitter->shapeAt(cv::RotatedRect({200, 200}, {52, 52}, 0), 1.f, 0.f);
  // Second frames 130 and 128 wide with the face 100 px to the left: the
  // search window keeps 29 or 28 cells.
  for (const int width : {130, 128}) {
    cv::Mat second(400, width, CV_8UC3, cv::Scalar(40, 40, 40));
    // The same patch, now centred at x 100, so the true shift is (−100, 0).
    patch.copyTo(second(cv::Rect(74, 174, 52, 52)));
    const Frame a{imaget::makeImageFromMat(first, false, false), 0, 0};
    const Frame b{imaget::makeImageFromMat(second, false, false), 0, 1};
    const cv::Point2f shift = engine.estimateShift(a, b, state);
    if (width == 130) {
      EXPECT_NEAR(shift.x, -100.f, 3.f);
      EXPECT_NEAR(shift.y, 0.f, 3.f);
    } else {
      // At width 128 an exact zero shift comes back, not a partial match.
      EXPECT_EQ(shift, cv::Point2f(0, 0));
    }
  }
}

TEST(FdaWorkerTest, HistoryThinningAndDetectionFilters) {
  std::vector<FrameWithTracks> history;
  // Six entries with frame ids 0..5; entry 2's second field is 23 instead of 20.
  for (int i = 0; i < 6; ++i) history.push_back({Frame{nullptr, i * 10 + (i == 2 ? 3 : 0), i}, {}});
  std::vector<FrameWithTracks> copy = history;
  thinHistory(4, copy);  // limit + 2 entries: untouched
  EXPECT_EQ(copy.size(), 6u);
  // A limit of 0 keeps only the oldest and the newest entries.
  thinHistory(0, history);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.front().frame.frame_id, 0);
  EXPECT_EQ(history.back().frame.frame_id, 5);

  PlacingFitter fitter;
  const FdaTrackerParams params;
  std::vector<nyx::detector::DetectedFace> detections = {nyx::detector::DetectedFace(cv::Rect(70, 70, 60, 60)),
                                                         nyx::detector::DetectedFace(cv::Rect(200, 70, 60, 60))};
  // The first detection, centred at (100, 100), lies on the confirmed track of height 62 there and
  // is dropped; the second, centred at (230, 100), is clear of it.
  const std::vector<nyx::detector::DetectedFace> kept =
      removeCoveredDetections(params, detections, {stateAt(1, 100, 100, 62, 0, true, 1, fitter)});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rect.x, 200);
}

TEST(FdaTrackerWithStateTest, FakeDetectionsFollowTheirPeriod) {
  struct Case {
    int period;
    std::vector<int> ids_after_step;
  };
  // Expected next_track_id after each of six calls. With period 3, ids are taken only in steps 2,
  // 3, 5 and 6; with period 0 both fakes start a track on every call, two ids per call.
  for (const Case& c : {Case{3, {0, 1, 2, 2, 3, 4}}, Case{0, {2, 4, 6, 8, 10, 12}}}) {
    auto fitter = cv::makePtr<PlacingFitter>();
    FDATrackerWithState tracker(fitter, true);
    tracker.params.disable_tracking_phase1 = true;
    tracker.fake_detections_period = c.period;
    for (const float x : {0.25f, 0.75f}) {
      nyx::detector::DetectedFace fake;
      fake.rotated_rect = cv::RotatedRect({x, 0.5f}, {0.2f, 0.2f}, 0);
      tracker.fake_detections.push_back(fake);
    }
    const imaget::ImagePtr image = colourFrame();
    for (std::size_t step = 0; step < c.ids_after_step.size(); ++step) {
      const std::vector<TrackState> result = tracker.track(image);
      EXPECT_EQ(tracker.next_track_id, c.ids_after_step[step]) << c.period << " step " << step + 1;
      // Only two fake detections exist, and no call may return more than two tracks.
      EXPECT_LE(result.size(), 2u);
    }
  }
}

TEST(FdaTrackerWithStateTest, SingleFaceModeIrisFitterAndRemoval) {
  auto fitter = cv::makePtr<PlacingFitter>();
  fitter->rightVisibility = 0.7f;
  FDATrackerWithState tracker(fitter, true);
  // setFitter asserts on an IrisStandIn with id 0, and iris support stays off.
  EXPECT_EQ(messageOf([&] { tracker.setFitter(cv::makePtr<IrisStandIn>(0)); }),
            "Assertion 'false' failed, error code: 0x514e8637.");
  EXPECT_FALSE(tracker.iris_enabled);
  tracker.single_face_mode = true;
  tracker.rerun_count = 1;
  tracker.fake_detections_period = 1;
  // With no fake detections set, the first call finds no face.
  EXPECT_TRUE(tracker.track(colourFrame()).empty());
  // The right face (x 240) gets visibility 0.7 from PlacingFitter and the left face (x 80) gets
  // 0.99.
  for (const float x : {0.75f, 0.25f}) {
    nyx::detector::DetectedFace fake;
    fake.rotated_rect = cv::RotatedRect({x, 0.5f}, {0.2f, 0.2f}, 0);
    tracker.fake_detections.push_back(fake);
  }
  const std::vector<TrackState> best = tracker.track(colourFrame());
  ASSERT_EQ(best.size(), 1u);
  EXPECT_NEAR(best[0].box_x, 80.f, 1.f);  // the more visible, left face
  // A single-face call keeps neither tracks nor a last frame.
  EXPECT_TRUE(tracker.tracks.empty());
  EXPECT_EQ(tracker.last_frame.image, nullptr);

  FDATrackerWithState plain(fitter, true);
  plain.params.disable_tracking_phase1 = true;
  nyx::detector::DetectedFace fake;
  fake.rotated_rect = cv::RotatedRect({0.25f, 0.5f}, {0.2f, 0.2f}, 0);
  plain.fake_detections = {fake};
  plain.fake_detections_period = 100;
  plain.track(colourFrame());  // step 1: (1 + 0) % 100 != 0, no track yet
  EXPECT_TRUE(plain.tracks.empty());
  plain.fake_detections_period = 0;
  // With period 0 the next call detects and starts one track.
  plain.track(colourFrame());
  ASSERT_EQ(plain.tracks.size(), 1u);
  // An id that is not in tracks leaves them untouched.
  plain.removeTrack(plain.tracks[0].id + 100);
  EXPECT_EQ(plain.tracks.size(), 1u);
  plain.removeTrack(plain.tracks[0].id);
  EXPECT_TRUE(plain.tracks.empty());
  // A null image is rejected with an error code.
  EXPECT_EQ(codeOf([&] { plain.track(nullptr); }), 0xa8dad041u);
}

TEST(FdaTrackerWithStateTest, DetectorWorkerHandsOverAndRethrowsItsErrors) {
  auto fitter = cv::makePtr<PlacingFitter>();
  auto detector = cv::makePtr<ScriptedDetector>();
  // Every detection run throws the scripted error on the worker thread.
  detector->fail = true;
  FDATrackerWithState tracker(fitter, true);
  tracker.detector = detector;
  const imaget::ImagePtr image = colourFrame();
  // A hand-over needs the worker idle and its lock free: call until one
  // happened.
  auto handOver = [&image](FDATrackerWithState& t) {
    for (int i = 0; i < 1000; ++i) {
      t.track(image);
      // A count of 0 right after track means this call handed the frame to the worker.
      if (t.worker->frames_since_hand_over == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no hand-over";
  };
  // errors is filled by the worker thread, so it is read under the worker's own lock.
  auto errorQueued = [&tracker] {
    std::lock_guard<std::mutex> lock(tracker.worker->lock);
    return !tracker.worker->errors.empty();
  };
  handOver(tracker);
  waitUntil(errorQueued);
  // The next track call rethrows the queued error with the detector's own code.
  EXPECT_EQ(codeOf([&] { tracker.track(image); }), 0x1234abcdu);
  handOver(tracker);
  waitUntil(errorQueued);
  const std::string message = messageOf([&] { tracker.track(image); });
  // On the second round the message must start with that prefix; rfind at position 0 tests for a
  // prefix.
  EXPECT_EQ(message.rfind("0xdcb966c6: ", 0), 0u) << message;

  // Max detection period 5: the fifth call after a hand-over waits for the
  // running detection and hands over again.
  auto held = cv::makePtr<ScriptedDetector>();
  // hold keeps the first detection running until release is called.
  held->hold = true;
  FDATrackerWithState waiting(fitter, true);
  waiting.detector = held;
  waiting.max_detection_period = 5;
  handOver(waiting);
  // Waits until the worker is inside detect, so the following calls find it busy.
  waitUntil([&] { return held->callCount() == 1; });
  for (int i = 0; i < 4; ++i) waiting.track(image);
  // Four calls do not hand over while the detection runs: the counter reaches 4 and detect has
  // still been called once.
  EXPECT_EQ(waiting.worker->frames_since_hand_over, 4);
  EXPECT_EQ(held->callCount(), 1);
  // Releases the detector 30 ms later from another thread, because the fifth track call blocks
  // until then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held->release();
  });
  // The fifth call since the hand-over waits for the held detection and then hands over again,
  // which resets the counter and starts a second detect call.
  waiting.track(image);
  releaser.join();
  EXPECT_EQ(waiting.worker->frames_since_hand_over, 0);
  waitUntil([&] { return held->callCount() == 2; });
}
