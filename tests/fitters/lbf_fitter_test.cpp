// The LBF landmark fitter: fitting through the regressor's stages, the model
// file, the fitted shape and its head pose.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "fitters/lbf_fitter.hpp"
#include "fitters/lbf_shape_geometry.hpp"
#include "support/error_capture.hpp"
#include "support/lbf_model_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/binary_io.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace models = lumivex_test::lbfmodels;

// A function-local counter gives each call its own file name within the run, so the several models
// one test writes, or its looped cases write, never share a path. The fitter is then built from
// the path that models::writeFile returns.
std::string writeModel(const std::string& bytes) {
  static int counter = 0;
  return models::writeFile(lumivex_test::makeTempDir() + "/model" + std::to_string(counter++) + ".bin", bytes);
}

// Serialises the recipe to model bytes, writes them to a fresh file and constructs the fitter from
// that file, so every load goes through the real file reader.
cv::Ptr<LbfFitter> loadFitter(const models::Recipe& recipe) {
  return cv::makePtr<LbfFitter>(writeModel(models::modelBytes(recipe)));
}

// cv::Mat takes rows first, so height comes before width here. The result is a single-channel
// image filled with one value; the two false flags are passed through as they stand.
imaget::ImagePtr grayImage(int width, int height, int value) {
  return imaget::makeImageFromMat(cv::Mat(height, width, CV_8UC1, cv::Scalar(value)), false, false);
}

// A 2x3 affine with no rotation, scale or shift, so extractFeatures reads pixels at the shape's
// own coordinates.
cv::Mat identityTransform() { return (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0); }

// The size assertion returns from this helper before any indexing when the lengths differ. Each
// coordinate is compared on its own, and a failure names the point's index.
void expectPointsNear(const std::vector<cv::Point2f>& got, const std::vector<cv::Point2f>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].x, want[i].x, tol) << "point " << i;
    EXPECT_NEAR(got[i].y, want[i].y, tol) << "point " << i;
  }
}

// Every landmark's row holds (0.1, -0.05) at positions 0 and 1: with depth 1
// and one tree only landmark 0's feature (entry 0) reads them, so every
// landmark moves by (0.1 w, -0.05 h) in the mean shape's frame.
models::Recipe movingRecipe() {
  models::Recipe recipe;
  recipe.weight = [](int, int col) { return col == 0 ? 0.1f : col == 1 ? -0.05f : 0.f; };
  return recipe;
}

// Rotating the rectangle must turn both the placed mean shape and the regression step about the
// rectangle's centre, while the returned rectangle stays exactly the one passed in.
TEST(LbfFitter, FitMovesThePlacedMeanShapeTurnedWithTheRectangle) {
  const cv::Ptr<LbfFitter> fitter = loadFitter(movingRecipe());
  const imaget::ImagePtr image = grayImage(200, 200, 90);
  // This is the axis-aligned box the 0-degree rectangle covers (centre 100, side 80), so at 0
  // degrees the fit is this shape plus the move.
  const LbfShape placed = placeShapeInBox(fitter->regressor().params.meanshape, cv::Rect2f(60, 60, 80, 80));
  struct Case {
    float angle;
    cv::Point2f move;  // the displacement turned with the shape
  };
  // At 0 degrees the move is (0.1·80, -0.05·80) = (8, -4). At 90 degrees the same step turned by
  // (x, y) -> (-y, x) gives (4, 8).
  for (const Case& c : {Case{0.f, {8.f, -4.f}}, Case{90.f, {4.f, 8.f}}}) {
    SCOPED_TRACE(c.angle);
    const cv::RotatedRect rect(cv::Point2f(100, 100), cv::Size2f(80, 80), c.angle);
    const cv::Ptr<IShape> shape = fitter->fit(image, rect, 1000.f);
    std::vector<cv::Point2f> want;
    for (const cv::Point2f& p : placed) {
      const float dx = p.x - 100.f, dy = p.y - 100.f;
      // Turned by -angle in the regressor's convention: (x, y) -> (-y, x) for 90.
      const cv::Point2f turned = c.angle == 0.f ? p : cv::Point2f(100.f - dy, 100.f + dx);
      want.push_back(turned + c.move);
    }
    expectPointsNear(shape->getPoints(), want, 1e-3f);
    // The rectangle is compared exactly, not within a tolerance, so fit must hand back the
    // caller's centre, size and angle unchanged.
    const cv::RotatedRect got = shape->getRect();
    EXPECT_EQ(got.center, rect.center);
    EXPECT_EQ(got.size, rect.size);
    EXPECT_EQ(got.angle, rect.angle);
  }
  // The interface's rectangle forms and the ignored key points land on fit.
  const cv::Ptr<IShape> viaRect = fitter->fitRect(image, cv::Rect(60, 60, 80, 80), NyxKeyPoints(), 0.f);
  const cv::Ptr<IShape> direct = fitter->fit(image, cv::RotatedRect(cv::Point2f(100, 100), cv::Size2f(80, 80), 0), 5.f);
  EXPECT_EQ(viaRect->getPoints(), direct->getPoints());
  EXPECT_EQ(fitter->fitterId(), -1);
}

