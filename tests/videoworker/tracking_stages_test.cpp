// The conveyor's stage functions on hand-made tracking states: kind and pack
// checks, required flags, sample making, the per-result checks and the FDA
// tracker's reporting rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "capturers/capturer.hpp"
#include "engine_fixture.hpp"
#include "fitters/cnn_fitter_base.hpp"
#include "support/error_capture.hpp"
#include "videoworker/light_and_blur.hpp"
#include "videoworker/tracking_state_reader_from_frames_queue.hpp"

namespace lumivex_test {
namespace {

using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::DepthFrame;
using zorb::lumivex::DepthLivenessEstimator;
using zorb::lumivex::IRLivenessEstimator;
using zorb::lumivex::RawSample;
namespace kvw = zorb::lumivex::korrinvideoworker;
using kvw::FrameRecord;
using kvw::TrackerPackFDATracker;
using kvw::TrackerPackKorrintracker;
using kvw::TrackingState;
using kvw::TrackingStateFDATracker;
using kvw::TrackingStateKorrintracker;
using Stage = void (KorrinVideoWorker::*)(TrackingState&);

// Places mean shape 0 of the fitter's table at the rectangle it is given;
// the face visibility is scripted.
class PlacingFitter : public nyx::fitter::CNNFitterBase {
 public:
  PlacingFitter() : CNNFitterBase(nyx::fitter::FDA_FITTER_ID, false) {}

  cv::Ptr<nyx::fitter::IShape> fitWithPrior(imaget::ImagePtr, cv::RotatedRect rect, NyxKeyPoints,
                                            const nyx::fitter::Pose&) override {
    const nyx::fitter::CNNFitterParams p = fitterParams();
    const auto& means = p.params.at("mean_points");
    // c is the middle of the square CNN input. For an input size of 112 it is 55.5, so a mean
    // point at (55.5, 55.5) maps onto the rectangle's centre.
    const float c = (static_cast<float>(p.cnn_input_size) - 1.f) / 2.f;
    // k scales input units to frame pixels as the rectangle's longer side over input_rr_size. For
    // example, an 80 by 60 rectangle with input_rr_size 160 gives k = 0.5, so a mean point 20
    // units right of c lands 10 pixels right of the centre.
    const float k = std::max(rect.size.width, rect.size.height) / p.input_rr_size;
    std::vector<cv::Point2f> points;
    for (int j = 0; j < p.points_count; ++j) {
      // Each mean point is read from the first entry of its row and made relative to the input's
      // middle before it is scaled and moved.
      const cv::Point2f m = means[j][0].get<cv::Point2f>() - cv::Point2f(c, c);
      points.emplace_back(rect.center.x + k * m.x, rect.center.y + k * m.y);
    }
    // Every point weight is 1 and the pose is default. The visibility is loaded at the moment of
    // the fit, so a value a test stores before a frame is what that frame's shape reports.
    return cv::makePtr<Shape>(rect, points, nyx::fitter::Pose{}, std::vector<float>(points.size(), 1.f),
                              cv::Vec3f(0, -1, 0), cv::Vec3f(0, 0, -1), nyx::fitter::FDA_FITTER_ID,
                              visibility.load());
  }

  // Stored and loaded atomically. The FDA test sets 0.99 on frames where the face is expected to
  // be good, and 0.5 or 0.6 where it is not.
  std::atomic<float> visibility{0.99f};
};

// An iris fitter whose result is 40 points around the rectangle's centre.
class IrisFitter : public nyx::fitter::IFitter {
 public:
  // A fixed shape that keeps only its rectangle and derives every answer from it, so a test can
  // count the iris points on a sample.
  class Iris : public nyx::fitter::IShape {
   public:
    explicit Iris(cv::RotatedRect rect) : rect(rect) {}
    NyxKeyPoints getKeyPoints() const override {
      // Hands the 40 points of getPoints to the 40-point iris converter, with weight 1 on each
      // point.
      return nyx::fitter::keyPointsFromIris40(getPoints(), std::vector<float>(40, 1.f));
    }
    std::vector<cv::Point3f> getPoints3D() const override { return {}; }
    std::vector<cv::Point2f> getPoints() const override {
      std::vector<cv::Point2f> p;
      // The 40 points form a grid of 8 columns and 5 rows: point i sits i % 8 pixels right and i /
      // 8 pixels below the centre, so i = 19 lands at (+3, +2).
      for (int i = 0; i < 40; ++i) p.emplace_back(rect.center.x + i % 8, rect.center.y + i / 8);
      return p;
    }
    void getEyes(cv::Point2f&, cv::Point2f&) const override {}
    nyx::fitter::Pose getPose() const override { return {}; }
    cv::RotatedRect getRect() const override { return rect; }
    cv::RotatedRect rect;
  };
  // Ignores the image and the last argument and returns an iris on the given rectangle. The id
  // below marks it as an iris fitter when it is set on the FDA tracker.
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect rect, float) override {
    return cv::makePtr<Iris>(rect);
  }
  // fitByEyes and meanShape give empty pointers.
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return nyx::fitter::IRIS_FITTER_ID; }
};

// Confirms faces as scripted, one answer per call in order.
class ScriptedDetector : public nyx::detector::FaceDetector {
 public:
  // Finds no faces, so every track in these tests comes from faces added to the tracker or from
  // fake detections.
  std::vector<nyx::detector::DetectedFace> detect(const imaget::ImagePtr&, const nyx::LbfDetectorParams&,
                                                  const cv::Mat&) override {
    return {};
  }
  bool checkFace(const imaget::ImagePtr&, const cv::Point2f&, const cv::Point2f&,
                 const nyx::LbfDetectorParams&) override {
    // Takes the next scripted answer, or true once the script is used up. With answers {false,
    // true} the calls return false, then true, then true on every later call.
    const bool answer = answers.empty() ? true : answers.front();
    if (!answers.empty()) answers.pop_front();
    // Counted on every call, scripted or not, so a test can check how many results were sent to
    // the detector.
    ++calls;
    return answer;
  }
  std::deque<bool> answers;
  int calls = 0;
};

// Counts depth liveness calls and checks that each depth map arrives as 16-bit single-channel. The
// fixed result 1 is what the tests look for in track_depth_liveness_confirmed of an evaluated
// result.
class CountingDepthLiveness : public DepthLivenessEstimator {
 public:
  CountingDepthLiveness() : DepthLivenessEstimator(true) {}
  std::int32_t estimateLivenessImpl(const zorb::lumivex::apiObject*, const DepthFrame& frame) override {
    ++calls;
    EXPECT_EQ(frame.depth.type(), CV_16UC1);
    return 1;
  }
  int calls = 0;
};

// Counts IR liveness calls. Its fixed result 2 tells it apart from the depth estimator's 1 in
// track_ir_liveness_confirmed.
class CountingIRLiveness : public IRLivenessEstimator {
 public:
  CountingIRLiveness() : IRLivenessEstimator(true) {}
  std::int32_t estimateLivenessImpl(const zorb::lumivex::apiObject*, const cv::Mat&) override {
    ++calls;
    return 2;
  }
  int calls = 0;
};

