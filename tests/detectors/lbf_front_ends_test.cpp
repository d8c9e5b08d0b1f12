// The LBF-backed face detectors: the cascade-style detector over the cached
// LBF detector, the LBF detector with angles and the combined detector.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detectors/cascade_classifier_face_detector4.hpp"
#include "detectors/combined_face_and_landmarks_detector.hpp"
#include "detectors/lbf_face_detector_with_angles.hpp"
#include "fitters/lbf_fitter.hpp"
#include "support/detector_model_writer.hpp"
#include "support/error_capture.hpp"
#include "support/lbf_model_writer.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace models = lumivex_test::detector_models;

// A shape whose key points are the two eyes it was fitted from.
class FakeShape : public fitter::IShape {
 public:
  // The two points stand in for the eyes: getKeyPoints, getPoints and getEyes all derive from
  // them, so a test can read back exactly what a fitter was given.
  FakeShape(cv::Point2f a, cv::Point2f b) : a_(a), b_(b) {}
  fitter::NyxKeyPoints getKeyPoints() const override { return fitter::keyPointsFromTwoPoints(a_, b_); }
  std::vector<cv::Point3f> getPoints3D() const override { return {}; }
  std::vector<cv::Point2f> getPoints() const override { return {a_, b_}; }
  void getEyes(cv::Point2f& first, cv::Point2f& second) const override {
    first = a_;
    second = b_;
  }
  // The tests read roll 0.1, yaw 0.2 and pitch 0.3 off the faces they get back, so these fixed
  // values show that the detectors carry the fitted pose into each face.
  fitter::Pose getPose() const override { return {1, 2, 3, 0.1f, 0.2f, 0.3f}; }
  cv::RotatedRect getRect() const override { return {}; }

 private:
  cv::Point2f a_, b_;
};

// Records what it was asked to fit.
class FakeFitter : public fitter::IFitter {
 public:
  // Each call appends one rect and one focal, so a test can check the box and focal the detector
  // handed over. The returned shape's eyes sit at the box centre and one pixel to its right.
  cv::Ptr<fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect rect, float focal) override {
    rects.push_back(rect);
    focals.push_back(focal);
    return cv::makePtr<FakeShape>(rect.center, rect.center + cv::Point2f(1, 0));
  }
  // Records the hint, then delegates to fit, so the rects and focals from this path stay in step
  // with the hints.
  cv::Ptr<fitter::IShape> fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect, fitter::NyxKeyPoints hint,
                                        float focal) override {
    hints.push_back(hint);
    return fit(std::move(image), rect, focal);
  }
  // Records the eye pair and the focal but no rect. Focals therefore counts calls to fit and to
  // fitByEyes together.
  cv::Ptr<fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f a, cv::Point2f b, float focal) override {
    eyes.push_back({a, b});
    focals.push_back(focal);
    return cv::makePtr<FakeShape>(a, b);
  }
  cv::Ptr<fitter::IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return 7; }

  // Public, so tests inspect them after detect returns. Each vector grows by one entry per
  // recorded call.
  std::vector<cv::RotatedRect> rects;
  std::vector<fitter::NyxKeyPoints> hints;
  std::vector<std::vector<cv::Point2f>> eyes;
  std::vector<float> focals;
};

// Gives chosen faces and records the size of the image it searched.
class FakeDetector : public NyxFaceDetector {
 public:
  // Stores the size of the image it actually searched, which shows whether and how far the caller
  // downscaled. It then hands back the preset faces and the preset result.
  bool detect(const imaget::ImagePtr& image, std::vector<Face>& out) override {
    seen.push_back(cv::Size(image->cols, image->rows));
    out = faces;
    return result;
  }
  bool empty() const override { return is_empty; }
  void setMinNeighbors(int) override {}
  void setMinSize(double) override {}
  void setMaxSize(int) override {}
  void setScaleFactor(double) override {}
  // Tests expect this code to surface from the combined detector's setThreshold, which shows the
  // call reaches the wrapped detector.
  void setThreshold(double) override {
    throw utils::rassert::Error(0x68514ee2u, "threshold changing is not supported for this capturer");
  }

  std::vector<Face> faces;
  bool result = true;
  bool is_empty = false;
  std::vector<cv::Size> seen;
};

// cv::Mat takes rows before columns, so height comes first here.
imaget::ImagePtr greyImage(int width, int height) {
  return imaget::makeImageFromMat(cv::Mat(height, width, CV_8UC1, cv::Scalar(0)), false, false);
}