TEST(LbfFitter, FitAppliesTheBoxMatrixAndFitByEyesDoesNot) {
  models::Recipe recipe;
  // The matrix acts on the column (x, y, width, height) of the box: row 1 adds 10 heights to y,
  // row 2 doubles the width and row 3 scales the height by 1.5.
  recipe.box = cv::Matx44f(1, 0, 0, 0,  //
                         0, 1, 0, 10,  //
                         0, 0, 2, 0,  //
                         0, 0, 0, 1.5f);
  const cv::Ptr<LbfFitter> fitter = loadFitter(recipe);
  const imaget::ImagePtr image = grayImage(320, 240, 50);
  const LbfShape& mean = fitter->regressor().params.meanshape;

  // v = (60, 60, 80, 80) -> (60, 60 + 800, 160, 120).
  const cv::Ptr<IShape> fitted = fitter->fit(image, cv::RotatedRect(cv::Point2f(100, 100), cv::Size2f(80, 80), 0), 0);
  // The fit lands on the mean shape placed in the transformed box, with y pushed down to 860.
  expectPointsNear(fitted->getPoints(), placeShapeInBox(mean, cv::Rect2f(60, 860, 160, 120)), 1e-3f);

  // Two level eye points 40 pixels apart inside a 320x240 image.
  const cv::Point2f e1(140, 120), e2(180, 120);
  // The expected rectangle is computed by rotatedRectByEyes itself. The check is only that
  // fitByEyes places the mean shape in that rectangle without passing it through the box matrix;
  // had it done so, y would shift by ten heights.
  const cv::RotatedRect byEyes = rotatedRectByEyes(fitter->regressor().params, e1, e2, 320, 240);
  const cv::Ptr<IShape> shape = fitter->fitByEyes(image, e1, e2, 0);
  // Converts the centre-and-size form to the top-left box that placeShapeInBox takes.
  const cv::Rect2f box(byEyes.center.x - byEyes.size.width / 2, byEyes.center.y - byEyes.size.height / 2,
                       byEyes.size.width, byEyes.size.height);
  expectPointsNear(shape->getPoints(), placeShapeInBox(mean, box), 1e-3f);
  // Only centre and size are compared for the rectangle.
  EXPECT_EQ(shape->getRect().center, byEyes.center);
  EXPECT_EQ(shape->getRect().size, byEyes.size);
}

