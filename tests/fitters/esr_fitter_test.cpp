// The ESR landmark fitter: model file, fern cascade with zone visibility,
// the random source for pool points outside the crop, and the head pose.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "fitters/esr_fitter.hpp"
#include "support/error_capture.hpp"
#include "support/esr_model_writer.hpp"
#include "support/test_paths.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace models = lumivex_test::esrmodels;

// Each call returns a new file name in the temporary directory, built from a function-local
// counter, so models written earlier in the run are not overwritten.
std::string tempPath() {
  static int counter = 0;
  return lumivex_test::makeTempDir() + "/esr" + std::to_string(counter++) + ".bin";
}

// Reads the whole file as raw bytes, so written models can be compared byte for byte and copied
// for patching.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The recipe is built into a model, written to a fresh file and loaded by the fitter's constructor
// from that path, so every fit below goes through Load.
cv::Ptr<EsrFitter> loadFitter(const models::Recipe& recipe) {
  return cv::makePtr<EsrFitter>(models::writeModel(models::makeModel(recipe), tempPath()));
}

// Uniform 640 x 480 single-channel image: every crop pixel holds the same value, so pixel tests
// depend only on where points fall.
imaget::ImagePtr image640(int value) {
  return imaget::makeImageFromMat(cv::Mat(480, 640, CV_8UC1, cv::Scalar(value)), false, false);
}

// Rectangle centre (320, 240), width 200: with S = 100 a model unit is two
// image pixels and crop position (80, 80) is the image point (320, 240).
const cv::RotatedRect kRect(cv::Point2f(320, 240), cv::Size2f(200, 200), 0);

// The mean points lie on a straight line, with x starting at -30 in steps of 1.25 and y starting
// at 20 in steps of -0.75; for example j = 4 gives (-25, 17). z starts at zero and the visibility
// test later uses it as occlusion.
std::vector<cv::Point3f> layout47() {
  std::vector<cv::Point3f> mean;
  for (int j = 0; j < 47; ++j) mean.emplace_back(-30.f + 1.25f * j, 20.f - 0.75f * j, 0.f);
  return mean;
}

// The acceptance layout: N = 47, C = 1, T = K = L = 1, F = 0, no pool, four
// pose points, no trailing values.
models::Recipe smallRecipe() {
  models::Recipe recipe;
  recipe.mean = layout47();
  // These four landmarks pair in order with the four 3D pose points on the next line.
  recipe.pose_landmarks = {0, 5, 9, 30};
  recipe.pose_points = {{-40, -30, 5}, {40, -30, 5}, {0, 10, -30}, {0, 45, 10}};
  // Every fern output moves landmark j by (0.5 + 0.01 j, -1.5) model units, whatever the stage,
  // fern or bin.
  recipe.output = [](int, int, int, int j) { return cv::Point3f(0.5f + 0.01f * j, -1.5f, 0.f); };
  return recipe;
}