// Eyes at fixed points (12,14) and (22,14). The flag decides whether a detector may use them; the
// LBF-fitter path asserts on it.
NyxFaceDetector::Face faceAt(cv::Rect rect, bool eyes) {
  NyxFaceDetector::Face f;
  f.rect = rect;
  f.eyes_flag = eyes;
  f.points[0] = cv::Point2f(12, 14);
  f.points[1] = cv::Point2f(22, 14);
  return f;
}

// Writes a model built from the default recipe to a file in a temporary directory, then loads a
// real LbfFitter from that file.
std::shared_ptr<fitter::IFitter> lbfFitter() {
  const std::string path = lumivex_test::makeTempDir() + "/lbf.bin";
  lumivex_test::lbfmodels::writeFile(path, lumivex_test::lbfmodels::modelBytes(lumivex_test::lbfmodels::Recipe()));
  return std::make_shared<fitter::LbfFitter>(path);
}

// A detector file with one constant tree. The tests rely on it giving at least one detection on a
// blank image at threshold 0.5.
std::string acceptingDetectorFile() {
  models::LbfDetectorFile f;
  f.trees = {models::constantLbfTree(1, 1.f, 0.f)};
  const std::string path = lumivex_test::makeTempDir() + "/detector.bin";
  lumivex_test::netfile::writeFile(path, models::lbfDetectorFile(f));
  return path;
}

// The fitter list may be empty or hold one fitter of any kind; holding more than one requires
// every fitter to be LBF. Null or empty detectors, negative size limits and null fitters each trip
// their own assertion.
TEST(CombinedFaceAndLandmarksDetector, ConstructionChecks) {
  auto detector = std::make_shared<FakeDetector>();
  auto emptyDetector = std::make_shared<FakeDetector>();
  emptyDetector->is_empty = true;
  const auto fake = std::make_shared<FakeFitter>();
  const auto lbf = lbfFitter();
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  // These plain assertions all report code 0, so only the text before this suffix differs between
  // cases.
  const std::string tail = "' failed, error code: 0x00000000.";
  const Case cases[] = {
      {[&] { CombinedFaceAndLandmarksDetector(nullptr, 0, {}, {}); }, "Assertion 'face_detector" + tail},
      {[&] { CombinedFaceAndLandmarksDetector(emptyDetector, 0, {}, {}); }, "Assertion '!face_detector->empty()" + tail},
      {[&] { CombinedFaceAndLandmarksDetector(detector, 0, {}, {-1, 0}); },
       "Assertion 'max_image4detector_size.width >= 0" + tail},
      {[&] { CombinedFaceAndLandmarksDetector(detector, 0, {}, {0, -1}); },
       "Assertion 'max_image4detector_size.height >= 0" + tail},
      {[&] { CombinedFaceAndLandmarksDetector(detector, 0, {lbf, nullptr}, {}); }, "Assertion '_fitters[i]" + tail},
      {[&] { CombinedFaceAndLandmarksDetector(detector, 0, {lbf, fake}, {}); },
       "Assertion '_fitters.size() == 1 || all_fitters_lbf" + tail},
      {[&] { CombinedFaceAndLandmarksDetector(detector, 0, {fake}, {}); }, "<no throw>"},
  };
  // messageOf returns the thrown error's message, or "<no throw>" when building succeeds.
  for (const Case& c : cases) EXPECT_EQ(messageOf(c.build), c.message);
}

// The 640x480 image with a 320x240 limit is searched at half size, so the box {10,10,20,20}
// (centre 20,20, side 20) comes back doubled to centre 40,40, side 40. A zero width means no limit
// on width, and height 480 already fits, so the second case runs at full size.
TEST(CombinedFaceAndLandmarksDetector, DownscaleAndBoxesBack) {
  struct Case {
    cv::Size limit;
    cv::Size seen;
    cv::RotatedRect rect;
  };
  const Case cases[] = {
      {{320, 240}, {320, 240}, cv::RotatedRect({40, 40}, {40, 40}, 0)},
      {{0, 480}, {640, 480}, cv::RotatedRect({20, 20}, {20, 20}, 0)},
  };
  for (const Case& c : cases) {
    auto detector = std::make_shared<FakeDetector>();
    detector->faces = {faceAt({10, 10, 20, 20}, false)};
    const auto fake = std::make_shared<FakeFitter>();
    // With PS_ESR and a single plain fitter, the fitter is reached through fitWithParams with a
    // two-point hint built from the face's eyes.
    CombinedFaceAndLandmarksDetector combined(detector, fitter::NyxKeyPoints::PS_ESR, {fake}, c.limit);
    const auto faces = combined.detect(greyImage(640, 480));
    ASSERT_EQ(detector->seen.size(), 1u);
    EXPECT_EQ(detector->seen[0], c.seen);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].rect.center, c.rect.center);
    EXPECT_EQ(faces[0].rect.size, c.rect.size);
    // One plain fitter fits from the box brought back, with a two-point hint.
    ASSERT_EQ(fake->rects.size(), 1u);
    EXPECT_EQ(fake->rects[0].size, c.rect.size);
    // The focal is the full image width, even when the search ran on a downscaled copy.
    EXPECT_EQ(fake->focals[0], 640.f);
    ASSERT_EQ(fake->hints.size(), 1u);
    EXPECT_EQ(fake->hints[0].points.size(), 2u);
    EXPECT_FLOAT_EQ(faces[0].roll, 0.1f);
    EXPECT_FLOAT_EQ(faces[0].pitch, 0.3f);
  }
}