// One forest walk per tree on images split into a left and a right half:
// the first test pixel falls left, the second right.
TEST(LbfRegressor, TreeWalksAndFeatureEntries) {
  struct Case {
    const char* name;
    int depth;
    float threshold;
    cv::Mat image;
    bool bgr, rgb;
    std::function<int(int g)> entry;
  };
  // A 10x20 image whose columns 0 to 9 hold the left value and columns 10 to 19 the right one.
  auto halves = [](cv::Scalar left, cv::Scalar right, int type) {
    cv::Mat m(10, 20, type, left);
    m(cv::Rect(10, 0, 10, 10)).setTo(right);
    return m;
  };
  // BGR (200, 0, 0) has luma 21, gray 40 has 39: npd(21, 39) < 0 picks the
  // even child at threshold 0; the RGB formula on the same bytes would give
  // 59 and the odd child.
  const cv::Mat bgr = halves(cv::Scalar(200, 0, 0), cv::Scalar(40, 40, 40), CV_8UC3);
  const cv::Mat rgb = halves(cv::Scalar(0, 0, 200), cv::Scalar(40, 40, 40), CV_8UC3);
  // Expected entry for tree g when each tree has two leaves: leaf 0 gives 2·(2g), leaf 1 gives
  // 2·(2g + 1). With depth 1 there is one leaf, and the entry is 2g.
  const auto even = [](int g) { return 2 * (2 * g); };
  const auto odd = [](int g) { return 2 * (2 * g + 1); };
  // Per the cases, a test value below the threshold picks the even child and any other value the
  // odd one. On a flat image npd is 0, which is not below 0 but is below 0.5. Gray 39 | 21
  // reverses the sign of 21 | 39 and so flips the child. The RGB twin stores the same colour as
  // the BGR image in its own byte order.
  const Case cases[] = {
      {"flat image, threshold 0: odd child", 2, 0.f, cv::Mat(10, 20, CV_8UC1, cv::Scalar(77)), false, false, odd},
      {"flat image, threshold 0.5: even child", 2, 0.5f, cv::Mat(10, 20, CV_8UC1, cv::Scalar(0)), false, false, even},
      {"depth 1: no tests, leaf 0", 1, 0.f, cv::Mat(10, 20, CV_8UC1, cv::Scalar(7)), false, false,
       [](int g) { return 2 * g; }},
      {"gray 21 | 39", 2, 0.f, halves(cv::Scalar(21), cv::Scalar(39), CV_8UC1), false, false, even},
      {"gray 39 | 21", 2, 0.f, halves(cv::Scalar(39), cv::Scalar(21), CV_8UC1), false, false, odd},
      {"BGR", 2, 0.f, bgr, true, false, even},
      {"RGB twin", 2, 0.f, rgb, false, true, even},
      {"BGR read as RGB", 2, 0.f, bgr, false, true, odd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Recipe recipe;
    recipe.depth = c.depth;
    recipe.trees = 2;
    recipe.threshold = c.threshold;
    // Two test offsets of -0.5 and +0.5 box widths along x. In the 10-wide box, from x = 9.5 they
    // reach 4.5 (left half) and 14.5 (right half).
    recipe.node = LbfNode{-0.5f, 0.f, 0.5f, 0.f};
    const cv::Ptr<LbfFitter> fitter = loadFitter(recipe);
    // Every landmark sits on the seam between the halves, so each tree reads the same pair of
    // pixels.
    const LbfShape shape(68, cv::Point2f(9.5f, 4.5f));
    std::vector<std::int32_t> features;
    fitter->regressor().extractFeatures(0, c.image, shape, cv::Rect2f(0, 0, 10, 10), identityTransform(), c.bgr,
                                        c.rgb, features);
    // 68 landmarks times 2 trees gives 136 entries, one per tree walk.
    ASSERT_EQ(features.size(), 136u);
    // The assertion stops at the first tree whose entry differs.
    for (int g = 0; g < 136; ++g) ASSERT_EQ(features[static_cast<std::size_t>(g)], c.entry(g)) << "tree " << g;
  }
}

TEST(LbfFitter, ColourFormsFitLikeTheirLuma) {
  // Leaf 1 of every tree moves its landmark: a wrong luma formula moves it.
  models::Recipe recipe;
  recipe.depth = 2;
  recipe.node = LbfNode{-2.f, 0.f, 2.f, 0.f};  // far outside: the image's left and right edges
  // Columns 4g + 2 are the leaf-1 entries 2·(2g + 1), so a leaf-1 walk adds 0.01 in the first
  // column it reads. The column after it is 0, so the step has no y part.
  recipe.weight = [](int, int col) { return col % 4 == 2 ? 0.01f : 0.f; };
  const cv::Ptr<LbfFitter> fitter = loadFitter(recipe);
  cv::Mat bgr(200, 200, CV_8UC3, cv::Scalar(200, 0, 0));
  bgr(cv::Rect(100, 0, 100, 200)).setTo(cv::Scalar(40, 40, 40));
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat gray(200, 200, CV_8UC1, cv::Scalar(21));
  gray(cv::Rect(100, 0, 100, 200)).setTo(cv::Scalar(39));
  const cv::RotatedRect rect(cv::Point2f(100, 100), cv::Size2f(80, 80), 0);
  const LbfShape still = placeShapeInBox(fitter->regressor().params.meanshape, cv::Rect2f(60, 60, 80, 80));
  // The BGR and RGB images hold the same colours in their own byte orders; the gray image holds
  // their luma, 21 | 39. Each must pick leaf 0 everywhere and leave the placed shape unmoved.
  const imaget::ImagePtr images[] = {
      imaget::makeImageFromRawImage(bgr.data, 200, 200, irawimage::FORMAT_BGR, true, "test"),
      imaget::makeImageFromRawImage(rgb.data, 200, 200, irawimage::FORMAT_RGB, true, "test"),
      imaget::makeImageFromMat(gray, false, false)};
  for (const imaget::ImagePtr& image : images) expectPointsNear(fitter->fit(image, rect, 0)->getPoints(), still, 1e-3f);
  // Swapping the halves sends every walk to leaf 1.
  cv::Mat swapped;
  // Flipping around the vertical axis gives 39 | 21, so every test value is positive and every
  // walk takes leaf 1.
  cv::flip(gray, swapped, 1);
  const LbfShape moved = fitter->fit(imaget::makeImageFromMat(swapped, false, false), rect, 0)->getPoints();
  // Worked number: 68 leaf-1 hits of 0.01 box widths in an 80-wide box give 68·0.01·80 = 0.8·68 =
  // 54.4 pixels along x.
  EXPECT_NEAR(moved[0].x, still[0].x + 0.8f * 68, 1e-2f);
}

TEST(LbfFitter, SaveGivesBackTheFileItWasReadFrom) {
  // Checks a 68-point model and a 29-point one, each with two stages, two trees, depth 3, extra
  // weight columns and eight model points.
  for (int points : {68, 29}) {
    SCOPED_TRACE(points);
    models::Recipe recipe;
    recipe.num_points = points;
    recipe.depth = 3;
    recipe.trees = 2;
    recipe.stages = 2;
    // The value 0.123456789f is stored as a float and must come back bit for bit.
    recipe.node = LbfNode{0.1f, -0.2f, 0.3f, 0.123456789f};
    recipe.threshold = 0.25f;
    recipe.weight = [](int row, int col) { return static_cast<float>(row * 7 + col) * 0.001f; };
    recipe.extra_cols = 3;
    for (int i = 0; i < 8; ++i) recipe.model_points.emplace_back(i * 1.5f, -i * 0.5f, i * i * 0.25f);
    recipe.box = cv::Matx44f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5f);
    const std::string bytes = models::modelBytes(recipe);
    const LbfFitter fitter(writeModel(bytes));
    std::ostringstream out;
    fitter.save(out);
    // Saving must reproduce the file byte for byte, including the extra weight columns and the box
    // matrix.
    EXPECT_EQ(out.str(), bytes);

    const LbfRegressor& r = fitter.regressor();
    EXPECT_EQ(r.params.meanshape.size(), static_cast<std::size_t>(points));
    // Even for 29 points the stored full mean shape keeps all 68 points, while the working mean
    // shape has the model's count.
    EXPECT_EQ(r.params.meanshape_all.size(), 68u);
    EXPECT_EQ(r.params.meanshape_all, models::meanShape68());
    ASSERT_EQ(r.randfs.size(), 2u);
    // Spot checks on the second stage (index 1) show the reader placed nodes, thresholds and
    // weights by stage and index, not only by total size.
    EXPECT_EQ(r.randfs[1].nodes[5][3].y2, 0.123456789f);
    EXPECT_EQ(r.randfs[1].thresholds[5][7], 0.25f);
    // weight(3, 9) = (3·7 + 9)·0.001 = 0.03.
    EXPECT_EQ(r.ws[1].data[3][9], static_cast<float>(3 * 7 + 9) * 0.001f);
    EXPECT_EQ(r.modelPoints, recipe.model_points);
    EXPECT_EQ(fitter.box().at<float>(3, 3), 16.5f);
    EXPECT_EQ(fitter.trackerMeanShape(), r.params.meanshape);
  }
}

