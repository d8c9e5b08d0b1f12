/*
 * Checks the detector size settings and the fld capturer built by Capturer::createCapturer.
 * Front-end and fitter creation go through ScopedFitterMakers to Made, which records the detector,
 * points source, fitter count and maximum size it is handed, and wraps the detector in BoxesOnly.
 * Root makes a temporary data root with the ini two directories below it and a "haar" link to the
 * system's OpenCV cascades. Relative paths in the ini therefore resolve as "conf/c/../../" plus
 * the name. The tests cover the order of configuration checks by error code, what each builder
 * hands the front end, iris loading by capturer type, right-profile samples, run-time parameters,
 * the BLF and tracker kinds, and a cascade run on a photo.
 */
#include "capturers/fld_capturer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <memory>
#include <string>
#include <vector>

#include "capturers/detector_settings.hpp"
#include "capturers/fitter_makers.hpp"
#include "detectors/blf_adapter.hpp"
#include "detectors/cascade_classifier_face_detector.hpp"
#include "inference/model_keys.hpp"
#include "support/detector_model_writer.hpp"
#include "support/lbf_model_writer.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::Capturer;
using zorb::lumivex::RawSample;

namespace {

// Stands in for the detector-plus-fitters front end: runs the face detector
// and reports its boxes (without landmarks) as upright rectangles; setters
// go to the face detector.
class BoxesOnly : public nyx::FaceAndLandmarksDetector {
 public:
  explicit BoxesOnly(std::shared_ptr<nyx::NyxFaceDetector> d) : detector(std::move(d)) {}
  // Each box (x, y, w, h) becomes a rotated rect centred at (x + w/2, y + h/2) with angle 0, so
  // kStatic's box (50, 20, 40, 40) gives centre (70, 40) and size 40 x 40; the id is always 4 and
  // no landmarks are set.
  std::vector<Face> detect(const imaget::ImagePtr& image) override {
    std::vector<nyx::NyxFaceDetector::Face> found;
    detector->detect(image, found);
    std::vector<Face> out;
    for (const auto& f : found) {
      Face face;
      face.id = 4;
      face.rect = cv::RotatedRect(cv::Point2f(f.rect.x + f.rect.width / 2.f, f.rect.y + f.rect.height / 2.f),
                                  cv::Size2f(f.rect.width, f.rect.height), 0);
      out.push_back(face);
    }
    return out;
  }
  // Only counts calls, so a test can see that resetHistoryImpl reaches the front end.
  void reset() override { ++resets; }
  void setMinNeighbors(int v) override { detector->setMinNeighbors(v); }
  void setMinSize(double v) override { detector->setMinSize(v); }
  void setMaxSize(int v) override { detector->setMaxSize(v); }
  void setScaleFactor(double v) override { detector->setScaleFactor(v); }
  // The value is recorded before it is forwarded, so a threshold the detector then refuses still
  // appears in thresholds.
  void setThreshold(double v) override {
    thresholds.push_back(v);
    detector->setThreshold(v);
  }
  std::shared_ptr<nyx::NyxFaceDetector> detector;
  int resets = 0;
  std::vector<double> thresholds;
};

class NoopFitter : public nyx::fitter::IFitter {
 public:
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return -1; }
};

// A fitter with a mean shape of a few points.
class MeanShapeFitter : public NoopFitter {
 public:
  // A mean shape with eyes at (10, 10) and (30, 10), five points, and a 30 x 30 rect centred at
  // (20, 22).
  class Shape : public nyx::fitter::IShape {
   public:
    NyxKeyPoints getKeyPoints() const override { return nyx::fitter::keyPointsFromTwoPoints({10, 10}, {30, 10}); }
    std::vector<cv::Point3f> getPoints3D() const override { return {}; }
    std::vector<cv::Point2f> getPoints() const override { return {{10, 10}, {30, 10}, {20, 25}, {12, 35}, {28, 35}}; }
    void getEyes(cv::Point2f& a, cv::Point2f& b) const override {
      a = {10, 10};
      b = {30, 10};
    }
    nyx::fitter::Pose getPose() const override { return {}; }
    cv::RotatedRect getRect() const override { return cv::RotatedRect({20, 22}, {30, 30}, 0); }
  };
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return cv::makePtr<Shape>(); }
};

