/*
 * Checks how createFDATracker builds a tracker from a configuration, and how FDATrackerCapturer
 * turns tracker states into samples and refuses operations. Fitter creation is routed through
 * ScopedFitterMakers to lambdas that record their arguments in a MadeFitter and return IdFitter
 * stubs, so no fitter model file is read. build writes an ini body, applies numeric overrides, and
 * constructs the tracker against dataRoot(), a directory shared by all tests that holds an LBF
 * detector file and two iris configurations. Refusal tests compare error codes or messages.
 * Success tests inspect the tracker's fields, and samplesOfStates is driven directly with
 * hand-built TrackState values.
 */
#include "capturers/fda_tracker_capturer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capturers/fda_tracker_construction.hpp"
#include "capturers/fitter_makers.hpp"
#include "support/detector_model_writer.hpp"
#include "support/error_capture.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::fdatracker::FDATrackerWithState;
using nyx::fdatracker::TrackState;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::RawSample;

namespace {

namespace models = lumivex_test::detector_models;

// A shape whose keypoints and pose are fixed at construction; every other accessor returns empty,
// so samples built from it take their angles only from the pose.
class FixedShape : public nyx::fitter::IShape {
 public:
  FixedShape(NyxKeyPoints kp, nyx::fitter::Pose pose) : kp_(std::move(kp)), pose_(pose) {}
  NyxKeyPoints getKeyPoints() const override { return kp_; }
  std::vector<cv::Point3f> getPoints3D() const override { return {}; }
  std::vector<cv::Point2f> getPoints() const override { return {}; }
  void getEyes(cv::Point2f&, cv::Point2f&) const override {}
  nyx::fitter::Pose getPose() const override { return pose_; }
  cv::RotatedRect getRect() const override { return {}; }

 private:
  NyxKeyPoints kp_;
  nyx::fitter::Pose pose_;
};

// Its fit calls return null and only fitterId is meaningful; the iris test shows that construction
// looks at this id.
class IdFitter : public nyx::fitter::IFitter {
 public:
  explicit IdFitter(std::int32_t id) : id_(id) {}
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return id_; }

 private:
  std::int32_t id_;
};

// The CNN fitters the tracker construction asks for.
struct MadeFitter {
  // Stays -9 until the cnn maker runs, so a test can tell whether a CNN fitter was requested.
  std::int32_t id = -9;
  std::string path;
  bool smooth_crop = true;
  bool use_mobile_gpu = false;
  std::string iris_path;
  // The id reported by the iris maker's fitter; IrisFitter sets it to 0 to see the construction
  // refuse it.
  std::int32_t iris_id = 2;
};

// Both lambdas capture made by reference, so made must outlive the ScopedFitterMakers using them;
// each call overwrites the fields, so only the last request is kept.
zorb::lumivex::FitterMakers recordingMakers(MadeFitter& made) {
  zorb::lumivex::FitterMakers m;
  m.cnn = [&made](std::int32_t id, const std::string& path, bool smooth_crop, bool gpu) {
    made.id = id;
    made.path = path;
    made.smooth_crop = smooth_crop;
    made.use_mobile_gpu = gpu;
    return std::make_shared<IdFitter>(id);
  };
  m.iris = [&made](const std::string& path, const nyx::utils::InferenceSettings&) {
    made.iris_path = path;
    return std::make_shared<IdFitter>(made.iris_id);
  };
  return m;
}

// A data root holding an accepting LBF detector file "lbf.bin" and two iris
// configurations: "iris.yml" (iris_file "iris.bin") and "no_iris.yml".
const std::string& dataRoot() {
  // The lambda runs once on the first call, so every test shares this directory and its files.
  static const std::string root = [] {
    const std::string dir = lumivex_test::makeTempDir() + "/";
    std::ofstream(dir + "iris.yml") << "%YAML:1.0\niris_file: \"iris.bin\"\n";
    std::ofstream(dir + "no_iris.yml") << "%YAML:1.0\nother: 1\n";
    models::LbfDetectorFile f;
    f.trees = {models::constantLbfTree(1, 1.f, 0.f)};
    lumivex_test::netfile::writeFile(dir + "lbf.bin", models::lbfDetectorFile(f));
    return dir;
  }();
  return root;
}