TEST(EsrData, SaveAndLoadAreInverses) {
  const EsrData model = models::makeModel(smallRecipe());
  const std::string path = models::writeModel(model, tempPath());
  // Pins the serialized size of the small model, so any change to the written layout shows up
  // here.
  EXPECT_EQ(readBytes(path).size(), 1428u);

  EsrData loaded;
  // Load returns 0 on success; the later assertions need a loaded model.
  ASSERT_EQ(loaded.Load(path), 0);
  EXPECT_EQ(loaded.landmark_count, 47);
  EXPECT_EQ(loaded.reference_size, 100.f);
  EXPECT_EQ(cv::norm(loaded.mean_shape, model.mean_shape, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(loaded.fern_outputs[0][0][0], model.fern_outputs[0][0][0], cv::NORM_INF), 0.0);
  EXPECT_EQ(loaded.pose_landmarks, model.pose_landmarks);
  ASSERT_EQ(loaded.pose_model.rows, 4);
  // The loaded pose model has a fourth column set to 1 in each of the four rows.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loaded.pose_model.at<float>(i, 3), 1.0f);
  EXPECT_EQ(cv::norm(loaded.pose_model, model.pose_model, cv::NORM_INF), 0.0);

  // A richer model passes through Save and Load byte for byte.
  models::Recipe rich = smallRecipe();
  rich.stages = 2;
  rich.groups = 2;
  rich.ferns_per_group = 3;
  rich.depth = 2;
  rich.zones = 2;
  rich.pool = {{0, 1, 0.5f, -0.25f}, {2, 3, 1.f, 0.f}, {4, 4, 0.f, 0.f}};
  // Each test entry is two pool indices followed by a threshold.
  rich.tests = {{0, 1, 7}, {2, 0, -3}};
  rich.trailing = {5, -6, 7};
  const std::string richPath = models::writeModel(models::makeModel(rich), tempPath());
  EsrData again;
  ASSERT_EQ(again.Load(richPath), 0);
  const std::string copy = tempPath();
  ASSERT_EQ(again.Save(copy), 0);
  // Save reproduces the loaded file exactly, trailing values included.
  EXPECT_EQ(readBytes(copy), readBytes(richPath));
  EXPECT_EQ(again.trailing, (std::vector<std::int32_t>{5, -6, 7}));
}

TEST(EsrFitter, FernOutputsMoveTheMeanShapeByZoneVisibility) {
  struct Case {
    float occlusion, weight;
    float visibility;  // clamped zone visibility that scales the outputs
  };
  // With occlusion 0 and weight 1, the full outputs apply. With occlusion 0.99, the outputs apply
  // at 0.47. A negative weight clamps visibility to 0, so the fit stays at the mean shape.
  for (const Case& c : {Case{0.f, 1.f, 1.f}, Case{0.99f, 1.f, 0.47f}, Case{0.f, -1.f, 0.f}}) {
    SCOPED_TRACE(c.occlusion);
    models::Recipe recipe = smallRecipe();
    // Zone occlusion is carried in the z of each mean point.
    for (cv::Point3f& p : recipe.mean) p.z = c.occlusion;
    recipe.zone_weight = c.weight;
    const cv::Ptr<EsrFitter> fitter = loadFitter(recipe);
    const cv::Ptr<IShape> shape = fitter->fit(image640(90), kRect, 0.f);
    const std::vector<cv::Point2f> points = shape->getPoints();
    ASSERT_EQ(points.size(), 47u);
    for (int j = 0; j < 47; ++j) {
      const cv::Point3f& m = recipe.mean[static_cast<std::size_t>(j)];
      // Expected x is the rectangle centre plus two pixels per model unit. For j = 0 at visibility
      // 1: 320 + 2 × (-30 + 0.5) = 261.
      EXPECT_NEAR(points[static_cast<std::size_t>(j)].x, 320 + 2 * (m.x + c.visibility * (0.5f + 0.01f * j)), 1e-3);
      EXPECT_NEAR(points[static_cast<std::size_t>(j)].y, 240 + 2 * (m.y + c.visibility * -1.5f), 1e-3);
    }
    // The fit keeps the input rectangle unchanged.
    EXPECT_EQ(shape->getRect().center, kRect.center);
    EXPECT_EQ(shape->getRect().size, kRect.size);
    // A focal length of 0 leaves the pose at its default.
    EXPECT_EQ(shape->getPose(), Pose{});
  }
}

TEST(EsrFitter, FernCountsWithoutFernsGiveTheMeanShape) {
  // No group with 2^30 ferns per group, 2^30 groups of no fern, and no
  // stage with one group of 2^30 ferns: nothing to walk or size, so the fit
  // is the mean shape placed in the rectangle.
  struct Counts {
    int stages, groups, ferns;
  };
  // Each count triple multiplies to zero ferns, while one factor is huge; the fit must neither
  // walk nor allocate anything from it.
  for (const Counts& counts : {Counts{1, 0, 1 << 30}, Counts{1, 1 << 30, 0}, Counts{0, 1, 1 << 30}}) {
    // Combines stages and groups into one number to label the case.
    SCOPED_TRACE(counts.stages * 1000 + counts.groups);
    models::Recipe recipe = smallRecipe();
    recipe.stages = counts.stages;
    recipe.groups = counts.groups;
    recipe.ferns_per_group = counts.ferns;
    const cv::Ptr<EsrFitter> fitter = loadFitter(recipe);
    const std::vector<cv::Point2f> points = fitter->fit(image640(90), kRect, 0.f)->getPoints();
    ASSERT_EQ(points.size(), 47u);
    for (int j = 0; j < 47; ++j) {
      const cv::Point3f& m = recipe.mean[static_cast<std::size_t>(j)];
      EXPECT_NEAR(points[static_cast<std::size_t>(j)].x, 320 + 2 * m.x, 1e-3);
      EXPECT_NEAR(points[static_cast<std::size_t>(j)].y, 240 + 2 * m.y, 1e-3);
    }
  }
}

// A default-constructed source always starts with these low bytes. The pool test below relies on
// them as the values read outside the crop.
TEST(EsrFitter, KissSource) {
  KissRandom random;
  EXPECT_EQ(random.next() & 255u, 224u);
  EXPECT_EQ(random.next() & 255u, 168u);
}

// One fern of one test between pool points 0 and 1; bin 1 moves landmark 46
// by one model unit to the right.
models::Recipe oneTestRecipe(float threshold) {
  models::Recipe recipe = smallRecipe();
  // Depth 1 gives two bins per fern.
  recipe.depth = 1;
  // Both offsets are zero and each entry names one landmark twice, so pool point i sits exactly on
  // landmark i.
  recipe.pool = {{0, 0, 0.f, 0.f}, {1, 1, 0.f, 0.f}};
  recipe.tests = {{0, 1, static_cast<std::int32_t>(threshold)}};
  recipe.output = [](int, int, int bin, int j) { return cv::Point3f(bin == 1 && j == 46 ? 1.f : 0.f, 0.f, 0.f); };
  return recipe;
}

// Fits a black image and returns how far landmark 46 moved in x, in model units. It subtracts the
// placed mean x and divides by two pixels per unit.
float landmark46Move(const cv::Ptr<EsrFitter>& fitter, const models::Recipe& recipe) {
  const std::vector<cv::Point2f> points = fitter->fit(image640(0), kRect, 0.f)->getPoints();
  return (points[46].x - (320 + 2 * recipe.mean[46].x)) / 2;
}

TEST(EsrFitter, PoolPointsOutsideTheCropReadTheRandomSource) {
  struct Case {
    const char* name;
    float x0, x1;  // crop x of landmarks 0 and 1 (y is 80)
    int threshold;
    float move;
  };
  // On a black image every crop pixel is 0: a point inside reads 0, a point
  // outside the next random byte (224, then 168).
  const Case cases[] = {
      {"both outside, threshold 0", -500, 900, 0, 1},
      {"both outside, threshold 56", -500, 900, 56, 0},
      {"integer position d - 1 is outside", 159, 80, 100, 1},
      {"just below d - 1 is inside", 158.5f, 80, 100, 0},
      {"-1 is outside", -1, 80, 100, 1},
      {"just above -1 is inside", -0.5f, 80, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Recipe recipe = oneTestRecipe(static_cast<float>(c.threshold));
    // Model x is crop x minus 80, because crop position (80, 80) is the rectangle centre; model y
    // 0 puts both points on crop row 80.
    recipe.mean[0] = cv::Point3f(c.x0 - 80, 0, 0);
    recipe.mean[1] = cv::Point3f(c.x1 - 80, 0, 0);
    const cv::Ptr<EsrFitter> fitter = loadFitter(recipe);
    // With both points outside, the readings are 224 and 168, and 224 - 168 = 56. Threshold 0
    // picks bin 1 but threshold 56 picks bin 0, so the difference must exceed the threshold. At
    // the borders, 159 and -1 read outside while 158.5 and -0.5 read inside.
    EXPECT_NEAR(landmark46Move(fitter, recipe), c.move, 1e-4);
    // The source restarts at every fit.
    EXPECT_EQ(fitter->fit(image640(0), kRect, 0.f)->getPoints(), fitter->fit(image640(0), kRect, 0.f)->getPoints());
  }
}

TEST(EsrFitter, FernsOfOneGroupSeeTheShapeBeforeTheGroup) {
  // Left half of the image black, right half white: crop x < 80 black.
  cv::Mat pixels(480, 640, CV_8UC1, cv::Scalar(0));
  // Image columns from 320 on are white, which is crop x 80 onwards.
  pixels(cv::Rect(320, 0, 320, 480)).setTo(cv::Scalar(255));
  const imaget::ImagePtr image = imaget::makeImageFromMat(pixels, false, false);
  // Fern 0 moves landmark 0 from crop x 40 (black) to 120 (white); fern 1's
  // bin 1 (landmark 0 brighter than landmark 1 by 100) moves landmark 46.
  for (int groups : {1, 2}) {
    SCOPED_TRACE(groups);
    models::Recipe recipe = smallRecipe();
    recipe.groups = groups;
    // The same two ferns, either in one group or split into two groups of one.
    recipe.ferns_per_group = 3 - groups;
    recipe.depth = 1;
    recipe.mean[0] = cv::Point3f(-40, 0, 0);
    // Landmark 1 sits at crop x 60, on black, in both layouts.
    recipe.mean[1] = cv::Point3f(-20, 0, 0);
    recipe.pool = {{0, 0, 0.f, 0.f}, {1, 1, 0.f, 0.f}};
    recipe.tests = {{0, 1, 100}};
    recipe.output = [](int, int fern, int bin, int j) {
      if (fern == 0) return cv::Point3f(j == 0 ? 80.f : 0.f, 0, 0);
      return cv::Point3f(bin == 1 && j == 46 ? 5.f : 0.f, 0, 0);
    };
    const cv::Ptr<EsrFitter> fitter = loadFitter(recipe);
    const std::vector<cv::Point2f> points = fitter->fit(image, kRect, 0.f)->getPoints();
    // Landmark 0 ends at model x -40 + 80 = 40 either way.
    EXPECT_NEAR(points[0].x, 320 + 2 * 40, 1e-3);
    // In one group, the second fern still reads landmark 0 on black (0 - 0, not above 100), so
    // landmark 46 stays put. In two groups, it reads white at 120 (255 - 0 > 100) and moves by 5.
    EXPECT_NEAR(points[46].x, 320 + 2 * (recipe.mean[46].x + (groups == 2 ? 5 : 0)), 1e-3);
  }
}

TEST(EsrFitter, PoseOfAnExactPerspectiveProjection) {
  models::Recipe recipe = smallRecipe();
  recipe.output = nullptr;
  // The pose points seen under the identity rotation at depth 1000 with
  // focal 1000, the principal point at the image centre (320, 240).
  for (std::size_t i = 0; i < recipe.pose_points.size(); ++i) {
    const cv::Point3f& P = recipe.pose_points[i];
    // Projects with focal 1000 at depth 1000 + z. Halving the result turns pixels into model
    // units, so crop origin (80, 80) maps to the principal point (320, 240).
    const float u = 1000.f * P.x / (1000.f + P.z), v = 1000.f * P.y / (1000.f + P.z);
    recipe.mean[static_cast<std::size_t>(recipe.pose_landmarks[i])] = cv::Point3f(u / 2, v / 2, 0);
  }
  const cv::Ptr<EsrFitter> fitter = loadFitter(recipe);
  const Pose pose = fitter->fit(image640(30), kRect, 1000.f)->getPose();
  EXPECT_NEAR(pose[0], 0.f, 1e-2);
  EXPECT_NEAR(pose[1], 0.f, 1e-2);
  EXPECT_NEAR(pose[2], 1000.f, 1e-1);
  EXPECT_NEAR(pose[3], 0.f, 1e-4);
  EXPECT_NEAR(pose[4], 0.f, 1e-4);
  EXPECT_NEAR(pose[5], -0.15f, 1e-4);
  // With focal 0, no pose is estimated and the default pose comes back.
  EXPECT_EQ(fitter->fit(image640(30), kRect, 0.f)->getPose(), Pose{});
}

TEST(EsrFitter, ShapeEyesMeanShapeAndEyeRectangle) {
  const cv::Ptr<EsrFitter> fitter = loadFitter(smallRecipe());
  const cv::Ptr<IShape> shape = fitter->fit(image640(60), kRect, 0.f);
  const std::vector<cv::Point2f> points = shape->getPoints();
  cv::Point2f left, right;
  shape->getEyes(left, right);
  // The eyes are landmarks 16 and 17 of the fitted shape.
  EXPECT_EQ(left, points[16]);
  EXPECT_EQ(right, points[17]);
  const NyxKeyPoints kp = shape->getKeyPoints();
  EXPECT_EQ(kp.points_source, NyxKeyPoints::PS_ESR);
  EXPECT_EQ(kp.points.size(), 47u);

  const cv::Ptr<IShape> mean = fitter->meanShape();
  // The mean shape is in model units, centred at the origin, in a 100 x 100 rectangle of reference
  // size.
  EXPECT_EQ(mean->getPoints()[3], cv::Point2f(layout47()[3].x, layout47()[3].y));
  EXPECT_EQ(mean->getRect().center, cv::Point2f(0, 0));
  EXPECT_EQ(mean->getRect().size, cv::Size2f(100, 100));
  EXPECT_EQ(fitter->fitterId(), -2);

  const cv::RotatedRect byEyes = fitter->fitByEyes(image640(60), {100, 100}, {140, 100}, 0.f)->getRect();
  // Eyes 40 pixels apart give a side of 2.5 × 40 = 100, centred 20 pixels below their midpoint
  // (120, 100).
  EXPECT_EQ(byEyes.center, cv::Point2f(120, 120));
  EXPECT_EQ(byEyes.size, cv::Size2f(100, 100));
  EXPECT_EQ(byEyes.angle, 0.f);
  // A null image fails the constructor-independent image assertion inside fit.
  EXPECT_EQ(messageOf([&] { fitter->fit(nullptr, kRect, 0.f); }), "Assertion 'image' failed, error code: 0xbbf34f1c.");
}

TEST(EsrFitter, BrokenFilesTakeTheUnreadablePath) {
  const std::string good = readBytes(models::writeModel(models::makeModel(smallRecipe()), tempPath()));
  // Returns the good bytes with a 4-byte integer overwritten at the given byte offset.
  const auto patched = [good](std::size_t offset, std::int32_t value) {
    std::string b = good;
    std::memcpy(&b[offset], &value, 4);
    return b;
  };
  // Builds a one-fern model, applies the edit to the in-memory data, and writes it, so the file is
  // consistent except for the edited field.
  const auto edited = [](std::function<void(EsrData&)> change) {
    models::Recipe recipe = smallRecipe();
    recipe.depth = 1;
    recipe.pool = {{0, 1, 0.f, 0.f}};
    recipe.tests = {{0, 0, 0}};
    EsrData m = models::makeModel(recipe);
    change(m);
    return readBytes(models::writeModel(m, tempPath()));
  };
  // A NaN is stored bit for bit, to patch the float reference size.
  float nan = std::nanf("");
  std::int32_t nanBits;
  std::memcpy(&nanBits, &nan, 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut one byte short", good.substr(0, good.size() - 1)},
      {"landmark zone 5 with one zone", patched(592, 5)},
      {"negative stage count", patched(0, -1)},
      {"fern depth 31", patched(12, 31)},
      {"pool size past the end", patched(784, 0x7fffffff)},
      {"reference size 0", patched(24, 0)},
      {"reference size NaN", patched(24, nanBits)},
      {"pool landmark 47", edited([](EsrData& m) { m.pools[0][0].landmark_b = 47; })},
      {"test pool index past the pool", edited([](EsrData& m) { m.fern_tests[0][0][0].pool_index2 = 1; })},
      {"fern zone 1 with one zone", edited([](EsrData& m) { m.fern_zones[0][0] = 1; })},
      {"pose landmark 47", edited([](EsrData& m) { m.pose_landmarks[2] = 47; })},
      // No stage, yet group and fern counts whose product is about 2^51: the
      // ferns are sized per stage, so nothing is allocated from them.
      {"no stage with huge fern counts",
       std::string("\0\0\0\0\xc8\x42\x41\x42\0\0\x20\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xc8\x42\x41\x42\0\0\x20\x41\0\0\0\0",
                   38)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath();
    // Writes the case's bytes as the model file before construction.
    std::ofstream(path, std::ios::binary) << c.bytes;
    testing::internal::CaptureStdout();
    // Construction fails through the assertion on Load, and the assertion message embeds the model
    // path.
    const std::string message = messageOf([&] { EsrFitter fitter(path); });
    const std::string printed = testing::internal::GetCapturedStdout();
    // Before the exception, a line starting with "IO Exception: " and ending in a newline is
    // printed to standard output.
    EXPECT_EQ(printed.rfind("IO Exception: ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
    const std::string head = "Assertion '_esr_data.Load(esr_database) == 0' failed (An error occurred while opening the file: " +
                             path + ". System error description: ";
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    const std::string tail = ". \"\") Error code: 0x727ff182.";
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    // Output is captured again for the second construction, so its printed line does not reach the
    // test log; the call after releases that capture.
    EXPECT_EQ(codeOf([&] { testing::internal::CaptureStdout(); EsrFitter fitter(path); }), 0x727ff182u);
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