// Byte offset of the weight header: label, two parameter blocks, forest
// header and forests.
std::size_t weightHeaderOffset(const models::Recipe& recipe) {
  // Start label (4 bytes), then both parameter blocks as LbfParams::save writes them, a 16-byte
  // forest header and then every tree's nodes. Each tree has E = 2^depth - 1 nodes of 36 bytes, so
  // depth 2 gives E = 3.
  const LbfRegressor r = models::makeRegressor(recipe);
  std::ostringstream blocks;
  r.params.save(blocks);
  r.params29.save(blocks);
  const std::size_t E = (1u << recipe.depth) - 1;
  return 4 + blocks.str().size() + 16 +
         static_cast<std::size_t>(recipe.stages * recipe.num_points * recipe.trees) * 36 * E;
}

TEST(LbfFitter, BrokenModelFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    // An empty message means the case compares the error code instead of the text.
    std::string message;  // exact, or empty to compare the code
    std::uint32_t code;
  };
  // Builds the bytes from a default recipe with one change applied.
  const auto withRecipe = [](std::function<void(models::Recipe&)> change) {
    return [change] {
      models::Recipe recipe;
      change(recipe);
      return models::modelBytes(recipe);
    };
  };
  // Serialises a regressor whose in-memory fields were changed after building, so the file's
  // parameters disagree with the forests and weights it stores. An identity box is written with
  // it.
  const auto withRegressor = [](std::function<void(LbfRegressor&)> change) {
    return [change] {
      LbfRegressor r = models::makeRegressor(models::Recipe());
      change(r);
      return models::modelBytes(r, cv::Matx44f::eye());
    };
  };
  const std::string good = models::modelBytes(models::Recipe());
  const Case cases[] = {
      {"weight rows differ from the landmarks, checked before any weight",
       [] {
         models::Recipe recipe;
         recipe.extra_rows = 1;
         // The file is cut 12 bytes past the weight header, so it ends before any weight. The
         // row-count assertion must fire on the header alone rather than a truncated-read error.
         return models::modelBytes(recipe).substr(0, weightHeaderOffset(recipe) + 12);
       },
       "Assertion 'num_points == dim_y' failed, error code: 0x00000000.", 0},
      {"too few weight columns", withRecipe([](models::Recipe& s) { s.extra_cols = -1; }), "", 0x79ce90a8},
      {"nine model points", withRecipe([](models::Recipe& s) { s.model_points.assign(9, cv::Point3f(1, 2, 3)); }), "",
       0x88dfa1b9},
      {"trees differ from max_numtrees", withRegressor([](LbfRegressor& r) { r.params.max_numtrees = 2; }), "",
       0x2e7c4b53},
      {"depth differs from max_depth", withRegressor([](LbfRegressor& r) { r.params.max_depth = 2; }), "",
       0x3d8a5c64},
      {"fewer forests than stages",
       withRegressor([](LbfRegressor& r) {
         // Two stages are declared, but only the weight sets gain a second entry, leaving one
         // forest.
         r.params.max_numstage = 2;
         r.ws.push_back(r.ws[0]);
       }),
       "", 0x5bac7e86},
      {"fewer weight sets than stages",
       withRegressor([](LbfRegressor& r) {
         r.params.max_numstage = 2;
         r.randfs.push_back(r.randfs[0]);
       }),
       "", 0x6abd8f97},
      {"29 points over a 60-point stored mean shape",
       [] {
         models::Recipe recipe;
         recipe.num_points = 29;
         LbfRegressor r = models::makeRegressor(recipe);
         r.params.meanshape_all.resize(60);
         return models::modelBytes(r, cv::Matx44f::eye());
       },
       "", 0x3b7d19e4},
      {"forest count past the file's end",
       [good] {
         std::string b = good;
         const std::int32_t huge = 0x7fffffff;
         // Steps back from the weight header over 68 × 36 node bytes and 4 more to reach the count
         // overwritten with INT32_MAX. The read then fails on the stream, not on an allocation.
         std::memcpy(&b[weightHeaderOffset(models::Recipe()) - 68 * 36 - 4], &huge, 4);
         return b;
       },
       "Assertion 'file.good()' failed, error code: 0x00000000.", 0},
      {"wrong start label",
       [good] {
         std::string b = good;
         b[0] = 0;
         return b;
       },
       "Assertion 'start_label == fitter_start_label' failed, error code: 0x00000000.", 0},
      {"wrong end label", [good] { return good.substr(0, good.size() - 4) + std::string(4, '\0'); },
       "Assertion 'end_label == fitter_end_label' failed, error code: 0x00000000.", 0},
      {"cut short", [good] { return good.substr(0, good.size() - 10); },
       "Assertion 'file.good()' failed, error code: 0x00000000.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeModel(c.bytes());
    // When a code is compared, the message is printed on mismatch to help find which check fired.
    if (c.message.empty())
      EXPECT_EQ(codeOf([&] { LbfFitter fitter(path); }), c.code) << messageOf([&] { LbfFitter fitter(path); });
    else
      EXPECT_EQ(messageOf([&] { LbfFitter fitter(path); }), c.message);
  }
  // A path that was never written must fail the stream-open assertion.
  EXPECT_EQ(messageOf([] { LbfFitter fitter(lumivex_test::makeTempDir() + "/missing.bin"); }),
            "Assertion 'in.is_open() && in.good()' failed, error code: 0x00000000.");
}