TEST(CombinedFaceAndLandmarksDetector, DetectFailures) {
  auto detector = std::make_shared<FakeDetector>();
  detector->faces = {faceAt({10, 10, 20, 20}, false)};
  // With an LBF fitter, a face whose eyes_flag is false fails an assertion instead of being
  // fitted.
  CombinedFaceAndLandmarksDetector withLbf(detector, fitter::NyxKeyPoints::PS_LBF68, {lbfFitter()}, {});
  EXPECT_EQ(messageOf([&] { withLbf.detect(greyImage(64, 48)); }),
            "Assertion 'detected_rects[i].eyes_flag' failed, error code: 0x00000000.");
  // A detector that reports failure makes detect assert rather than return an empty list.
  detector->result = false;
  EXPECT_EQ(messageOf([&] { withLbf.detect(greyImage(64, 48)); }), "Assertion 'detected' failed, error code: 0x00000000.");
  EXPECT_EQ(codeOf([&] { withLbf.setThreshold(0.5); }), 0x68514ee2u);
  // Without fitters the faces come back with empty key points.
  detector->result = true;
  // Key-point type 0 with no fitters: faces are still returned, just without fitting.
  CombinedFaceAndLandmarksDetector bare(detector, 0, {}, {});
  const auto faces = bare.detect(greyImage(64, 48));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(faces[0].keypoints.empty());
}

// Every raw LBF detection becomes one face, in the same order, with its rect and eyes copied,
// eyes_flag set and score 1.0.
TEST(CascadeClassifierFaceDetector4, ReportsEveryLbfDetectionWithItsEyes) {
  EXPECT_EQ(messageOf([] { CascadeClassifierFaceDetector4("", LbfDetectorParams()); }),
            "Assertion '!lbf_detector_file.empty()' failed, error code: 0x00000000.");
  LbfDetectorParams params;
  params.lbf_threshold = 0.5f;
  const std::string path = acceptingDetectorFile();
  CascadeClassifierFaceDetector4 detector(path, params);
  EXPECT_FALSE(detector.empty());
  const auto image = greyImage(120, 120);
  // The detector is queried directly with the same params, giving the reference list the wrapped
  // detect is compared against.
  const auto direct = detector.getDetector()->detect(image, params, cv::Mat());
  std::vector<NyxFaceDetector::Face> faces;
  ASSERT_TRUE(detector.detect(image, faces));
  ASSERT_FALSE(direct.empty());
  ASSERT_EQ(faces.size(), direct.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    EXPECT_EQ(faces[i].rect, direct[i].rect);
    EXPECT_TRUE(faces[i].eyes_flag);
    EXPECT_EQ(faces[i].points[0], direct[i].eyes[0]);
    EXPECT_EQ(faces[i].points[1], direct[i].eyes[1]);
    EXPECT_EQ(faces[i].score, 1.0f);
  }
  detector.setThreshold(0.25);
  // 47.9 is truncated to 47, and the minimum size becomes a 47x47 square.
  detector.setMinSize(47.9);
  EXPECT_EQ(detector.getParams().lbf_threshold, 0.25f);
  EXPECT_EQ(detector.getParams().min_size, cv::Size(47, 47));
}

// A 10x10 box at the origin; only the eye positions matter for grouping.
detector::DetectedFace withEyes(cv::Point2f a, cv::Point2f b) {
  detector::DetectedFace f(cv::Rect(0, 0, 10, 10));
  f.eyes_flag = true;
  f.eyes[0] = a;
  f.eyes[1] = b;
  return f;
}