// Uniform noise blurred with sigma 1.5. The seed makes each frame the same on every run, and two
// seeds give frames whose pixels differ, which the sample test uses to tell which frame a sample
// was cut from.
imaget::ImagePtr colourFrame(unsigned seed, int width = 240, int height = 200) {
  cv::Mat noise(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
  return imaget::makeImageFromMat(noise, false, false);
}

// Frame id and tick move together, so id 7 has tick 7000. The seed sets only the picture.
FrameRecord frameRecord(std::int32_t id, unsigned seed) {
  FrameRecord f;
  f.image = colourFrame(seed);
  f.frame_id = id;
  f.frame_tick = 1000 * id;
  return f;
}

// `count` points on a circle of radius r around (cx, cy): mean distance r.
std::vector<cv::Point2f> circle(int count, float cx, float cy, float r) {
  std::vector<cv::Point2f> p;
  for (int i = 0; i < count; ++i) {
    // Angles are evenly spaced from 0, so 4 points of radius 10 sit at (cx+10, cy), (cx, cy+10),
    // (cx-10, cy) and (cx, cy-10), each exactly r from the centre.
    const double a = 2 * CV_PI * i / count;
    p.emplace_back(static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a)));
  }
  return p;
}

NyxKeyPoints fda21(float cx, float cy, float r) {
  // Passes 21 circle points with unit weights through the 21-point FDA converter; this is the set
  // the quality model is trained on in the sample tests.
  return nyx::fitter::keyPointsFromFda21(circle(21, cx, cy, r), std::vector<float>(21, 1.f));
}

// A plain landmark set of the given points, eye features on the first two.
NyxKeyPoints plainSet(const std::vector<cv::Point2f>& points) {
  std::vector<NyxKeyPoints::Point> pts(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    pts[i].x = points[i].x;
    pts[i].y = points[i].y;
  }
  if (pts.size() > 1) {
    pts[0].feature = NyxKeyPoints::FF_LEFT_EYE;
    pts[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  }
  NyxKeyPoints kp;
  // The source is left undefined, so these sets carry only points and the two eye features.
  kp.points_source = NyxKeyPoints::PS_UNDEFINED;
  kp.setPoints(pts);
  return kp;
}

// A hand-made sample: only what the checks read.
RawSample handSample(const NyxKeyPoints& kp, double yaw = 0, double pitch = 0) {
  // Sets only keypoints, yaw and pitch; every other field keeps RawSample's default.
  RawSample s;
  s._keypoints = kp;
  s._yaw = yaw;
  s._pitch = pitch;
  return s;
}

// An FDA state whose samples are made: n results, none occluded.
cv::Ptr<TrackingState> madeSamples(const std::vector<RawSample>& samples) {
  // Gives the state what a sample-making stage leaves: result i gets track id i + 1 and delay 0,
  // every result is unoccluded and detector-confirmed (status 0), and the occlusion, sample and
  // detector flags that the later checks test first are all set.
  cv::Ptr<TrackingState> state(new TrackingStateFDATracker());
  state->track_res_size = samples.size();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state->track_res_track_id.push_back(static_cast<std::int32_t>(i + 1));
    state->track_res_frame_delay.push_back(0);
  }
  state->track_res_set = true;
  state->track_occluded.assign(samples.size(), false);
  state->track_sample = samples;
  state->track_detector_confirmed.assign(samples.size(), 0);
  state->track_occluded_set = state->track_sample_set = state->track_detector_confirmed_set = true;
  return state;
}

std::string assertion(const std::string& expression, const char* code) {
  // The text the engine's assertions carry. For example, assertion("tracking_pack", "0xd2b19d54")
  // gives Assertion 'tracking_pack' failed, error code: 0xd2b19d54.
  return "Assertion '" + expression + "' failed, error code: " + code + ".";
}

// One pack of each tracker kind, both built around the same PlacingFitter. The scripted detector
// is the korrin pack's detector and also the face detector in trackerParams, so one call count
// covers both.
struct Packs {
  std::shared_ptr<TrackerPackKorrintracker> korrin = std::make_shared<TrackerPackKorrintracker>();
  std::shared_ptr<TrackerPackFDATracker> fda = std::make_shared<TrackerPackFDATracker>();
  cv::Ptr<ScriptedDetector> detector = cv::makePtr<ScriptedDetector>();
  cv::Ptr<PlacingFitter> fitter = cv::makePtr<PlacingFitter>();
  Packs() {
    korrin->detector = detector;
    korrin->fitter = fitter;
    fda->tracker = std::make_shared<nyx::fdatracker::FDATrackerWithState>(fitter, true);
    // The FDA tracker runs with tracking phase 1 disabled. Its faces are scripted through fake
    // detections and the fitter's visibility.
    fda->tracker->params.disable_tracking_phase1 = true;
  }
  // The korrin tracker's parameters with the scripted detector (no faces).
  nyx::FaceTrackerParams trackerParams() const {
    nyx::FaceTrackerParams params;
    params.faceDetector = detector;
    return params;
  }
};

// Each kind-specific stage rejects a state of the other kind, and a stream whose pack is absent or
// of the other kind, each with its own code. Each case gets a state kind and a pack with one of
// them wrong at a time.
TEST(TrackingStages, StateKindAndTrackerPackAreChecked) {
  // Two streams, so the cases can use stream 1's pack slot while slot 0 is left for the last
  // check.
  auto engine = makeMembersOnlyEngine(engineTestSettings(2, "facetracker"));
  Packs packs;
  const std::string korrin_kind = assertion("state.type_uuid == TYPE_UUID", "0x132dc11d");
  const std::string fda_kind = assertion("state.type_uuid == TYPE_UUID", "0x6929434e");
  const std::string korrin_kind_pack = assertion("tracking_pack->type_uuid == TYPE_UUID", "0xb33041c5");
  const std::string fda_kind_pack = assertion("tracking_pack->type_uuid == TYPE_UUID", "0x03865930");
  struct Case {
    Stage stage;
    bool korrin_state;
    int pack;  // 0 none, 1 korrin, 2 FDA
    std::string message;
  };
  const Case cases[] = {
      {&KorrinVideoWorker::trackWithKorrinTracker, false, 1, korrin_kind},
      {&KorrinVideoWorker::fitKorrinLandmarks, false, 1, korrin_kind},
      {&KorrinVideoWorker::makeKorrinSamples, false, 1, korrin_kind},
      {&KorrinVideoWorker::trackWithFDATracker, true, 2, fda_kind},
      {&KorrinVideoWorker::makeFDASamples, true, 2, fda_kind},
      {&KorrinVideoWorker::trackWithKorrinTracker, true, 0, assertion("tracking_pack", "0xd2b19d54")},
      {&KorrinVideoWorker::fitKorrinLandmarks, true, 0, assertion("tracking_pack", "0xd2b19d54")},
      {&KorrinVideoWorker::makeKorrinSamples, true, 0, assertion("tracking_pack", "0xd2b19d54")},
      {&KorrinVideoWorker::trackWithKorrinTracker, true, 2, korrin_kind_pack},
      {&KorrinVideoWorker::makeKorrinSamples, true, 2, korrin_kind_pack},
      {&KorrinVideoWorker::trackWithFDATracker, false, 0, assertion("tracking_pack", "0x871bc3a0")},
      {&KorrinVideoWorker::trackWithFDATracker, false, 1, fda_kind_pack},
  };
  for (const Case& c : cases) {
    // Case pack 0 clears stream 1's slot, and 1 or 2 put the korrin or FDA pack there. The state's
    // stream id of 1 makes the stage read this slot.
    engine->_tracking_block.tracker_packs[1] = c.pack == 0   ? nullptr
                                               : c.pack == 1 ? std::shared_ptr<kvw::TrackerPack>(packs.korrin)
                                                             : std::shared_ptr<kvw::TrackerPack>(packs.fda);
    cv::Ptr<TrackingState> state = c.korrin_state ? cv::Ptr<TrackingState>(new TrackingStateKorrintracker())
                                                  : cv::Ptr<TrackingState>(new TrackingStateFDATracker());
    state->stream_id = 1;
    // (&c - cases) is the case's index, printed to tell failing cases apart.
    EXPECT_EQ(messageOf([&] { ((*engine).*c.stage)(*state); }), c.message)
        << (&c - cases) << ": " << c.message;
  }
  // makeFDASamples looks at the pack after its flags.
  cv::Ptr<TrackingState> fda(new TrackingStateFDATracker());
  fda->track_res_set = true;
  static_cast<TrackingStateFDATracker&>(*fda).faces_set = true;
  // The state keeps its default stream id. Stream 1 still holds the korrin pack, which would give
  // the FDA pack-kind assertion. Getting the tracking_pack assertion instead shows the stage reads
  // slot 0.
  engine->_tracking_block.tracker_packs[0] = nullptr;
  EXPECT_EQ(messageOf([&] { engine->makeFDASamples(*fda); }), assertion("tracking_pack", "0x871bc3a0"));
}