TEST(LbfFitter, ShapeKeyPointsEyesAndFailures) {
  const cv::Ptr<LbfFitter> fitter = loadFitter(models::Recipe());
  for (int count : {68, 29}) {
    SCOPED_TRACE(count);
    // A 29-point shape here is just the first 29 raw mean points; only the count decides how eyes
    // and key points are read.
    LbfShape points = models::rawMeanShape68();
    points.resize(static_cast<std::size_t>(count));
    const LbfFitter::Shape shape(points, cv::RotatedRect());
    cv::Point2f e1, e2, w1, w2;
    shape.getEyes(e1, e2);
    eyeCentres(points, w1, w2);
    EXPECT_EQ(e1, w1);
    EXPECT_EQ(e2, w2);
    const NyxKeyPoints kp = shape.getKeyPoints();
    // Key points are the shape's points followed by the two eye centres, hence count + 2.
    ASSERT_EQ(kp.points.size(), static_cast<std::size_t>(count + 2));
    EXPECT_EQ(kp.points_source, count == 68 ? NyxKeyPoints::PS_LBF68 : NyxKeyPoints::PS_LBF29);
    EXPECT_EQ(kp.points[static_cast<std::size_t>(count)].x, static_cast<double>(e1.x));
    EXPECT_EQ(kp.points[static_cast<std::size_t>(count) + 1].y, static_cast<double>(e2.y));
  }
  // Thirty points are neither 68 nor 29, so both key points and eyes refuse it.
  const LbfFitter::Shape thirty(LbfShape(30, cv::Point2f(1, 2)), cv::RotatedRect());
  EXPECT_EQ(messageOf([&] { thirty.getKeyPoints(); }),
            "Assertion 'size == 68 || size == 29' failed, error code: 0x00000000.");
  cv::Point2f a, b;
  EXPECT_EQ(messageOf([&] { thirty.getEyes(a, b); }),
            "Assertion '_points.size() == 68 || _points.size() == 29' failed, error code: 0x00000000.");
  // A null image is refused by fit and fitByEyes, each with its own error code.
  EXPECT_EQ(messageOf([&] { fitter->fit(nullptr, cv::RotatedRect(), 0); }),
            "Assertion 'image' failed, error code: 0x51769feb.");
  EXPECT_EQ(messageOf([&] { fitter->fitByEyes(nullptr, a, b, 0); }),
            "Assertion 'image' failed, error code: 0x8e9a74f2.");

  const cv::Ptr<IShape> mean = fitter->meanShape();
  EXPECT_EQ(mean->getPoints(), fitter->trackerMeanShape());
  // The mean shape comes with the unit rectangle centred at (0.5, 0.5), angle 0 and an empty pose.
  EXPECT_EQ(mean->getRect().center, cv::Point2f(0.5f, 0.5f));
  EXPECT_EQ(mean->getRect().size, cv::Size2f(1.f, 1.f));
  EXPECT_EQ(mean->getRect().angle, 0.f);
  EXPECT_EQ(mean->getPose(), Pose{});
}