TEST(LBFFaceDetectorWithAngles, EyeGrouping) {
  // Eye distance 60 (limit 18): eyes 2 and 3 pixels apart merge at the means.
  const auto merged = groupByEyes({withEyes({100, 100}, {160, 100}), withEyes({102, 100}, {160, 103})}, 0);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].eyes[0], cv::Point2f(101, 100));
  EXPECT_EQ(merged[0].eyes[1], cv::Point2f(160, 101.5f));
  // 20 pixels apart stay two faces; a minimum of 2 drops groups of one.
  EXPECT_EQ(groupByEyes({withEyes({100, 100}, {160, 100}), withEyes({120, 100}, {180, 100})}, 0).size(), 2u);
  EXPECT_EQ(groupByEyes({withEyes({100, 100}, {160, 100}), withEyes({120, 100}, {180, 100})}, 2).size(), 0u);
  // One detection passes without an eye check; two need eyes.
  detector::DetectedFace noEyes(cv::Rect(0, 0, 5, 5));
  EXPECT_EQ(groupByEyes({noEyes}, 0).size(), 1u);
  EXPECT_EQ(messageOf([&] { groupByEyes({noEyes, noEyes}, 0); }),
            "Assertion 'objects[i].eyes_flag' failed, error code: 0x00000000.");
}

TEST(LBFFaceDetectorWithAngles, SearchesADownscaledImageAndFitsOnTheFullOne) {
  const std::string path = acceptingDetectorFile();
  const auto fake = std::make_shared<FakeFitter>();
  LbfDetectorParams params;
  params.lbf_threshold = 0.5f;
  params.min_size = cv::Size(300, 300);
  // The key-point type is taken from the points_source of a two-point key-point set.
  const std::int32_t source = fitter::keyPointsFromTwoPoints({0, 0}, {1, 0}).points_source;
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  const Case cases[] = {
      {[&] { LBFFaceDetectorWithAngles(source, {}, params, path, 640, 480); },
       "Assertion '_fitters.size() > 0' failed, error code: 0x00000000."},
      {[&] { LBFFaceDetectorWithAngles(source, {nullptr}, params, path, 640, 480); },
       "Assertion '_fitters[i]' failed, error code: 0x00000000."},
      {[&] { LBFFaceDetectorWithAngles(source, {fake}, params, path, 0, 0); },
       "Assertion '_max_processed_width >= 1 && _max_processed_height >= 1' failed, error code: 0xa3c1e27b."},
  };
  // An empty fitter list, a null fitter and a zero processing size are each rejected; the size
  // check carries its own non-zero code.
  for (const Case& c : cases) EXPECT_EQ(messageOf(c.build), c.message);

  // Limited to 640x480, the detector searches a downscaled copy of the 1280x720 image but fits on
  // the full image.
  LBFFaceDetectorWithAngles detector(source, {fake}, params, path, 640, 480);
  const auto image = greyImage(1280, 720);
  const auto faces = detector.detect(image);
  // The same search on the image scaled by 1120 / 2000, boxes and eyes back.
  utils::LbfDetectorLoader direct(path);
  // The reference repeats the same search at the same scale, grouping with a minimum of 0 so that
  // single detections are kept.
  const auto found = groupByEyes(direct->detect(imaget::scaleImage(image, 1120.f / 2000.f), params, cv::Mat()), 0);
  ASSERT_FALSE(found.empty());
  ASSERT_EQ(faces.size(), found.size());
  // The inverse factor, about 1.786, maps boxes and eyes from the scaled search back onto the full
  // image.
  const float c = 2000.f / 1120.f;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const cv::Rect& r = found[i].rect;
    // Boxes become rotated rects centred at x + width/2, so a box at x 10 of width 20 has its
    // centre at 20 * c.
    EXPECT_FLOAT_EQ(faces[i].rect.center.x, (static_cast<float>(r.x) + 0.5f * static_cast<float>(r.width)) * c);
    EXPECT_FLOAT_EQ(faces[i].rect.size.width, static_cast<float>(r.width) * c);
    // The eyes go to fitByEyes already scaled back, and the focal is the full width of 1280.
    EXPECT_EQ(fake->eyes[i][0], found[i].eyes[0] * c);
    EXPECT_EQ(fake->eyes[i][1], found[i].eyes[1] * c);
    EXPECT_EQ(fake->focals[i], 1280.f);
    EXPECT_FLOAT_EQ(faces[i].yaw, 0.2f);
  }
  // setThreshold is accepted here and updates lbf_threshold in the detector's params.
  detector.setThreshold(0.75);
  EXPECT_EQ(detector.params().lbf_threshold, 0.75f);
}

}  // namespace
}  // namespace nyx