// A stage with no flags set fails on its first required flag. Setting that flag and calling again
// moves the failure to the next one, so the order of needs is the order each stage checks in. Once
// all flags are set, the stage runs through on a state with no results.
TEST(TrackingStages, RequiredFlagsAreCheckedInOrder) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(1, "fdatracker"));
  Packs packs;
  engine->_tracking_block.tracker_packs[0] = packs.fda;
  using Flag = bool TrackingState::*;
  struct Need {
    Flag flag;
    const char* name;
    const char* code;
  };
  // Member pointers to the flags, so a Need can set the flag it names on any state.
  const Flag occluded = &TrackingState::track_occluded_set, sample = &TrackingState::track_sample_set,
             detector = &TrackingState::track_detector_confirmed_set, res = &TrackingState::track_res_set,
             angles = &TrackingState::track_good_angles_set, sizes = &TrackingState::track_sizes_set;
  struct Case {
    Stage stage;
    std::vector<Need> needs;
  };
  // checkFaceSizes needs only the occlusion and sample flags. estimateQualityLightAndBlur skips
  // track_res_set, which both liveness checks require.
  const Case cases[] = {
      {&KorrinVideoWorker::checkAngles,
       {{occluded, "track_occluded_set", "0xad18445e"},
        {sample, "track_sample_set", "0xaa1b72fb"},
        {detector, "track_detector_confirmed_set", "0xd56a1ba3"}}},
      {&KorrinVideoWorker::checkFaceSizes,
       {{occluded, "track_occluded_set", "0x782c4805"}, {sample, "track_sample_set", "0x80c55214"}}},
      {&KorrinVideoWorker::checkDepthLiveness,
       {{occluded, "track_occluded_set", "0xf43e47f1"},
        {sample, "track_sample_set", "0x227e67a0"},
        {detector, "track_detector_confirmed_set", "0x9f72dd77"},
        {res, "track_res_set", "0x3731b9e7"},
        {angles, "track_good_angles_set", "0x10a90cee"},
        {sizes, "track_sizes_set", "0x71ce3580"}}},
      {&KorrinVideoWorker::checkIRLiveness,
       {{occluded, "track_occluded_set", "0x9a02e222"},
        {sample, "track_sample_set", "0xc15c0aae"},
        {detector, "track_detector_confirmed_set", "0x2c166f07"},
        {res, "track_res_set", "0x6c246e55"},
        {angles, "track_good_angles_set", "0x743bf707"},
        {sizes, "track_sizes_set", "0x5b41ab3f"}}},
      {&KorrinVideoWorker::estimateQualityLightAndBlur,
       {{occluded, "track_occluded_set", "0x9b631947"},
        {sample, "track_sample_set", "0x174e648a"},
        {detector, "track_detector_confirmed_set", "0x54f855dd"},
        {angles, "track_good_angles_set", "0xc2136e73"},
        {sizes, "track_sizes_set", "0xcde343ab"}}},
  };
  for (const Case& c : cases) {
    cv::Ptr<TrackingState> state(new TrackingStateFDATracker());
    for (const Need& need : c.needs) {
      EXPECT_EQ(messageOf([&] { ((*engine).*c.stage)(*state); }),
                assertion(std::string("state.") + need.name, need.code));
      (*state).*need.flag = true;
    }
    // messageOf gives <no throw> when the call returns. The first code names the stage in a
    // failure message.
    EXPECT_EQ(messageOf([&] { ((*engine).*c.stage)(*state); }), "<no throw>") << c.needs[0].code;
  }

  // The tracker-specific stages.
  TrackingStateFDATracker fda;
  // makeFDASamples checks faces_set before track_res_set. With both set and no results, it still
  // sets all three output flags.
  EXPECT_EQ(messageOf([&] { engine->makeFDASamples(fda); }), assertion("state.faces_set", "0xc3e20b1e"));
  fda.faces_set = true;
  EXPECT_EQ(messageOf([&] { engine->makeFDASamples(fda); }), assertion("state.track_res_set", "0x37e7c53f"));
  fda.track_res_set = true;
  engine->makeFDASamples(fda);
  EXPECT_TRUE(fda.track_occluded_set && fda.track_sample_set && fda.track_detector_confirmed_set);

  // The korrin stages are pointed at the korrin pack so that a missing flag, not a wrong pack, is
  // what fails.
  engine->_tracking_block.tracker_packs[0] = packs.korrin;
  TrackingStateKorrintracker korrin;
  EXPECT_EQ(messageOf([&] { engine->fitKorrinLandmarks(korrin); }),
            assertion("state.tracked_faces_set", "0x4e5f95f2"));
  EXPECT_EQ(messageOf([&] { engine->makeKorrinSamples(korrin); }),
            assertion("state.new_tracked_set", "0x76b4c7ef"));
}

