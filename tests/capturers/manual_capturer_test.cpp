/*
 * Exercises ManualCapturer: how its constructor checks the fitter configuration, how it turns two
 * eye points or a given point list into a RawSample, and how it refuses automatic capture and
 * parameters. FixedShape and FixedFitter return the same key points and pose on every call, and
 * reach the capturer through FitterMakers installed by a ScopedFitterMakers for the test's scope.
 * make writes a YAML ini to a temporary directory and wraps it in an OverridableConfig with
 * optional key overrides. It then builds the capturer under the data root "/root/conf/../../",
 * which the fitter path tests expect to see prefixed unchanged.
 */
#include "capturers/manual_capturer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capturers/fitter_makers.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::ManualCapturer;
using zorb::lumivex::RawSample;

namespace {

// A shape with fixed key points and pose.
class FixedShape : public nyx::fitter::IShape {
 public:
  // Holds copies of the key points and pose; the other getters return empty values, so a sample
  // built from this shape carries only what the test chose.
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

// Builds a new FixedShape from the same key points and pose on every fit call, whichever method is
// used, so results depend only on the constructor arguments; fitterId is -1.
class FixedFitter : public nyx::fitter::IFitter {
 public:
  FixedFitter(NyxKeyPoints kp, nyx::fitter::Pose pose) : kp_(std::move(kp)), pose_(pose) {}
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect, float) override { return shape(); }
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float focal) override {
    // Recorded so a test can check which focal length the capturer passed along with the eye
    // points.
    last_focal = focal;
    return shape();
  }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return shape(); }
  std::int32_t fitterId() const override { return -1; }
  float last_focal = 0;

 private:
  cv::Ptr<nyx::fitter::IShape> shape() const { return cv::makePtr<FixedShape>(kp_, pose_); }
  NyxKeyPoints kp_;
  nyx::fitter::Pose pose_;
};

// Lays n points on a 10-column grid spaced 6 apart from (x0, y0), column i % 10 and row i / 10:
// grid(70, 100, 80) spans x 100 to 154 and y 80 to 116.
std::vector<cv::Point2d> grid(int n, double x0, double y0) {
  std::vector<cv::Point2d> p;
  for (int i = 0; i < n; ++i) p.emplace_back(x0 + (i % 10) * 6, y0 + (i / 10) * 6);
  return p;
}

// A 70-point LBF68 set on the grid at x0, y 80, marked with face visibility 0.75 so tests can tell
// whose visibility survives.
NyxKeyPoints lbf68(double x0) {
  NyxKeyPoints kp = nyx::fitter::keyPointsFromLbf68(grid(70, x0, 80));
  kp.with_face_visibility = true;
  kp.face_visibility_score = 0.75f;
  return kp;
}

// A uniform three-channel image; its size matters where the capturer derives the focal length from
// it.
imaget::ImagePtr image(int width = 320, int height = 240) {
  return imaget::makeImageFromMat(cv::Mat(height, width, CV_8UC3, cv::Scalar(80, 90, 100)), false, false);
}

// Writes body after a YAML header into a temporary file and opens it for reading; storage is what
// OverridableConfig reads from.
struct Ini {
  std::string path;
  cv::FileStorage storage;
  explicit Ini(const std::string& body) {
    path = lumivex_test::makeTempDir() + "/manual.ini";
    std::ofstream(path) << "%YAML:1.0\n" << body;
    storage.open(path, cv::FileStorage::READ);
  }
};

// count, keys and values become overrides on top of the ini, as DONOTHING is set below; the Ini
// and config are destroyed when make returns, after the capturer has been built.
std::unique_ptr<ManualCapturer> make(const std::string& body, int count = 0, const char* const* keys = nullptr,
                                     const double* values = nullptr) {
  Ini ini(body);
  nyx::utils::OverridableConfig config(&ini.storage, count, keys, values);
  return std::make_unique<ManualCapturer>(config, "/root/conf/../../");
}

}  // namespace