// What the builders handed to the front end, and the makers that record it.
struct Made {
  std::shared_ptr<nyx::NyxFaceDetector> detector;
  // Stays -100 until the combined maker runs.
  std::int32_t points_source = -100;
  std::size_t fitters = 0;
  cv::Size max_size;
  std::vector<std::string> lbf_paths;
  int iris_loads = 0;
  std::shared_ptr<BoxesOnly> front_end;
  // The lambdas capture this, so Made must outlive the ScopedFitterMakers holding them; each
  // combined call replaces the recorded detector and front end.
  zorb::lumivex::FitterMakers makers() {
    zorb::lumivex::FitterMakers m;
    m.combined = [this](std::shared_ptr<nyx::NyxFaceDetector> d, std::int32_t source,
                        const zorb::lumivex::FitterList& f, cv::Size max) {
      detector = d;
      points_source = source;
      fitters = f.size();
      max_size = max;
      front_end = std::make_shared<BoxesOnly>(d);
      return std::shared_ptr<nyx::FaceAndLandmarksDetector>(front_end);
    };
    // Paths are appended in call order, so a test can see which LBF fitters were loaded before a
    // failure.
    m.lbf = [this](const std::string& path) {
      lbf_paths.push_back(path);
      return std::make_shared<NoopFitter>();
    };
    m.iris = [this](const std::string&, const nyx::utils::InferenceSettings&) {
      ++iris_loads;
      return std::make_shared<NoopFitter>();
    };
    return m;
  }
};

// An ini file two levels below a data root that holds the cascades of the
// system's OpenCV data under "haar/".
struct Root {
  std::string root = lumivex_test::makeTempDir();
  // The results of mkdir and symlink are not checked; the cascade tests rely on the link target
  // existing.
  Root() {
    mkdir((root + "/conf").c_str(), 0755);
    mkdir((root + "/conf/c").c_str(), 0755);
    symlink("/usr/share/opencv4/haarcascades", (root + "/haar").c_str());
  }
  // Every call rewrites the same conf/c/fld.ini, so only the latest body exists on disk.
  std::string ini(const std::string& body) const {
    const std::string path = root + "/conf/c/fld.ini";
    std::ofstream(path) << "%YAML:1.0\ncapturer_impl_name: \"fld_capturer\"\n" << body;
    return path;
  }
  std::unique_ptr<Capturer> make(const std::string& body, int count = 0, const char* const* keys = nullptr,
                                 const double* values = nullptr) const {
    return Capturer::createCapturer(ini(body).c_str(), count, keys, values);
  }
};

const char* const kAngles =
    "detector_type: \"cc4_with_angles\"\nmin_neighbors: 3\nmin_size: 30\nmax_size: 300\nlbf_detector_file: \"d\"\n";
const char* const kTracker = "detector_type: \"nyx_tracker\"\nmin_neighbors: 3\nmin_size: 30\nmax_size: 300\n";

// A 40 x 40 box at (50, 20) inside a 200 x 100 image.
const char* const kStatic =
    "detector_type: \"static_face\"\nimage_width: 200\nimage_height: 100\nrect_x: 50\nrect_y: 20\n"
    "rect_width: 40\nrect_height: 40\n";

}  // namespace