// checkFaceSizes gives each result a size from its landmark spread and two verdicts. The first is
// track_good_face_size: 0 just above min_template_generation_face_size, 1 just below, 2 when not
// evaluated. The second is track_remove_by_face_size, set from the tracking range.
TEST(TrackingStages, FaceSizeFromTheSpreadOfTheLandmarks) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(1));
  kvw::KorrinVideoWorker::TrackingBlock& t = engine->_tracking_block;
  // A zero minimum and maximum leave these sizes inside the tracking range, so only the template
  // threshold is under test.
  t.min_tracking_face_size = 0;
  t.max_tracking_face_size = 0;
  struct Case {
    int points;
    double size;
  };
  // Circles of radius 10. The expected size is 10 times a factor set by the point count: 4.2 for
  // 21 and 470 points, 5 for 31, and 3.8 for 47.
  for (const Case& c : {Case{21, 42}, Case{470, 42}, Case{31, 50}, Case{47, 38}}) {
    const NyxKeyPoints kp = plainSet(circle(c.points, 100, 80, 10));
    // Thresholds 0.001 under and over the expected size bracket it: under gives 0 and over gives
    // 1, which pins the measured size to within 0.001.
    for (const double slack : {-1e-3, 1e-3}) {
      t.min_template_generation_face_size = static_cast<float>(c.size + slack);
      cv::Ptr<TrackingState> state = madeSamples({handSample(kp)});
      engine->checkFaceSizes(*state);
      ASSERT_TRUE(state->track_sizes_set);
      EXPECT_EQ(state->track_good_face_size, std::vector<std::int32_t>{slack < 0 ? 0 : 1}) << c.points;
      EXPECT_EQ(state->track_remove_by_face_size, std::vector<bool>{false});
    }
  }
  // Outside the tracking range: marked for removal, status not evaluated.
  t.min_template_generation_face_size = 0;
  // The 21-point circle measures 42. A minimum of 42.5, a maximum of 41.5, or the range 40 to 41
  // each puts it outside, so the result is marked for removal and its status stays at 2.
  for (const auto& range : {std::make_pair(42.5f, 0.f), std::make_pair(0.f, 41.5f), std::make_pair(40.f, 41.f)}) {
    t.min_tracking_face_size = range.first;
    t.max_tracking_face_size = range.second;
    cv::Ptr<TrackingState> state = madeSamples({handSample(plainSet(circle(21, 50, 50, 10)))});
    engine->checkFaceSizes(*state);
    EXPECT_EQ(state->track_good_face_size, std::vector<std::int32_t>{2});
    EXPECT_EQ(state->track_remove_by_face_size, std::vector<bool>{true});
  }
  t.min_tracking_face_size = 0;
  t.max_tracking_face_size = 0;
  // A 68-point set is refused with an error of its own rather than an assertion; codeOf checks
  // that the same code is carried as a number.
  cv::Ptr<TrackingState> state = madeSamples({handSample(plainSet(circle(68, 50, 50, 10)))});
  EXPECT_EQ(messageOf([&] { engine->checkFaceSizes(*state); }),
            "Error 'unknown points set in videoworker', error code: 0x5acc63b2.");
  EXPECT_EQ(codeOf([&] { engine->checkFaceSizes(*state); }), 0x5acc63b2u);
  // An empty landmark set on an unoccluded result fails the non-empty assertion.
  state = madeSamples({handSample(NyxKeyPoints())});
  EXPECT_EQ(messageOf([&] { engine->checkFaceSizes(*state); }), assertion("points.size() > 0", "0x81154e7d"));
  // An occluded result is not looked at.
  state->track_occluded[0] = true;
  engine->checkFaceSizes(*state);
  EXPECT_EQ(state->track_good_face_size, std::vector<std::int32_t>{2});
}

// checkAngles gives 0 when yaw and pitch are both within the inclusive bounds, 1 when either falls
// outside, and 2 for an occluded result. Yaw 30 and (-30, -30) pass; yaw 30.0001, pitch 30.5 and
// yaw -31 fail; result 5 is occluded.
TEST(TrackingStages, AnglesWithinTheirBoundsIncluded) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(1));  // yaw and pitch within -30 .. 30
  const NyxKeyPoints kp = plainSet(circle(21, 50, 50, 10));
  cv::Ptr<TrackingState> state =
      madeSamples({handSample(kp, 30, 0), handSample(kp, 30.0001, 0), handSample(kp, -30, -30),
                   handSample(kp, 0, 30.5), handSample(kp, -31, 0), handSample(kp, 0, 0)});
  state->track_occluded[5] = true;
  engine->checkAngles(*state);
  EXPECT_TRUE(state->track_good_angles_set);
  EXPECT_EQ(state->track_good_angles, (std::vector<std::int32_t>{0, 1, 0, 1, 1, 2}));
}

// A quality model trained on three seeded, blurred grey noise images, each given the same
// landmarks, so the quality stage has a trained model to score with.
FaceQualityModel trainedQuality(const NyxKeyPoints& kp) {
  std::vector<cv::Mat> images;
  for (unsigned seed : {1u, 2u, 3u}) {
    cv::Mat m(200, 240, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 1.2);
    images.push_back(m);
  }
  FaceQualityModel model;
  model.train(5, 10, -2, 2, images, {kp, kp, kp}, 1, 1.f, 0.8f);
  return model;
}