// Model points that span three dimensions; the image points are their
// orthographic projections (y up) after a known rotation, scaled by 3.
const std::vector<cv::Point3f> kModelPoints = {{-30, 35, -20}, {-10, 35, -15}, {10, 35, -15}, {30, 35, -20},
                                               {0, 30, 0},     {-12, 5, -8},   {12, 5, -8},   {0, 0, 5}};
// 1-based positions in the 29-point shape where the eight projected model points go, hence the -1
// below.
constexpr int kPosePositions[8] = {12, 15, 18, 21, 7, 9, 11, 10};

LbfShape poseShape29(const std::function<cv::Point2f(const cv::Point3f&)>& project) {
  LbfShape shape(29);
  // Filler points that are all distinct and don't sit on any projection.
  for (int i = 0; i < 29; ++i) shape[static_cast<std::size_t>(i)] = cv::Point2f(200.f + i, 100.f - i);
  for (int i = 0; i < 8; ++i) {
    const cv::Point2f u = project(kModelPoints[static_cast<std::size_t>(i)]);
    // Scaled by 3 about (320, 240); y is negated because image rows grow downwards while the
    // projection has y up.
    shape[static_cast<std::size_t>(kPosePositions[i] - 1)] = cv::Point2f(320.f + 3.f * u.x, 240.f - 3.f * u.y);
  }
  return shape;
}