TEST(DetectorSettingsTest, SizeChecksInTheirOrder) {
  const std::string dir = lumivex_test::makeTempDir();
  const struct {
    const char* body;
    std::uint32_t code;
  } cases[] = {{"min_neighbors: 0\nmin_size: 0\nmax_size: 10\n", 0x102c0055},
               {"min_neighbors: 3\nmin_size: 0\nmax_size: 10\n", 0x602d46c1},
               {"min_neighbors: 3\nmin_size: 40\nmax_size: 40\n", 0x86ad08c7},
               {"min_neighbors: 3\nmin_size: 40\nmax_size: 41\n", 0}};
  // The same file is rewritten and reopened for each case; the order is min_neighbors, then
  // min_size, then max_size, which must exceed min_size, so 40 over 40 is refused and 40 over 41
  // passes.
  for (const auto& c : cases) {
    std::ofstream(dir + "/s.ini") << "%YAML:1.0\n" << c.body;
    cv::FileStorage fs(dir + "/s.ini", cv::FileStorage::READ);
    const nyx::utils::OverridableConfig config(&fs);
    if (c.code == 0)
      EXPECT_EQ(zorb::lumivex::readDetectorSizeSettings(config).max_size, 41);
    else
      EXPECT_EQ(codeOf([&] { zorb::lumivex::readDetectorSizeSettings(config); }), c.code) << c.body;
  }
  // With max_size absent the min_neighbors check still fails first.
  std::ofstream(dir + "/s.ini") << "%YAML:1.0\nmin_neighbors: 0\nmin_size: 0\n";
  cv::FileStorage fs(dir + "/s.ini", cv::FileStorage::READ);
  const nyx::utils::OverridableConfig config(&fs);
  EXPECT_EQ(messageOf([&] { zorb::lumivex::readDetectorSizeSettings(config); }),
            "Assertion 'min_neighbors > 0' failed (error creating Capturer: wrong value for `min_neighbors`. It must "
            "be greater than 0 ), error code: 0x102c0055.");
  // A key missing from the file reads as empty and is refused.
  EXPECT_EQ(messageOf([&] { zorb::lumivex::readRequiredString(config, "esr_file"); }),
            "Assertion '!esr_file.empty()' failed (error creating Capturer: esr_file not specified ), error code: "
            "0x1d22dfd6.");
}