TEST(ManualCapturerTest, ConstructionChecks) {
  const char* key = "DONOTHING";
  const double one = 1, two = 2;
  // DONOTHING overridden to 1 builds a capturer with no fitters, while 2 is refused with its own
  // code.
  EXPECT_EQ(make("", 1, &key, &one)->fitters().size(), 0u);
  EXPECT_EQ(codeOf([&] { make("", 1, &key, &two); }), 0x4569c640u);
  const struct {
    const char* body;
    std::uint32_t code;
  } cases[] = {
      {"fitter_type: \"singlelbf\"\n", 0xa2743080},
      {"fitter_type: \"fda\"\n", 0x16b54ef2},
      {"fitter_type: \"mesh\"\n", 0xad8fb712},
      {"fitter_type: \"doublelbf\"\nlbf_fitter2_file: \"b\"\n", 0xbca75ab0},
      {"fitter_type: \"doublelbf\"\nlbf_fitter1_file: \"a\"\n", 0x950d460c},
      // The first model file does not open.
      {"fitter_type: \"doublelbf\"\nlbf_fitter1_file: \"a\"\nlbf_fitter2_file: \"b\"\n", 0x00000000},
  };
  // Each fitter_type needs its model file keys; doublelbf lacking lbf_fitter1_file and lacking
  // lbf_fitter2_file fail with different codes.
  for (const auto& k : cases) EXPECT_EQ(codeOf([&] { make(k.body); }), k.code) << k.body;
}

// The cnn maker receives an id per type (0 for fda, 1 for mesh), the ini path appended to the data
// root without normalising the ".." parts, and smooth and gpu flags, both false here since no "s"
// or "g" gets appended.
TEST(ManualCapturerTest, FitterPathsAreJoinedToTheDataRoot) {
  std::vector<std::string> seen;
  zorb::lumivex::FitterMakers makers;
  makers.cnn = [&](std::int32_t id, const std::string& path, bool smooth, bool gpu) {
    seen.push_back(std::to_string(id) + path + (smooth ? "s" : "") + (gpu ? "g" : ""));
    return std::make_shared<FixedFitter>(lbf68(100), nyx::fitter::Pose{});
  };
  zorb::lumivex::ScopedFitterMakers scope(makers);
  EXPECT_EQ(make("fitter_type: \"fda\"\nfda_file: \"share/fda.enc\"\n")->pointsSource(), NyxKeyPoints::PS_FDA);
  EXPECT_EQ(make("fitter_type: \"mesh\"\nmesh_file: \"share/m.enc\"\n")->pointsSource(), NyxKeyPoints::PS_MESH);
  EXPECT_EQ(seen, (std::vector<std::string>{"0/root/conf/../../share/fda.enc", "1/root/conf/../../share/m.enc"}));
}

// With DONOTHING set there are no fitters, so the sample comes from the eyes alone: (100,100) and
// (110,100) are 10 apart, giving a square of side 30 centred at their midpoint (105,100), angle 0,
// score 1 and id -1.
TEST(ManualCapturerTest, EyesWithoutFittersGiveASquareBetweenThem) {
  auto c = make("DONOTHING: 1\n");
  const RawSample s = c->manualCaptureEyesImpl(image(), {100, 100}, {110, 100});
  EXPECT_EQ(s.rotatedRect().center, cv::Point2f(105, 100));
  EXPECT_EQ(s.rotatedRect().size, cv::Size2f(30, 30));
  EXPECT_EQ(s.rotatedRect().angle, 0.f);
  EXPECT_EQ(s._score, 1.0f);
  EXPECT_EQ(s.id(), -1);
  EXPECT_EQ(s.keypoints().points_source, NyxKeyPoints::PS_UNDEFINED);
  // Coincident eyes, and two coincident points, are each refused with their own code.
  EXPECT_EQ(codeOf([&] { c->manualCaptureEyesImpl(image(), {100, 100}, {100, 100}); }), 0x09cbab10u);
  EXPECT_EQ(codeOf([&] { c->manualCapturePointsImpl(image(), {{100, 100, 0}, {100, 100, 0}}); }), 0x9c198240u);
  // Two points as points: the same set and rectangle.
  const RawSample p = c->manualCapturePointsImpl(image(), {{100, 100, 0}, {110, 100, 0}});
  EXPECT_EQ(p.rotatedRect().size, s.rotatedRect().size);
  EXPECT_EQ(p.keypoints().points.size(), 2u);
}