// fda_file and the five numbers the tracker checks; joined with kLbf this forms a body that
// builds.
const char* kValid =
    "fda_file: \"fda.bin\"\nfda_max_weak_count_wait: 10\nfda_max_bad_count_wait: 5\nfda_good_threshold: 0.9\n"
    "fda_continue_tracking_threshold: 0.5\nfda_bad_visibility_threshold: 0.1\n";
const char* kLbf = "lbf_detector_file: \"lbf.bin\"\nmin_size: 40\nmax_size: 400\nmin_neighbors: 2\n";

using Overrides = std::vector<std::pair<const char*, double>>;

// The ini body with numeric keys overridden (an override wins over the file).
std::shared_ptr<FDATrackerWithState> build(const std::string& body, bool rerun_allowed = true,
                                           const Overrides& overrides = {}) {
  // The FileStorage and the OverridableConfig over it are locals, alive only for the
  // createFDATracker call.
  const std::string path = lumivex_test::makeTempDir() + "/tracker.ini";
  std::ofstream(path) << "%YAML:1.0\n" << body;
  cv::FileStorage storage(path, cv::FileStorage::READ);
  std::vector<const char*> keys;
  std::vector<double> values;
  // Overrides are split into parallel key and value arrays, in the form OverridableConfig takes
  // them.
  for (const auto& o : overrides) {
    keys.push_back(o.first);
    values.push_back(o.second);
  }
  const nyx::utils::OverridableConfig config(&storage, static_cast<int>(keys.size()), keys.data(), values.data());
  return zorb::lumivex::createFDATracker(config, dataRoot(), rerun_allowed);
}

TEST(FDATrackerConstruction, Refusals) {
  MadeFitter made;
  zorb::lumivex::ScopedFitterMakers makers(recordingMakers(made));
  const std::string valid = std::string(kValid) + kLbf;
  // An empty body is refused first for lacking fda_file.
  EXPECT_EQ(messageOf([] { build(""); }),
            "Assertion '!config.isEmpty(\"fda_file\")' failed (error creating FDATracker: fda_file not set. Check "
            "config ), error code: 0xdeeb387a.");
  EXPECT_EQ(messageOf([&] { build(valid + "fitter_type: \"xyz\"\n"); }),
            "Assertion 'false' failed, error code: 0x1409a9f4.");
  // 0.5 equals kValid's continue threshold of 0.5, so the strict '<' fails.
  EXPECT_EQ(messageOf([&] { build(valid, true, {{"fda_bad_visibility_threshold", 0.5}}); }),
            "Assertion 'fda_bad_visibility_threshold >= 0 && fda_bad_visibility_threshold < "
            "fda_continue_tracking_threshold' failed (error creating FDATracker: wrong bad_visibility_threshold ), "
            "error code: 0x7ad5bac8.");
  // NaN is used where a comparison must reject it: a NaN good threshold gives the same code as
  // missing thresholds, and a NaN min_detection_period the same code as -0.5.
  const double nan = std::nan("");
  const struct {
    std::string body;
    Overrides overrides;
    bool rerun_allowed;
    std::uint32_t code;
  } cases[] = {
      {"fitter_type: \"mesh\"\n", {}, true, 0x0a0ce386},
      {valid, {{"fda_good_threshold", 0.8}, {"fda_continue_tracking_threshold", 0.8}}, true, 0xd7e449a8},
      {valid, {{"fda_max_weak_count_wait", 3}, {"fda_max_bad_count_wait", 5}}, true, 0xa6ba4141},
      {valid, {{"fda_max_bad_count_wait", -1}}, true, 0x8ae37ffa},
      {std::string("fda_file: \"f\"\n") + kLbf, {}, true, 0xc6e869ad},  // no thresholds
      {valid, {{"fda_good_threshold", nan}}, true, 0xc6e869ad},
      {kValid, {}, true, 0xcebd3514},  // the LBF detector without its file
      {std::string(kValid) + "lbf_detector_file: \"missing.bin\"\n", {}, true, 0x8a5a6372},
      // Of several wrong sizes, the processed width is reported.
      {valid, {{"max_processed_width", -1}, {"min_neighbors", 0}}, true, 0xa79b97f4},
      {valid, {{"max_size", 40}}, true, 0xa743a535},
      {valid, {{"min_detection_period", -0.5}}, true, 0x57f3827c},
      {valid, {{"min_detection_period", nan}}, true, 0x57f3827c},
      {valid, {{"fakedetector_singleface_rerun_fitter_count", -1}}, true, 0x8ea3477c},
      {valid, {{"fakedetector_singleface_rerun_fitter_count", 3}}, false, 0x8ea3477c},
      {valid + "iris_config_filepath: \"missing.yml\"\n", {{"iris_enabled", 1}}, true, 0x4b1d9e03},
      {valid + "iris_config_filepath: \"no_iris.yml\"\n", {{"iris_enabled", 1}}, true, 0x9525532c},
      // The iris check runs before the thresholds are read.
      {std::string(kLbf) + "fda_file: \"f\"\niris_config_filepath: \"no_iris.yml\"\n", {{"iris_enabled", 1}},
       true, 0x9525532c},
  };
  // The cases show that a good threshold equal to the continue threshold (0.8 and 0.8) is refused,
  // that a weak wait of 3 below a bad wait of 5 is refused while kValid's 10 over 5 passes, that a
  // rerun count is refused when negative or when rerun_allowed is false, and that max_size 40
  // equal to min_size 40 is refused.
  for (const auto& c : cases)
    EXPECT_EQ(codeOf([&] { build(c.body, c.rerun_allowed, c.overrides); }), c.code) << c.body;
}