TEST(FLDCapturerTest, ConstructionChecks) {
  Root root;
  Made made;
  zorb::lumivex::ScopedFitterMakers scope(made.makers());
  // An unknown detector_type fails first on the missing capturer_type.
  EXPECT_EQ(messageOf([&] { root.make("detector_type: \"xyz\"\n"); }),
            "Error 'error creating Capturer: wrong value for `capturer_type`. It must be `frontal`, `left_profile` or "
            "`right_profile`', error code: 0x29ca2af4.");
  const std::string frontal = "capturer_type: \"frontal\"\n";
  const std::string left = "capturer_type: \"left_profile\"\n";
  const struct {
    std::string body;
    std::uint32_t code;
  } cases[] = {
      {frontal + "detector_type: \"CC\"\n", 0x89dd94c8},
      {frontal + "detector_type: \"cc\"\nmin_neighbors: 0\nmin_size: 0\n", 0x102c0055},
      {frontal + "detector_type: \"cc\"\nmin_neighbors: 3\nmin_size: 30\nmax_size: 30\n", 0x86ad08c7},
      {left + kStatic + "max_processed_width: -1\n", 0xaad95172},
      {left + kStatic + "max_processed_height: -1\n", 0x9173ed8b},
      {frontal + kStatic, 0x1d22dfd6},  // fitter_type required for frontal capturers
      {frontal + kStatic + "fitter_type: \"other\"\n", 0x1334456e},
      {frontal + kStatic + "fitter_type: \"esr\"\n", 0x1d22dfd6},
      {left + "detector_type: \"static_face\"\nimage_width: 100\nimage_height: 100\nrect_x: 100\nrect_y: 0\n"
              "rect_width: 20\nrect_height: 20\n",
       0xa577d40a},
      {left + "detector_type: \"static_face\"\nimage_width: 100\nimage_height: 0\n", 0x8a6e4e65},
      {left + "detector_type: \"cc4\"\nmin_neighbors: 3\nmin_size: 30\nmax_size: 300\nlbf_detector_file: \"d\"\n"
              "one_face: \"True\"\n",
       0x85c1450a},
      {left + "detector_type: \"cc4\"\nmin_neighbors: 3\nmin_size: 30\nmax_size: 300\nlbf_detector_file: \"d\"\n"
              "scale_factor: 1.0\n",
       0x7692885e},
      {left + "detector_type: \"cc\"\nmin_neighbors: 3\nmin_size: 30\nmax_size: 300\n", 0x1d22dfd6},
      {left + "detector_type: \"uld\"\n", 0x6a5e143f},  // the settings tree checks first
      {left + kAngles, 0x5658e202},
      {left + kAngles + "scale_factor: 1.1\nlbf_threshold: 0.9\nlbf_original_size: 22\nmax_processed_width: 0\n",
       0xb1c4e109},
      {left + kAngles + "scale_factor: 1.1\nlbf_threshold: 0.9\nlbf_original_size: 22\nmax_processed_width: 640\n"
                        "max_processed_height: 480\nfitter_type: \"singlelbf\"\n",
       0x5073501a},
      {left + kTracker, 0xbaa5a090},
      {frontal + kTracker + "detector_sub_type: \"xyz\"\n", 0x9fbc0694},
      {frontal + kTracker + "max_occlusion_time_wait: -1\n", 0x6c3c4d07},
  };
  // The cases show that detector_type is matched case-sensitively ("CC" is refused), that a static
  // rect starting at x 100 in a 100-wide image and an image height of 0 are refused, that one_face
  // given as text and scale_factor 1.0 are refused, and that the tracker kind is refused for a
  // profile capturer.
  for (const auto& c : cases) EXPECT_EQ(codeOf([&] { root.make(c.body); }), c.code) << c.body;
  EXPECT_EQ(messageOf([&] { root.make(frontal + kTracker + "min_detection_period: -1\n"); }),
            "Assertion 'min_detection_period >= 0' failed (error creating Capturer: wrong value for "
            "`min_detection_period`. It must be at least 0 ), error code: 0xf707c900.");
}

TEST(FLDCapturerTest, BuildersHandTheirPartsToTheFrontEnd) {
  Root root;
  Made made;
  zorb::lumivex::ScopedFitterMakers scope(made.makers());
  // A profile cascade capturer needs no fitter_type.
  const std::string cascade =
      "detector_type: \"cc\"\nmin_neighbors: 3\nmin_size: 30\nmax_size: 300\n"
      "cascade: \"haar/haarcascade_frontalface_default.xml\"\n";
  // A profile cascade capturer hands the front end an undefined points source, no fitters, and a
  // CascadeClassifierFaceDetector.
  ASSERT_NE(root.make("capturer_type: \"left_profile\"\n" + cascade), nullptr);
  EXPECT_EQ(made.points_source, NyxKeyPoints::PS_UNDEFINED);
  EXPECT_EQ(made.fitters, 0u);
  EXPECT_NE(dynamic_cast<nyx::CascadeClassifierFaceDetector*>(made.detector.get()), nullptr);

  // "doublelbf" loads the first fitter before the second key is found missing.
  made.lbf_paths.clear();
  EXPECT_EQ(codeOf([&] {
              root.make("capturer_type: \"frontal\"\nfitter_type: \"doublelbf\"\nlbf_fitter1_file: \"l1\"\n" + cascade);
            }),
            0x1d22dfd6u);
  // The path is the ini directory plus "../../l1" as plain text, with no normalisation.
  EXPECT_EQ(made.lbf_paths, std::vector<std::string>{root.root + "/conf/c/../../l1"});
  ASSERT_NE(root.make("capturer_type: \"frontal\"\nfitter_type: \"doublelbf\"\nlbf_fitter1_file: \"l1\"\n"
                      "lbf_fitter2_file: \"l2\"\nmax_processed_width: 640\n" +
                      cascade),
            nullptr);
  // Two LBF fitters give the PS_LBF68_29 points source, and a width of 640 without a height gives
  // a maximum size of 640 x 0.
  EXPECT_EQ(made.points_source, NyxKeyPoints::PS_LBF68_29);
  EXPECT_EQ(made.fitters, 2u);
  EXPECT_EQ(made.max_size, cv::Size(640, 0));

  // The static rectangle may reach outside the image.
  ASSERT_NE(root.make("capturer_type: \"left_profile\"\ndetector_type: \"static_face\"\nimage_width: 100\n"
                      "image_height: 50\nrect_x: -10\nrect_y: 0\nrect_width: 20\nrect_height: 20\n"),
            nullptr);
  std::vector<nyx::NyxFaceDetector::Face> faces;
  // made.detector is the static detector from the last make, run here without the front end; it
  // reports x -10 unchanged.
  made.detector->detect(imaget::makeImageFromMat(cv::Mat(50, 100, CV_8UC3, cv::Scalar::all(0)), false, false), faces);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].rect, cv::Rect(-10, 0, 20, 20));
}