// Korrin sample making and every later check on three results: one without
// landmarks, one the detector rejects, one it confirms (fitted on the frame
// before the current one).
TEST(TrackingStages, KorrinSamplesAndTheChecksAfterThem) {
  EngineSettings settings = engineTestSettings(1, "facetracker");
  // Samples keep the frame they were cut from, and depth and IR data are both on. The light and
  // blur thresholds are passed again to checkLightAndBlur below to predict the result.
  settings.store_original_frame_in_raw_sample = true;
  settings.depth_data_flag = settings.ir_data_flag = true;
  settings.good_light_dark_threshold = 1;
  settings.good_light_range_threshold = 1;
  settings.good_blur_threshold = 10;
  auto engine = makeMembersOnlyEngine(settings);
  Packs packs;
  // The occluded result is never sent to the detector, so rejected receives false and confirmed
  // receives true: two calls in all.
  packs.detector->answers = {false, true};
  engine->_tracking_block.tracker_packs[0] = packs.korrin;
  // The same 21 landmarks serve both faces and train the quality model.
  const NyxKeyPoints kp = fda21(120, 100, 30);
  engine->_tracking_block.face_quality_model = trainedQuality(kp);
  auto depth = std::make_shared<CountingDepthLiveness>();
  auto ir = std::make_shared<CountingIRLiveness>();
  engine->_tracking_block.depth_liveness_estimator = depth;
  engine->_tracking_block.ir_liveness_estimator = ir;

  TrackingStateKorrintracker state;
  state.frame = frameRecord(7, 7);
  // Recent frames are newest first: index 0 is the current frame 7 and index 1 is frame 6. Frame 6
  // has depth and IR maps, frame 7 only depth, so which maps a result sees depends on its delay.
  state.last_frames = {state.frame, frameRecord(6, 6)};
  state.last_frames[1].depth_frame = cv::Mat(20, 20, CV_16UC1, cv::Scalar(500));
  state.last_frames[1].ir_frame = cv::Mat(20, 20, CV_8UC1, cv::Scalar(50));
  state.last_frames[0].depth_frame = cv::Mat(20, 20, CV_16UC1, cv::Scalar(500));
  // The occluded face has id 3 and no landmarks. Confirmed copies rejected's landmarks and
  // rectangle and adds age, roll, yaw and pitch.
  nyx::FaceAndLandmarksDetector::Face occluded, rejected, confirmed;
  occluded.id = 3;
  rejected.id = 4;
  rejected.keypoints = kp;
  rejected.rect = cv::RotatedRect({120, 100}, {80, 80}, 0);
  confirmed = rejected;
  confirmed.id = 5;
  confirmed.age = 1;
  confirmed.roll = 0.1f;
  confirmed.yaw = 0.2f;
  confirmed.pitch = 0.3f;
  state.new_tracked = {occluded, rejected, confirmed};
  state.new_tracked_set = true;
  state.track_res_size = 3;
  state.track_res_track_id = {3, 4, 5};
  // Only the confirmed result is delayed by one frame, so its sample comes from last_frames[1],
  // frame 6, while the rejected one comes from frame 7.
  state.track_res_frame_delay = {0, 0, 1};
  state.track_res_set = true;

  engine->makeKorrinSamples(state);
  EXPECT_EQ(state.track_occluded, (std::vector<bool>{true, false, false}));
  // Detector status is 2 for the occluded result it never sees, 1 for the rejected one and 0 for
  // the confirmed one.
  EXPECT_EQ(state.track_detector_confirmed, (std::vector<std::int32_t>{2, 1, 0}));
  EXPECT_EQ(packs.detector->calls, 2);
  // The occluded result gets an empty sample.
  EXPECT_TRUE(state.track_sample[0].empty());
  const RawSample& sample = state.track_sample[2];
  EXPECT_EQ(sample.id(), 5);
  EXPECT_EQ(sample.frameId(), 6);
  EXPECT_EQ(state.track_sample[1].frameId(), 7);
  ASSERT_TRUE(sample._original_image);
  // The delayed result's original image is the frame it was cut from.
  EXPECT_EQ(cv::norm(sample._original_image->getBgr(), state.last_frames[1].image->getBgr(), cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(sample._original_image->getBgr(), state.frame.image->getBgr(), cv::NORM_INF), 0);
  const cv::Vec3d angles = sample.angles();
  // poseDegrees turns the face's radians into degrees. The sample's angles come in the order yaw,
  // pitch, roll.
  EXPECT_EQ(angles[0], zorb::lumivex::poseDegrees(0.2f));
  EXPECT_EQ(angles[1], zorb::lumivex::poseDegrees(0.3f));
  EXPECT_EQ(angles[2], zorb::lumivex::poseDegrees(0.1f));
  // The conversion multiplies in float before dividing by pi in double: 0.2f * 180 is about 36,
  // which over pi is about 11.46 degrees.
  EXPECT_EQ(angles[0], static_cast<double>(0.2f * 180.0f) / 3.141592653589793);

  // Depth, IR and quality need the flags set by checkAngles and checkFaceSizes, so those two run
  // first.
  engine->checkAngles(state);
  engine->checkFaceSizes(state);
  engine->checkDepthLiveness(state);
  engine->checkIRLiveness(state);
  engine->estimateQualityLightAndBlur(state);
  // The rejected result is judged by angles and size, nothing else.
  EXPECT_EQ(state.track_good_angles, (std::vector<std::int32_t>{2, 0, 0}));
  EXPECT_EQ(state.track_good_face_size, (std::vector<std::int32_t>{2, 0, 0}));
  // Liveness runs only on the confirmed result, which reads frame 6's maps. The estimators' 1 and
  // 2 appear there, 3 marks the other two results, and each estimator is called once.
  EXPECT_EQ(state.track_depth_liveness_confirmed, (std::vector<std::int32_t>{3, 3, 1}));
  EXPECT_EQ(state.track_ir_liveness_confirmed, (std::vector<std::int32_t>{3, 3, 2}));
  EXPECT_EQ(depth->calls, 1);
  EXPECT_EQ(ir->calls, 1);
  // -1e9 is the quality given to a result that is not scored, and 2 is its light-and-blur status.
  EXPECT_EQ(state.track_quality[0], -1e9f);
  EXPECT_EQ(state.track_quality[1], -1e9f);
  EXPECT_NE(state.track_quality[2], -1e9f);
  EXPECT_EQ(state.track_good_light_and_blur[0], 2);
  EXPECT_EQ(state.track_good_light_and_blur[1], 2);
  // The confirmed result's status is 0 when checkLightAndBlur passes on its image and landmarks,
  // and 1 otherwise.
  EXPECT_EQ(state.track_good_light_and_blur[2],
            kvw::checkLightAndBlur(sample.image(), sample.keypoints(), 1, 1, 10.f) ? 0 : 1);
  EXPECT_TRUE(state.track_quality_set && state.track_good_light_and_blur_set &&
              state.track_depth_liveness_confirmed_set && state.track_ir_liveness_confirmed_set);

  // A depth map of the current frame only: the delayed result gets none.
  state.last_frames[1].depth_frame = cv::Mat();
  engine->checkDepthLiveness(state);
  // With no depth map on frame 6, the delayed result also gets 3, even though the current frame
  // still has one.
  EXPECT_EQ(state.track_depth_liveness_confirmed, (std::vector<std::int32_t>{3, 3, 3}));
}

// fitKorrinLandmarks turns each tracked face into a result whose frame delay is the face's age. It
// fits landmarks on every face that is not occluded, and keeps for feedback only the faces of the
// current frame.
TEST(TrackingStages, FittedTracksGiveTheResultsWithTheirFrameDelays) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(1, "facetracker"));
  Packs packs;
  const nyx::FaceTrackerParams params = packs.trackerParams();
  // The tracker is built around the placing fitter; the test expects its fits to carry 21 points.
  packs.korrin->tracker =
      std::make_shared<nyx::FaceTrackerAndSeparateLandmarksDetection>(packs.fitter, params, cv::Size(), 5);
  engine->_tracking_block.tracker_packs[0] = packs.korrin;
  TrackingStateKorrintracker state;
  state.frame = frameRecord(2, 2);
  // Three recent frames, newest first, so a delay of up to 2 finds its frame.
  state.last_frames = {state.frame, frameRecord(1, 1), frameRecord(0, 0)};
  korrintracker::TrackedFaceEntry late, now, hidden;
  late.id = 8;
  late.age = 2;
  late.rect = cv::RotatedRect({100, 100}, {60, 60}, 0);
  now = late;
  now.id = 9;
  now.age = 0;
  hidden = now;
  hidden.id = 10;
  hidden.occluded = true;
  state.tracked_faces = {late, now, hidden};
  state.tracked_faces_set = true;
  engine->fitKorrinLandmarks(state);
  ASSERT_TRUE(state.new_tracked_set && state.track_res_set);
  EXPECT_EQ(state.track_res_size, 3u);
  EXPECT_EQ(state.track_res_track_id, (std::vector<std::int32_t>{8, 9, 10}));
  EXPECT_EQ(state.track_res_frame_delay, (std::vector<std::int32_t>{2, 0, 0}));
  EXPECT_EQ(state.new_tracked[1].keypoints.points.size(), 21u);
  EXPECT_TRUE(state.new_tracked[2].keypoints.points.empty());
  ASSERT_EQ(state.new_tracked_points.size(), 1u);  // only faces of the current frame
  EXPECT_EQ(state.new_tracked_points[0].id, 9);

  // A delay past the recent frames, and delays growing along the results.
  state.last_frames.pop_back();
  // Two recent frames remain. Results now come as delay 0 then delay 1, and the stage refuses a
  // delay that grows from one result to the next.
  state.tracked_faces = {now, late};
  state.tracked_faces[1].age = 1;
  EXPECT_EQ(messageOf([&] { engine->fitKorrinLandmarks(state); }),
            assertion("new_tracked[i].frame_delay <= new_tracked[i - 1].frame_delay", "0x16e94472"));
}

// The iris points of the sample of a good face on a new frame, with or
// without an iris fitter on the tracker.
std::vector<NyxKeyPoints::Point> state_iris_points(KorrinVideoWorker& engine, Packs& packs, bool iris) {
  // Runs one frame through the FDA tracker and sample making. Each call uses a new frame id, and
  // visibility is set back to 0.99 so the tracked face stays reported.
  if (iris) packs.fda->tracker->setFitter(cv::makePtr<IrisFitter>());
  packs.fitter->visibility = 0.99f;
  TrackingStateFDATracker state;
  state.frame = frameRecord(iris ? 21 : 20, 4);
  state.last_frames = {state.frame};
  engine.trackWithFDATracker(state);
  engine.makeFDASamples(state);
  EXPECT_EQ(state.track_sample.size(), 1u);
  // An empty sample list returns no points, so the size expectation above reports the failure
  // instead of an out-of-range read.
  return state.track_sample.empty() ? std::vector<NyxKeyPoints::Point>() : state.track_sample[0].irisKeypoints().points;
}