// The point count alone chooses points_source: 70 and 101 give LBF68, 31 LBF29, 47 ESR, 21 FDA and
// 470 MESH, while 68, 29 and 0 are all refused with one code.
TEST(ManualCapturerTest, PointCountsChooseTheLandmarkSet) {
  auto c = make("DONOTHING: 1\n");
  const struct {
    int count;
    std::int32_t source;
  } cases[] = {{70, NyxKeyPoints::PS_LBF68}, {101, NyxKeyPoints::PS_LBF68}, {31, NyxKeyPoints::PS_LBF29},
               {47, NyxKeyPoints::PS_ESR},   {21, NyxKeyPoints::PS_FDA},   {470, NyxKeyPoints::PS_MESH},
               {68, -100},                   {29, -100},                   {0, -100}};
  for (const auto& k : cases) {
    std::vector<cv::Point3f> points;
    // Points fill rows of 20 spaced 3 apart from (100, 80), so any count of at least 20 spans x
    // 100 to 157.
    for (int i = 0; i < k.count; ++i) points.emplace_back(100.f + i % 20 * 3, 80.f + i / 20 * 3, 0.f);
    if (k.source == -100) {
      EXPECT_EQ(codeOf([&] { c->manualCapturePointsImpl(image(), points); }), 0x87eb4646u) << k.count;
      continue;
    }
    const RawSample s = c->manualCapturePointsImpl(image(), points);
    EXPECT_EQ(s.keypoints().points_source, k.source) << k.count;
    EXPECT_EQ(s.keypoints().points.size(), static_cast<std::size_t>(k.count));
    // The rectangle is centred on the points' bounds: x (100 + 157) / 2 = 128.5, and for 70 points
    // the last row is 69 / 20 = 3, so y runs 80 to 89 and centres at 84.5.
    EXPECT_EQ(s.rotatedRect().center, cv::Point2f(128.5f, 80.f + (k.count - 1) / 20 * 1.5f)) << k.count;
  }
}