TEST(FLDCapturerTest, IrisFitterOnlyForFrontalCapturers) {
  Root root;
  Made made;
  zorb::lumivex::ScopedFitterMakers scope(made.makers());
  const std::string iris = "iris_enabled: 1\niris_config_filepath: \"iris.yml\"\n";
  // A profile capturer ignores iris_enabled and loads nothing, even though iris.yml does not exist
  // yet.
  auto profile = root.make("capturer_type: \"left_profile\"\n" + iris + kStatic);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(made.iris_loads, 0);
  // A missing configuration file, then one without iris_file.
  EXPECT_EQ(codeOf([&] { root.make("capturer_type: \"frontal\"\n" + iris + kStatic); }), 0x4b1d9e03u);
  // iris.yml is written at the data root, which is where iris_config_filepath resolves.
  std::ofstream(root.root + "/iris.yml") << "%YAML:1.0\nnum_threads: 1\n";
  EXPECT_EQ(messageOf([&] { root.make("capturer_type: \"frontal\"\n" + iris + kStatic); }),
            "Assertion '!iris_file.empty()' failed, error code: 0x8a47181d.");
  std::ofstream(root.root + "/iris.yml") << "%YAML:1.0\niris_file: \"iris.enc\"\n";
  // With iris_file present the iris maker runs once, and the build then fails on the missing
  // fitter_type.
  EXPECT_EQ(codeOf([&] { root.make("capturer_type: \"frontal\"\n" + iris + kStatic); }), 0x1d22dfd6u);
  EXPECT_EQ(made.iris_loads, 1);
}

TEST(FLDCapturerTest, RightProfileSamplesComeBackFromTheMirror) {
  Root root;
  Made made;
  zorb::lumivex::ScopedFitterMakers scope(made.makers());
  auto capturer = root.make(std::string("capturer_type: \"right_profile\"\n") + kStatic);
  ASSERT_NE(capturer, nullptr);
  const auto image = imaget::makeImageFromMat(cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3)), false, false);
  // The sample rect is not the raw box: BoxesOnly reports centre (70, 40) and size 40, while the
  // right-profile sample has centre (111, 30) and size 84, type 2, and the front end's id 4.
  const std::vector<RawSample> samples = capturer->captureImpl(image);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].rotatedRect().center, cv::Point2f(111, 30));
  EXPECT_EQ(samples[0].rotatedRect().size, cv::Size2f(84, 84));
  EXPECT_TRUE(samples[0]._keypoints.empty());
  EXPECT_EQ(samples[0].type(), 2);
  EXPECT_EQ(samples[0].id(), 4);
  EXPECT_EQ(capturer->getTypeImpl(), 2);
  capturer->resetHistoryImpl();
  EXPECT_EQ(made.front_end->resets, 1);
  EXPECT_EQ(codeOf([&] { capturer->manualCaptureEyesImpl(image, {1, 1}, {2, 2}); }), 0xf882d67cu);
  EXPECT_EQ(codeOf([&] { capturer->manualCapturePointsImpl(image, {}); }), 0xa695f6dcu);
}