// The FDA tracker with one face whose visibility is scripted per frame.
TEST(TrackingStages, FdaFacesAreReportedOnceTheyHaveBeenGood) {
  // One fake detection starts a track on frame 0, and the scripted visibility then drives each
  // frame's result.
  auto engine = makeMembersOnlyEngine(engineTestSettings(1, "fdatracker"));
  Packs packs;
  engine->_tracking_block.tracker_packs[0] = packs.fda;
  nyx::detector::DetectedFace fake;
  fake.rotated_rect = cv::RotatedRect({0.5f, 0.5f}, {0.3f, 0.3f}, 0);
  packs.fda->tracker->fake_detections = {fake};

  const float visibility[] = {0.5f, 0.6f, 0.99f, 0.5f, 0.99f};
  // The face is first reported on frame 2, the first frame at 0.99, and is still reported on frame
  // 3 at 0.5: once good, it stays in the results.
  const std::vector<int> reported = {0, 0, 1, 1, 1};
  // Detector status per frame is 0 where visibility is 0.99 and 1 on frame 3 at 0.5. The -1
  // entries belong to frames without results and are never compared.
  const std::vector<int> detector_status = {-1, -1, 0, 1, 0};
  std::deque<FrameRecord> recent;
  for (int f = 0; f < 5; ++f) {
    packs.fitter->visibility = visibility[f];
    TrackingStateFDATracker state;
    state.frame_id = f;
    state.frame = frameRecord(f, 10 + f);
    // Keeps the three newest frames, newest first, so last_frames[0] is always the current frame,
    // as the stage requires.
    recent.push_front(state.frame);
    if (recent.size() > 3) recent.pop_back();
    state.last_frames = recent;
    engine->trackWithFDATracker(state);
    packs.fda->tracker->fake_detections.clear();  // one detection at the first frame
    ASSERT_TRUE(state.faces_set && state.track_res_set);
    ASSERT_EQ(static_cast<int>(state.track_res_size), reported[f]) << "frame " << f;
    engine->makeFDASamples(state);
    if (reported[f] == 0) {
      EXPECT_TRUE(state.track_sample.empty());
      continue;
    }
    EXPECT_EQ(state.track_res_frame_delay, std::vector<std::int32_t>{0});
    EXPECT_EQ(state.track_detector_confirmed, std::vector<std::int32_t>{detector_status[f]}) << "frame " << f;
    EXPECT_EQ(state.track_occluded, std::vector<bool>{false});
    EXPECT_EQ(state.track_sample[0].frameId(), f);
    EXPECT_EQ(state.track_sample[0].id(), state.track_res_track_id[0]);
    // The engine's highest track id for stream 0 follows the reported track's id.
    EXPECT_EQ(engine->_tracking_block.max_track_ids[0], state.track_res_track_id[0]);
  }

  // Without an iris fitter the sample has no iris points; with one it has the fitter's 40.
  EXPECT_TRUE(state_iris_points(*engine, packs, false).empty());
  EXPECT_EQ(state_iris_points(*engine, packs, true).size(), 40u);

  // The current frame must lead the recent frames.
  TrackingStateFDATracker state;
  state.frame = frameRecord(9, 9);
  EXPECT_EQ(messageOf([&] { engine->trackWithFDATracker(state); }),
            assertion("state.last_frames.size() > 0", "0xa120dbfa"));
  // A recent list that does not start with the current frame id is refused as well.
  state.last_frames = {frameRecord(8, 8)};
  EXPECT_EQ(messageOf([&] { engine->trackWithFDATracker(state); }),
            assertion("state.last_frames[0].frame_id == state.frame.frame_id", "0x331e4edd"));
}

// A liveness check with a map but no estimator is refused; an FDA face
// without a fitting result gives no sample.
TEST(TrackingStages, MissingLivenessEstimatorAndMissingFitAreHandled) {
  // Both maps are present and the result is detector-confirmed, yet no estimator is set, so each
  // liveness check fails its own estimator assertion.
  auto engine = makeMembersOnlyEngine(engineTestSettings(1, "fdatracker"));
  Packs packs;
  engine->_tracking_block.tracker_packs[0] = packs.fda;
  cv::Ptr<TrackingState> state = madeSamples({handSample(plainSet(circle(21, 50, 50, 10)))});
  state->frame = frameRecord(0, 0);
  state->last_frames = {state->frame};
  state->last_frames[0].depth_frame = cv::Mat(4, 4, CV_16UC1, cv::Scalar(1));
  state->last_frames[0].ir_frame = cv::Mat(4, 4, CV_8UC1, cv::Scalar(1));
  // The angle and size flags are set first so the liveness checks get past their flag assertions.
  engine->checkAngles(*state);
  engine->checkFaceSizes(*state);
  EXPECT_EQ(messageOf([&] { engine->checkDepthLiveness(*state); }), assertion("estimator", "0x5d7f3a21"));
  EXPECT_EQ(messageOf([&] { engine->checkIRLiveness(*state); }), assertion("estimator", "0x2e64c1b8"));

  TrackingStateFDATracker fda;
  fda.frame = frameRecord(0, 0);
  fda.last_frames = {fda.frame};
  // A good face with no fitting result: sample making marks it occluded and leaves its detector
  // status at 2.
  nyx::fdatracker::TrackState face;
  face.id = 2;
  face.good = true;
  fda.faces = {face};
  fda.faces_set = true;
  fda.track_res_size = 1;
  fda.track_res_track_id = {2};
  fda.track_res_frame_delay = {0};
  fda.track_res_set = true;
  engine->makeFDASamples(fda);
  EXPECT_EQ(fda.track_occluded, std::vector<bool>{true});
  EXPECT_EQ(fda.track_detector_confirmed, std::vector<std::int32_t>{2});
}

// A state that records the removals it receives instead of making them.
template <class Base>
class RecordingState : public Base {
 public:
  // Records each list of ids instead of removing tracks, so a test can count the calls a stage
  // makes.
  void removeTracks(const std::vector<std::int32_t>& ids) override { removals.push_back(ids); }
  std::vector<std::vector<std::int32_t>> removals;
};