TEST(FDATrackerConstruction, FakeDetectionsAndRerun) {
  MadeFitter made;
  zorb::lumivex::ScopedFitterMakers makers(recordingMakers(made));
  // The fake detections stand in for a detector, so the missing "missing.bin" LBF file is never
  // loaded and the detector stays empty; the mesh fitter type asks the cnn maker for id 1 with
  // mesh_file under the data root.
  const std::string fakes =
      "fake_detections_cnt: 2\ndetector_sub_type: \"blf\"\nlbf_detector_file: \"missing.bin\"\n"
      "fake_rect_center_x0: 0.5\nfake_rect_center_y0: 0.4\nfake_rect_angle0: 0\nfake_rect_size0: 0.3\n"
      "fake_rect_center_x1: 0.25\nfake_rect_center_y1: 0.75\nfake_rect_angle1: 10\nfake_rect_size1: 0.2\n"
      "fake_detections_period: 4\nbase_angle: 4\nfitter_type: \"mesh\"\nmesh_file: \"m.bin\"\n"
      "fitter_use_mobile_gpu: 1\nfda_max_weak_count_wait: 0\nfda_max_bad_count_wait: 0\n"
      "fda_good_threshold: 0.9\nfda_continue_tracking_threshold: 0.5\nfda_bad_visibility_threshold: 0\n"
      "fda_disable_tracking_phase1: 2\n";
  const auto tracker = build(fakes);
  EXPECT_EQ(made.id, 1);
  EXPECT_EQ(made.path, dataRoot() + "m.bin");
  EXPECT_FALSE(made.smooth_crop);
  EXPECT_TRUE(made.use_mobile_gpu);
  EXPECT_TRUE(tracker->detector.empty());
  ASSERT_EQ(tracker->fake_detections.size(), 2u);
  // fake_rect_size1 0.2 gives a square 0.2 x 0.2 rotated rect at (0.25, 0.75) with angle 10, and
  // the upright rect stays all zero.
  const nyx::detector::DetectedFace& second = tracker->fake_detections[1];
  EXPECT_TRUE(second.rotated_rect_flag);
  EXPECT_EQ(second.rect, cv::Rect(0, 0, 0, 0));
  EXPECT_EQ(second.rotated_rect.center, cv::Point2f(0.25f, 0.75f));
  EXPECT_EQ(second.rotated_rect.size, cv::Size2f(0.2f, 0.2f));
  EXPECT_EQ(second.rotated_rect.angle, 10.f);
  EXPECT_EQ(tracker->fake_detections_period, 4);
  // base_angle is 4 in the file, yet detection_params keeps 0 on this path.
  EXPECT_EQ(tracker->detection_params.base_angle, 0);
  EXPECT_FALSE(tracker->params.disable_tracking_phase1);  // only exactly 1 disables it
  EXPECT_FALSE(tracker->single_face_mode);
  EXPECT_EQ(tracker->rerun_count, -1);

  // Adding a rerun count of 3 forces the fake detection period from 4 to 1, turns on single-face
  // mode, and turns phase 1 off despite the value 2; both waits, 0 in the file, come out as 103.
  const auto rerun = build(fakes + "fakedetector_singleface_rerun_fitter_count: 3\n");
  EXPECT_EQ(rerun->fake_detections_period, 1);
  EXPECT_TRUE(rerun->single_face_mode);
  EXPECT_EQ(rerun->rerun_count, 3);
  EXPECT_EQ(rerun->params.max_weak_count_wait, 103);
  EXPECT_EQ(rerun->params.max_bad_count_wait, 103);
  EXPECT_TRUE(rerun->params.disable_tracking_phase1);
}