TEST(FLDCapturerTest, RunTimeParameters) {
  Root root;
  Made made;
  zorb::lumivex::ScopedFitterMakers scope(made.makers());
  auto capturer = root.make(std::string("capturer_type: \"left_profile\"\n") + kStatic);
  ASSERT_NE(capturer, nullptr);
  const struct {
    const char* name;
    double value;
    std::uint32_t code;
  } cases[] = {{"min_size", 0, 0xfb1ca83a},       {"max_size", 0.9, 0x579b4117},
               {"min_neighbors", 0, 0x9e691eb6},  {"scale_factor", 1.0, 0xde68dbd5},
               {"score_threshold", NAN, 0xc73da2ac}, {"foo", 1, 0x5bab8758},
               {"min_size", 40, 0x063749b4},      {"max_size", 3e10, 0x579b4117}};
  // max_size is refused at both 0.9 and 3e10, NaN is refused as a threshold, and min_size 40 gets
  // the same code as the later threshold of -5.
  for (const auto& c : cases)
    EXPECT_EQ(codeOf([&] { capturer->setParameterImpl(c.name, c.value); }), c.code) << c.name << " " << c.value;
  EXPECT_EQ(messageOf([&] { capturer->setParameterImpl("foo", 1); }),
            "Error 'Capturer::setParameter runtime changing parameter 'foo' is not supported', error code: "
            "0x5bab8758.");
  // Any number but NaN is a threshold; the static detector then refuses it.
  EXPECT_EQ(codeOf([&] { capturer->setParameterImpl("score_threshold", -5); }), 0x063749b4u);
  // Only -5 is recorded, so the earlier NaN threshold was refused before it reached the front end.
  EXPECT_EQ(made.front_end->thresholds, std::vector<double>{-5});
}

TEST(FLDCapturerTest, BlfKindReadsItsTreeIntoTheAdapter) {
  Root root;
  Made made;
  zorb::lumivex::ScopedFitterMakers scope(made.makers());
  // The BLF model is written enciphered under the front BLF key and linked as blf.bin at the data
  // root, where blf_detector_file resolves.
  const std::string model = lumivex_test::detector_models::writeEnciphered(
      lumivex_test::detector_models::blfOneAnchorModel(),
      nyx::inference::modelKey(nyx::inference::ModelKeyId::BLF_DETECTOR_FRONT), "fld_blf.bin");
  ASSERT_EQ(symlink(model.c_str(), (root.root + "/blf.bin").c_str()), 0);
  auto capturer = root.make(
      "capturer_type: \"left_profile\"\ndetector_type: \"blf\"\nblf_detector_file: \"blf.bin\"\n"
      "blf_id: \"blf-front\"\nscore_threshold: 0.5\ncoarse_score_threshold: 0.3\nnms_iou_threshold: 0.4\n");
  ASSERT_NE(capturer, nullptr);
  EXPECT_NE(dynamic_cast<nyx::BlfAdapter*>(made.detector.get()), nullptr);
  // A model that is not there fails in the adapter, after the tree's checks.
  EXPECT_NE(messageOf([&] {
              root.make("capturer_type: \"left_profile\"\ndetector_type: \"blf\"\nblf_detector_file: \"none\"\n"
                        "blf_id: \"blf-front\"\nscore_threshold: 0.5\ncoarse_score_threshold: 0.3\n"
                        "nms_iou_threshold: 0.4\n");
            }),
            "<no throw>");
}