// The lbf maker tells the two fitters apart by path: ".../a" gets the 70-point LBF68 set, ".../b"
// the 31-point LBF29 set, both with pose {0,0,0,0.1,-0.2,0.3}.
TEST(ManualCapturerTest, DoubleLbfJoinsBothFittersAndKeepsTheFirstFittersVisibility) {
  const NyxKeyPoints second = nyx::fitter::keyPointsFromLbf29(grid(31, 120, 90));
  std::vector<std::shared_ptr<FixedFitter>> made;
  zorb::lumivex::FitterMakers makers;
  makers.lbf = [&](const std::string& path) {
    made.push_back(std::make_shared<FixedFitter>(path == "/root/conf/../../a" ? lbf68(100) : second,
                                                 nyx::fitter::Pose{0, 0, 0, 0.1f, -0.2f, 0.3f}));
    return made.back();
  };
  zorb::lumivex::ScopedFitterMakers scope(makers);
  auto c = make("fitter_type: \"doublelbf\"\nlbf_fitter1_file: \"a\"\nlbf_fitter2_file: \"b\"\n");
  const RawSample s = c->manualCaptureEyesImpl(image(320, 480), {110, 80}, {150, 80});
  // For a 320 by 480 image the first fitter is given focal 480.
  EXPECT_EQ(made[0]->last_focal, 480.f);
  const NyxKeyPoints& kp = s.keypoints();
  EXPECT_EQ(kp.points_source, NyxKeyPoints::PS_LBF68_29);
  // The sets are concatenated, 70 + 31 = 101: the second starts at index 70 (x 120) with its
  // feature tags cleared to -1, while the first set's tags, such as index 36, remain.
  ASSERT_EQ(kp.points.size(), 101u);
  EXPECT_EQ(kp.points[70].x, 120);
  for (std::size_t i = 70; i < 101; ++i) EXPECT_EQ(kp.points[i].feature, -1);
  EXPECT_EQ(kp.points[36].feature, NyxKeyPoints::FF_LEFT_EYE_LEFT);
  // Score and visibility both equal the first set's 0.75.
  EXPECT_EQ(s._score, 0.75f);
  EXPECT_EQ(s._face_visibility_score, 0.75f);
  // Pose element 3 (0.1 rad) becomes angle 2 and element 4 (-0.2 rad) becomes angle 0, each
  // converted as radians times 180 over pi.
  EXPECT_EQ(s.angles()[2], static_cast<double>(0.1f * 180) / 3.141592653589793);
  EXPECT_EQ(s.angles()[0], static_cast<double>(-0.2f * 180) / 3.141592653589793);
  // The rectangle bounds both fitters' points.
  EXPECT_EQ(s.rotatedRect().center, cv::Point2f(137, 98));
  EXPECT_EQ(s.rotatedRect().size, cv::Size2f(74, 36));
}

TEST(ManualCapturerTest, FitterChainChecks) {
  using zorb::lumivex::fitWithFitters;
  const auto one = std::make_shared<FixedFitter>(lbf68(100), nyx::fitter::Pose{});
  const auto empty = std::make_shared<FixedFitter>(NyxKeyPoints(), nyx::fitter::Pose{});
  const struct {
    zorb::lumivex::FitterList fitters;
    std::int32_t source;
    std::uint32_t code;
  } cases[] = {
      {{}, 2, 0x00000000}, {{one, nullptr}, 3, 0x00000000}, {{one}, 4, 0xe9c6fa13}, {{one, empty}, 3, 0x00000000}};
  // fitWithFitters takes a source, fitters, an image, focal 320 and two eye points; an empty list,
  // a null second fitter and a second fitter with no points all expect code 0 with source 2 or 3,
  // a single fitter with source 4 is refused, and two fitters concatenate to 70 + 70 = 140 points.
  for (const auto& k : cases)
    EXPECT_EQ(codeOf([&] { fitWithFitters(k.source, k.fitters, image(), 320, {1, 1}, {2, 2}); }), k.code);
  // With two fitters no source is compared.
  EXPECT_EQ(fitWithFitters(5, {one, one}, image(), 320, {1, 1}, {2, 2}).keypoints.points.size(), 140u);
}

TEST(ManualCapturerTest, CaptureAndParametersAreRefused) {
  auto c = make("DONOTHING: 1\n");
  std::vector<unsigned char> pixels(64 * 64 * 3);
  apiException* e = nullptr;
  int dummy = 0;
  // capture reports through the out-pointer rather than throwing and must never call the callback.
  c->capture({pixels.data(), 64, 64, 2, false, -1, -1, -1, -1}, &dummy,
             [](void*, void**, std::uint32_t) { ADD_FAILURE(); }, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x7578920au);
  EXPECT_EQ(e->message,
            "Error 'Capturer::capture not implemented in manual_capturer', error code: 0x7578920a. wrap code: "
            "0x0079b9e5. sdk version: 3.26.0.");
  // The caller owns each apiException set through the out-pointer and deletes it before reuse.
  delete e;
  c->setParameter("x", 1, &e);
  EXPECT_EQ(e->code, 0xbc76fb8fu);
  delete e;
  EXPECT_EQ(c->getType(&e), 0);
}