TEST(FDATrackerConstruction, IrisFitter) {
  MadeFitter made;
  zorb::lumivex::ScopedFitterMakers makers(recordingMakers(made));
  const std::string body = std::string(kValid) + kLbf + "iris_enabled: 1\niris_config_filepath: \"iris.yml\"\n";
  const auto tracker = build(body);
  // The iris fitter path is the data root joined with iris_file from iris.yml, not the iris
  // configuration's own path.
  EXPECT_EQ(made.iris_path, dataRoot() + "iris.bin");
  EXPECT_TRUE(tracker->iris_enabled);
  // Without iris_enabled the same body builds a tracker with iris off.
  EXPECT_FALSE(build(std::string(kValid) + kLbf)->iris_enabled);
  made.iris_id = 0;  // only an iris fitter is taken
  EXPECT_EQ(codeOf([&] { build(body); }), 0x514e8637u);
}

TEST(FDATrackerConstruction, LbfDetectorSettings) {
  MadeFitter made;
  zorb::lumivex::ScopedFitterMakers makers(recordingMakers(made));
  // With no fitter_type the cnn maker is asked for id 0 on fda_file; lbf_threshold 0.7 and
  // lbf_original_size 22 are what the tracker uses when the keys are absent, and scale_factor 1
  // from the file comes out as 1.2.
  const auto tracker = build(std::string(kValid) + kLbf +
                             "max_processed_width: 640\nmax_processed_height: 480\nscale_factor: 1\nbase_angle: 2\n"
                             "min_detection_period: 0.25\nmax_detection_period: 7\nmove_detection_threshold: 3\n");
  EXPECT_EQ(made.id, 0);
  EXPECT_EQ(made.path, dataRoot() + "fda.bin");
  EXPECT_FALSE(tracker->detector.empty());
  const nyx::LbfDetectorParams& p = tracker->detection_params;
  EXPECT_EQ(p.min_size, cv::Size(40, 40));
  EXPECT_EQ(p.max_size, cv::Size(400, 400));
  EXPECT_EQ(p.min_neighbors, 2);
  EXPECT_EQ(p.lbf_threshold, 0.7f);
  EXPECT_EQ(p.scale_factor, 1.2f);
  EXPECT_EQ(p.lbf_original_size, cv::Size(22, 22));
  EXPECT_EQ(p.base_angle, 2);
  EXPECT_EQ(tracker->max_processed_width, 640);
  EXPECT_EQ(tracker->max_processed_height, 480);
  EXPECT_EQ(tracker->min_detection_period, 0.25f);
  EXPECT_EQ(tracker->max_detection_period, 7);
  EXPECT_EQ(tracker->move_detection_threshold, 3);
  EXPECT_EQ(tracker->params.good_threshold, 0.9f);
  EXPECT_EQ(tracker->params.max_weak_count_wait, 10);

  // Given explicitly, lbf_threshold 0.9, scale_factor 1.5 and lbf_original_size 30 are kept as
  // they are, the last as a 30 x 30 size.
  const auto tuned = build(std::string(kValid) + kLbf + "lbf_threshold: 0.9\nscale_factor: 1.5\nlbf_original_size: 30\n");
  EXPECT_EQ(tuned->detection_params.lbf_threshold, 0.9f);
  EXPECT_EQ(tuned->detection_params.scale_factor, 1.5f);
  EXPECT_EQ(tuned->detection_params.lbf_original_size, cv::Size(30, 30));
}