// Each stage, whatever it does next, first hands the delete ids of the state in the stream's last
// slot to removeTracks, exactly once.
TEST(TrackingStages, EveryStageFirstDropsTheTracksDeletedAtTheLatestFinishedFrame) {
  Packs packs;
  packs.korrin->tracker = std::make_shared<nyx::FaceTrackerAndSeparateLandmarksDetection>(
      packs.fitter, packs.trackerParams(), cv::Size(), 5);
  const std::vector<std::vector<std::int32_t>> expected = {{4, 9}};
  for (const bool korrin : {true, false}) {
    auto engine = makeMembersOnlyEngine(engineTestSettings(1, korrin ? "facetracker" : "fdatracker"));
    const std::size_t n = static_cast<std::size_t>(engine->conveyor_size);
    // Slots are grown to conveyor_size + 1, so index conveyor_size, the last slot, can hold the
    // finished state.
    engine->stream_conveyors[0].conveyor_slots.resize(n + 1);
    cv::Ptr<TrackingState> finished = korrin ? cv::Ptr<TrackingState>(new TrackingStateKorrintracker())
                                             : cv::Ptr<TrackingState>(new TrackingStateFDATracker());
    finished->delete_track_ids = {4, 9};
    engine->stream_conveyors[0].conveyor_slots[n] = finished;
    engine->_tracking_block.tracker_packs[0] =
        korrin ? std::shared_ptr<kvw::TrackerPack>(packs.korrin) : std::shared_ptr<kvw::TrackerPack>(packs.fda);
    std::vector<Stage> stages = {&KorrinVideoWorker::checkAngles, &KorrinVideoWorker::checkFaceSizes,
                                 &KorrinVideoWorker::checkDepthLiveness, &KorrinVideoWorker::checkIRLiveness,
                                 &KorrinVideoWorker::estimateQualityLightAndBlur};
    if (korrin) {
      stages.insert(stages.end(), {&KorrinVideoWorker::trackWithKorrinTracker, &KorrinVideoWorker::fitKorrinLandmarks,
                                   &KorrinVideoWorker::makeKorrinSamples});
    } else {
      stages.insert(stages.end(), {&KorrinVideoWorker::trackWithFDATracker, &KorrinVideoWorker::makeFDASamples});
    }
    for (std::size_t k = 0; k < stages.size(); ++k) {
      std::unique_ptr<TrackingState> state;
      std::vector<std::vector<std::int32_t>>* removals;
      if (korrin) {
        // The state is created as its recording subclass and owned through a base unique_ptr,
        // while removals keeps pointing into it.
        auto* s = new RecordingState<TrackingStateKorrintracker>();
        removals = &s->removals;
        state.reset(s);
      } else {
        auto* s = new RecordingState<TrackingStateFDATracker>();
        removals = &s->removals;
        state.reset(s);
      }
      state->frame = frameRecord(3, 3);
      state->last_frames = {state->frame};
      // Most stages then stop on a missing flag.
      messageOf([&] { ((*engine).*stages[k])(*state); });
      // A single call carrying both ids, for every stage of both tracker kinds.
      EXPECT_EQ(*removals, expected) << (korrin ? "korrin " : "fda ") << k;
    }
  }
}

// trackWithKorrinTracker drops tracks deleted at the last finished frame, takes landmarks back
// from an earlier slot, and drops every track when the state asks for a reset. max_track_ids keeps
// the highest id seen throughout.
TEST(TrackingStages, KorrinTrackingRemovesDeletedTracksFeedsBackAndResets) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(1, "facetracker"));
  Packs packs;
  packs.korrin->tracker = std::make_shared<nyx::FaceTrackerAndSeparateLandmarksDetection>(
      packs.fitter, packs.trackerParams(), cv::Size(), 5);
  packs.korrin->feedback_stage = 1;
  engine->_tracking_block.tracker_packs[0] = packs.korrin;
  std::vector<cv::Ptr<TrackingState>>& slots = engine->stream_conveyors[0].conveyor_slots;
  // Five slots: slot 4 holds the finished state, and slot 2 is the feedback slot read with
  // feedback_stage 1.
  slots.resize(5);
  nyx::FaceTrackerAndSeparateLandmarksDetection& tracker = *packs.korrin->tracker;
  // Two faces are added straight to the tracker, so the first frame tracks both ids without any
  // detection.
  const int first = tracker.tracker().addFace(cv::Rect(60, 50, 70, 70));
  const int second = tracker.tracker().addFace(cv::Rect(150, 60, 60, 60));

  auto track = [&](int frame_id, bool reset) {
    RecordingState<TrackingStateKorrintracker> state;
    state.frame = frameRecord(frame_id, 20);
    state.last_frames = {state.frame};
    state.reset_tracker = reset;
    engine->trackWithKorrinTracker(state);
    EXPECT_TRUE(state.tracked_faces_set);
    std::vector<int> ids;
    for (const auto& f : state.tracked_faces) ids.push_back(f.id);
    return ids;
  };
  EXPECT_EQ(track(0, false), (std::vector<int>{first, second}));
  EXPECT_EQ(engine->_tracking_block.max_track_ids[0], second);

  // Landmarks fitted two frames earlier go back to the tracker.
  cv::Ptr<TrackingStateKorrintracker> fitted(new TrackingStateKorrintracker());
  korrintracker::LandmarkSet set;
  set.id = first;
  // A 21-point set with unit weights around the first face, for the tracker to take back.
  for (const cv::Point2f& p : circle(21, 95, 85, 25)) set.points.emplace_back(p.x, p.y, 1.f);
  fitted->new_tracked_points = {set};
  slots[2] = fitted;
  cv::Ptr<TrackingState> finished(new TrackingStateKorrintracker());
  // The finished state deletes the second track, so frame 1 reports only the first.
  finished->delete_track_ids = {second};
  slots[4] = finished;
  EXPECT_EQ(track(1, false), std::vector<int>{first});
  // Deleting a track leaves the highest id in place.
  EXPECT_EQ(engine->_tracking_block.max_track_ids[0], second);

  // The feedback state must be of the korrin kind.
  slots[2] = cv::Ptr<TrackingState>(new TrackingStateFDATracker());
  EXPECT_EQ(messageOf([&] { track(2, false); }), assertion("state.type_uuid == TYPE_UUID", "0x132dc11d"));
  // release empties the slot, so later frames find no feedback state there.
  slots[2].release();

  // A reset drops every track before the frame is tracked.
  EXPECT_EQ(track(3, true), std::vector<int>{});
  // A reset also leaves the maximum id as it was.
  EXPECT_EQ(engine->_tracking_block.max_track_ids[0], second);
}