TEST(LbfFitter, HeadPoseFromEightPoints) {
  models::Recipe recipe;
  recipe.model_points = kModelPoints;
  const cv::Ptr<LbfFitter> fitter = loadFitter(recipe);
  struct Case {
    const char* name;
    std::function<cv::Point2f(const cv::Point3f&)> project;
    float roll, yaw, pitch;
  };
  // Angles in radians, used both to build the projections and as the expected roll, yaw and pitch.
  const float a = 0.3f, b = 0.4f, g = 0.2f;
  const Case cases[] = {
      {"upright", [](const cv::Point3f& p) { return cv::Point2f(p.x, p.y); }, 0, 0, 0},
      {"turned in the image plane",
       [a](const cv::Point3f& p) {
         // A rotation by +a in the y-up plane must read as roll -a, and the tilt below as pitch
         // -g. This fixes the sign conventions of estimatePose.
         return cv::Point2f(std::cos(a) * p.x - std::sin(a) * p.y, std::sin(a) * p.x + std::cos(a) * p.y);
       },
       -a, 0, 0},
      {"turned about the vertical axis",
       [b](const cv::Point3f& p) { return cv::Point2f(std::cos(b) * p.x + std::sin(b) * p.z, p.y); }, 0, b, 0},
      {"tilted about the horizontal axis",
       [g](const cv::Point3f& p) { return cv::Point2f(p.x, std::cos(g) * p.y - std::sin(g) * p.z); }, 0, 0, -g},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LbfFitter::Shape shape(poseShape29(c.project), cv::RotatedRect());
    fitter->estimatePose(shape);
    const Pose pose = shape.getPose();
    // The first two pose entries are shape point 7 (0-based) as it stands; the third is 0.
    EXPECT_EQ(pose[0], shape._points[7].x);
    EXPECT_EQ(pose[1], shape._points[7].y);
    EXPECT_EQ(pose[2], 0.f);
    EXPECT_NEAR(pose[3], c.roll, 1e-4);
    EXPECT_NEAR(pose[4], c.yaw, 1e-4);
    EXPECT_NEAR(pose[5], c.pitch, 1e-4);

    // A 68-point shape poses by the 29 points the 29-point parameters pick.
    LbfShape points68(68, cv::Point2f(0, 0));
    const std::vector<int>& ids = fitter->regressor().params29.landmark_ids;
    // Each of the 29 points is scattered to its id in an otherwise zero 68-point shape. The pose
    // must then match the 29-point result exactly, so the other 39 points must not take part.
    for (std::size_t i = 0; i < ids.size(); ++i) points68[static_cast<std::size_t>(ids[i])] = shape._points[i];
    LbfFitter::Shape shape68(points68, cv::RotatedRect());
    fitter->estimatePose(shape68);
    EXPECT_EQ(shape68.getPose(), pose);
  }
  // No pose: another point count, or a model without reference points.
  LbfFitter::Shape thirty(LbfShape(30, cv::Point2f(3, 4)), cv::RotatedRect());
  fitter->estimatePose(thirty);
  EXPECT_EQ(thirty.getPose(), Pose{});
  // A model built from the default recipe carries no model points in this test's use, and it must
  // leave the pose empty even for a well-formed 29-point shape.
  const cv::Ptr<LbfFitter> bare = loadFitter(models::Recipe());
  LbfFitter::Shape upright(poseShape29(cases[0].project), cv::RotatedRect());
  bare->estimatePose(upright);
  EXPECT_EQ(upright.getPose(), Pose{});
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