TEST(FLDCapturerTest, TrackerKindOverABlfBackgroundDetector) {
  Root root;
  Made made;
  zorb::lumivex::ScopedFitterMakers scope(made.makers());
  const std::string model = lumivex_test::detector_models::writeEnciphered(
      lumivex_test::detector_models::blfOneAnchorModel(),
      nyx::inference::modelKey(nyx::inference::ModelKeyId::BLF_DETECTOR_FRONT), "tracker_blf.bin");
  ASSERT_EQ(symlink(model.c_str(), (root.root + "/blf.bin").c_str()), 0);
  // This inner scope's lbf maker returns MeanShapeFitter, and the outer scope's combined maker is
  // never called for the tracker kind, so made.detector stays null.
  zorb::lumivex::FitterMakers with_mean_shape;
  with_mean_shape.lbf = [&made](const std::string& path) {
    made.lbf_paths.push_back(path);
    return std::make_shared<MeanShapeFitter>();
  };
  zorb::lumivex::ScopedFitterMakers mean_shape_scope(with_mean_shape);
  const std::string tracker =
      std::string("capturer_type: \"frontal\"\n") + kTracker +
      "detector_sub_type: \"blf\"\nblf_detector_file: \"blf.bin\"\nblf_id: \"blf-front\"\n"
      "score_threshold: 0.5\ncoarse_score_threshold: 0.3\nnms_iou_threshold: 0.4\n";
  // The fitter is checked after the background detector loaded.
  EXPECT_EQ(codeOf([&] { root.make(tracker + "fitter_type: \"doublelbf\"\n"); }), 0xcf6eb68du);
  EXPECT_EQ(codeOf([&] { root.make(tracker + "fitter_type: \"singlelbf\"\nlbf_fitter1_file: \"l1\"\n"
                                             "max_processed_height: -1\n"); }),
            0xb3b963aeu);
  auto capturer = root.make(tracker + "fitter_type: \"singlelbf\"\nlbf_fitter1_file: \"l1\"\n");
  ASSERT_NE(capturer, nullptr);
  // Two LBF loads are recorded across the three makes above.
  EXPECT_EQ(made.lbf_paths.size(), 2u);
  EXPECT_EQ(made.detector, nullptr);  // no combined front end
  EXPECT_EQ(capturer->getTypeImpl(), 0);
}

// The real front end over a cascade finds the astronaut's face; an LBF
// fitter chain needs eye points, which cascade detectors do not give.
TEST(FLDCapturerTest, CascadeAndTwoLbfFittersOnTheAstronaut) {
  Root root;
  namespace lbf = lumivex_test::lbfmodels;
  // The first recipe uses its default point count and the second 29 points, matching the file
  // names.
  lbf::Recipe first;
  lbf::Recipe second;
  second.num_points = 29;
  lbf::writeFile(root.root + "/lbf68.bin", lbf::modelBytes(first));
  lbf::writeFile(root.root + "/lbf29.bin", lbf::modelBytes(second));
  const std::string cascade =
      "detector_type: \"cc\"\nmin_neighbors: 3\nmin_size: 60\nmax_size: 2000\n"
      "cascade: \"haar/haarcascade_frontalface_alt2.xml\"\n";
  auto frontal = root.make("capturer_type: \"frontal\"\n" + cascade +
                           "fitter_type: \"doublelbf\"\nlbf_fitter1_file: \"lbf68.bin\"\n"
                           "lbf_fitter2_file: \"lbf29.bin\"\n");
  auto profile = root.make("capturer_type: \"left_profile\"\n" + cascade);
  ASSERT_NE(frontal, nullptr);
  ASSERT_NE(profile, nullptr);
  const cv::Mat photo = cv::imread(lumivex_test::dataDir() + "/face_photo/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  const auto image = imaget::makeImageFromMat(photo, false, false);
  // The frontal capturer's LBF chain asserts on the cascade boxes' eye flag, while the profile
  // capturer, with no fitters, returns samples of type 1 without keypoints.
  EXPECT_EQ(messageOf([&] { frontal->captureImpl(image); }),
            "Assertion 'detected_rects[i].eyes_flag' failed, error code: 0x00000000.");
  const std::vector<RawSample> samples = profile->captureImpl(image);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples[0].type(), 1);
  EXPECT_TRUE(samples[0]._keypoints.empty());
}