// Two streams' last stages at once: the shared quality model and liveness
// estimators (plain counters here) are used one call at a time.
TEST(TrackingStages, SharedComponentsAreCalledOneAtATime) {
  // Streams 0 and 1 run the five checks on their own states at the same time. The counters are
  // plain ints, so the exact totals below hold only if the engine lets one call at a time into
  // each shared component.
  EngineSettings settings = engineTestSettings(2, "fdatracker");
  settings.good_light_dark_threshold = 1;
  settings.good_light_range_threshold = 1;
  settings.good_blur_threshold = 10;
  auto engine = makeMembersOnlyEngine(settings);
  const NyxKeyPoints kp = fda21(120, 100, 30);
  engine->_tracking_block.face_quality_model = trainedQuality(kp);
  auto depth = std::make_shared<CountingDepthLiveness>();
  auto ir = std::make_shared<CountingIRLiveness>();
  engine->_tracking_block.depth_liveness_estimator = depth;
  engine->_tracking_block.ir_liveness_estimator = ir;
  constexpr int kFrames = 6;
  auto run = [&](int stream) {
    for (int f = 0; f < kFrames; ++f) {
      bool failed = false;
      FrameRecord frame = frameRecord(f, 30 + stream);
      frame.depth_frame = cv::Mat(8, 8, CV_16UC1, cv::Scalar(300));
      frame.ir_frame = cv::Mat(8, 8, CV_8UC1, cv::Scalar(40));
      // A real sample cut from the frame with the landmarks the model was trained on; it is used
      // for both results of the frame.
      const RawSample sample = zorb::lumivex::makeRawSample(false, frame.image, kp, cv::RotatedRect({120, 100}, {80, 80}, 0),
                                                            1, 0, failed, NyxKeyPoints(), 0, 0, 0, 1.f, 0.f);
      ASSERT_FALSE(failed);
      cv::Ptr<TrackingState> state = madeSamples({sample, sample});
      state->stream_id = stream;
      state->frame = frame;
      state->last_frames = {frame};
      engine->checkAngles(*state);
      engine->checkFaceSizes(*state);
      engine->checkDepthLiveness(*state);
      engine->checkIRLiveness(*state);
      engine->estimateQualityLightAndBlur(*state);
      EXPECT_EQ(state->track_depth_liveness_confirmed, (std::vector<std::int32_t>{1, 1}));
      // Two identical samples must score alike even while the other stream is using the model.
      EXPECT_EQ(state->track_quality[0], state->track_quality[1]);
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  // Two results per frame, kFrames frames and two streams make 24 calls to each estimator.
  EXPECT_EQ(depth->calls, 2 * 2 * kFrames);
  EXPECT_EQ(ir->calls, 2 * 2 * kFrames);
}

// A fitted shape of `count` points on a circle inside the rectangle, the eye
// features on the first two points, moved to where eyes are.
class CircleShape : public nyx::fitter::IShape {
 public:
  // The radius is a third of the rectangle's width. Points 0 and 1 become the eyes, half a radius
  // left and right of the centre and a quarter radius above it. An 80-wide rectangle gives r of
  // about 26.7, with the eyes about 13.3 pixels to either side and 6.7 up.
  CircleShape(cv::RotatedRect rect, int count) : rect(rect), count(count) {}
  // Built from the same points through plainSet, so the eye features sit on the moved points.
  NyxKeyPoints getKeyPoints() const override { return plainSet(getPoints()); }
  std::vector<cv::Point3f> getPoints3D() const override { return {}; }
  std::vector<cv::Point2f> getPoints() const override {
    const float r = rect.size.width / 3;
    std::vector<cv::Point2f> p = circle(count, rect.center.x, rect.center.y, r);
    p[0] = {rect.center.x - r / 2, rect.center.y - r / 4};
    p[1] = {rect.center.x + r / 2, rect.center.y - r / 4};
    return p;
  }
  void getEyes(cv::Point2f& first, cv::Point2f& second) const override {
    const std::vector<cv::Point2f> p = getPoints();
    first = p[0];
    second = p[1];
  }
  nyx::fitter::Pose getPose() const override { return {}; }
  cv::RotatedRect getRect() const override { return rect; }
  cv::RotatedRect rect;
  int count;
};

// Fits 68 points `big_fits` times, then 21 points.
class SwitchingFitter : public nyx::fitter::IFitter {
 public:
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect rect, float) override {
    // fetch_sub returns the count before the decrement. With big_fits 1 the first fit sees 1 and
    // gives 68 points, and every later fit sees 0 or less and gives 21, while the counter keeps
    // falling below zero.
    return cv::makePtr<CircleShape>(rect, big_fits.fetch_sub(1) > 0 ? 68 : 21);
  }
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override {
    // The mean shape has 21 points on a 40 by 40 rectangle.
    return cv::makePtr<CircleShape>(cv::RotatedRect({50, 50}, {40, 40}, 0), 21);
  }
  std::int32_t fitterId() const override { return nyx::fitter::LBF_FITTER_ID; }
  std::atomic<int> big_fits{1};
};

// Keeps the finished state in the stream's last slot and records its frame.
class RecordingFinisher : public kvw::ITrackingStateWriter {
 public:
  explicit RecordingFinisher(KorrinVideoWorker* engine) : engine(engine) {}
  // Writes each finished state, empty or not, into stream 0's slot at index conveyor_size, where
  // the stages read deleted tracks. Only a non-empty state adds its frame id, under the mutex
  // shared with finishedFrames, because the writer and the test read from different threads.
  void write(const cv::Ptr<TrackingState>& state) override {
    engine->stream_conveyors[0].conveyor_slots[static_cast<std::size_t>(engine->conveyor_size)] = state;
    if (!state) return;
    std::lock_guard<std::mutex> lock(mutex);
    finished.push_back(state->frame_id);
  }
  std::vector<int> finishedFrames() {
    // Returns a copy, so the caller reads it without holding the lock.
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
  KorrinVideoWorker* engine;
  std::mutex mutex;
  std::vector<int> finished;
};

// A frame whose face has an unknown landmark count fails on the conveyor
// with the size check's error; the stream's later frames are finished.
TEST(TrackingStages, UnknownLandmarkCountFailsItsFrameOnTheConveyorOnly) {
  // A fitter that gives 68 points on its first fit makes that frame fail the size check. The
  // engine stores the error and goes on finishing the stream's other frames.
  auto engine = makeMembersOnlyEngine(engineTestSettings(1, "facetracker"));
  auto fitter = cv::makePtr<SwitchingFitter>();
  auto pack = std::make_shared<TrackerPackKorrintracker>();
  pack->detector = cv::makePtr<ScriptedDetector>();
  nyx::FaceTrackerParams params;
  params.faceDetector = pack->detector;
  pack->tracker = std::make_shared<nyx::FaceTrackerAndSeparateLandmarksDetection>(fitter, params, cv::Size(), 5);
  // One face is added to the tracker, so each frame has a track to fit.
  pack->tracker->tracker().addFace(cv::Rect(80, 60, 80, 80));
  engine->_tracking_block.tracker_packs[0] = pack;
  kvw::ConveyorParts parts = engine->conveyorParts();
  auto finisher = std::make_shared<RecordingFinisher>(engine.get());
  KorrinVideoWorker* e = engine.get();
  // The first stage reads frames from the engine's queue, and the last hands every stream's states
  // to the one finisher.
  parts.first_reader = [e](std::int32_t s) {
    return std::make_shared<kvw::TrackingStateReaderFromFramesQueue>(e, s, e->stateCreator());
  };
  parts.last_writer = [finisher](std::int32_t) { return finisher; };
  engine->buildStreamConveyors(parts);
  // No landmark feedback: the tracker takes back only sets of its mean
  // shape's point count.
  pack->feedback_stage = 10;
  engine->_tracking_block.face_quality_model =
      trainedQuality(CircleShape(cv::RotatedRect({120, 100}, {80, 80}, 0), 21).getKeyPoints());

  const imaget::ImagePtr image = colourFrame(5);
  // Six frames with timestamps 0 to 5 on stream 0.
  for (int f = 0; f < 6; ++f) engine->addVideoFrame(image, 0, static_cast<std::uint64_t>(f));
  waitUntil([&] { return finisher->finishedFrames().size() >= 2; });
  // Frame 0 carries the 68-point fit and never finishes; frames 1 and 2 do.
  EXPECT_EQ(finisher->finishedFrames(), (std::vector<int>{1, 2}));

  zorb::lumivex::apiException* raw = nullptr;
  // checkExceptions hands over the stored error, which the caller then owns and deletes. A second
  // call finds none.
  engine->checkExceptions(&raw);
  std::unique_ptr<zorb::lumivex::apiException> error(raw);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 0x5acc63b2u);
  // The thread-error form adds the wrap code and version after the text.
  const std::string text =
      "Error in ConveyorWorker::work: Error 'unknown points set in videoworker', error code: 0x5acc63b2.";
  EXPECT_EQ(error->message.substr(0, text.size()), text);
  raw = nullptr;
  engine->checkExceptions(&raw);
  EXPECT_EQ(raw, nullptr);
  delete raw;
  engine.reset();
}

}  // namespace
}  // namespace lumivex_test