// Lays out n points in rows of 10, spaced 6 apart from (x0, y0); grid(70, 100, 80) spans x 100 to
// 154 and y 80 to 116.
std::vector<cv::Point2d> grid(int n, double x0, double y0) {
  std::vector<cv::Point2d> p;
  for (int i = 0; i < n; ++i) p.emplace_back(x0 + (i % 10) * 6, y0 + (i / 10) * 6);
  return p;
}

TEST(FDATrackerCapturer, OnlyStatesGoodOnTheFrameJustTrackedBecomeSamples) {
  const nyx::fitter::Pose pose{0, 0, 0, 0.1f, 0.2f, 0.3f};
  const cv::Ptr<nyx::fitter::IShape> shape =
      cv::makePtr<FixedShape>(nyx::fitter::keyPointsFromLbf68(grid(70, 100, 80)), pose);
  // Of the three states only id 4 is both good and on frame 9; id 5 is from frame 8 and id 6 is
  // not good.
  std::vector<TrackState> states(3);
  const struct {
    std::int32_t id, frame;
    bool good;
  } rows[] = {{4, 9, true}, {5, 8, true}, {6, 9, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    states[i].id = rows[i].id;
    states[i].frame_id = rows[i].frame;
    states[i].good = rows[i].good;
    states[i].shape = shape;
    states[i].rect_x = 130, states[i].rect_y = 110, states[i].rect_width = 60, states[i].rect_height = 60;
  }
  const imaget::ImagePtr image =
      imaget::makeImageFromMat(cv::Mat(240, 320, CV_8UC3, cv::Scalar(80, 90, 100)), false, false);
  // 9 is the current frame id that each state's frame_id is compared against.
  const std::vector<RawSample> samples = zorb::lumivex::samplesOfStates(states, 9, image, false, false);
  ASSERT_EQ(samples.size(), 1u);
  apiException* ex = nullptr;
  EXPECT_EQ(samples[0].id(), 4);
  EXPECT_EQ(samples[0].getScore(&ex), 1.0f);
  EXPECT_EQ(samples[0].getType(&ex), 0);
  float yaw = 0, pitch = 0, roll = 0;
  samples[0].getAngles(&yaw, &pitch, &roll, &ex);
  // Yaw comes from the pose's fifth value, 0.2 rad, about 11.46 degrees, and roll from the fourth,
  // 0.1 rad.
  EXPECT_EQ(yaw, static_cast<float>(static_cast<double>(0.2f * 180.0f) / CV_PI));
  EXPECT_EQ(roll, static_cast<float>(static_cast<double>(0.1f * 180.0f) / CV_PI));
  EXPECT_EQ(ex, nullptr);
}

// The capturer is built from one fake detection; setParameter is refused for every name, known or
// not, and both manual captures are refused.
TEST(FDATrackerCapturer, RefusedOperations) {
  MadeFitter made;
  zorb::lumivex::ScopedFitterMakers makers(recordingMakers(made));
  const std::string path = lumivex_test::makeTempDir() + "/fda.ini";
  std::ofstream(path) << "%YAML:1.0\n" << kValid << "fake_detections_cnt: 1\nfake_rect_size0: 0.5\n";
  cv::FileStorage storage(path, cv::FileStorage::READ);
  zorb::lumivex::FDATrackerCapturer capturer(nyx::utils::OverridableConfig(&storage), dataRoot());
  EXPECT_EQ(capturer.getTypeImpl(), 0);
  for (const char* name : {"min_size", "unknown"})
    EXPECT_EQ(messageOf([&] { capturer.setParameterImpl(name, 1); }),
              "Error 'runtime parameters changing is not supported for tracker', error code: 0xaf80fa53.");
  EXPECT_EQ(messageOf([&] { capturer.manualCaptureEyesImpl(nullptr, {}, {}); }),
            "Error 'Capturer::manualCapture not supported for this capturer', error code: 0x4452754e.");
  EXPECT_EQ(codeOf([&] { capturer.manualCapturePointsImpl(nullptr, {}); }), 0x9b38597fu);
  EXPECT_EQ(capturer.tracker().fake_detections.size(), 1u);
}

}  // namespace
