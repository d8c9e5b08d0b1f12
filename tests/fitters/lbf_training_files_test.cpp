// The LBF training-side files: parameter and mean-shape text, the directory
// of a parameter set, 3D reference points, and forests and weights apart.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "fitters/lbf_regressor.hpp"
#include "support/error_capture.hpp"
#include "support/lbf_model_writer.hpp"
#include "support/test_paths.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::messageOf;
namespace models = lumivex_test::lbfmodels;

// Tests the readers of LBF training data: parameter text made of key and value words, mean-shape
// text, a parameter set and its mean shape loaded from a directory, 3D model points, separate
// random-forest and weight files, the messages for files that do not open, and the parameter
// print. writeText and shapeText make the input files in a fresh temporary directory for each
// test. The forest and weight bytes come from the test model writer, built from a small recipe.
std::string writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// Writes one "x y" line per point. When third is set it adds a constant third column, which the
// reader has to pass over.
std::string shapeText(const LbfShape& shape, bool third) {
  std::string text;
  for (const cv::Point2f& p : shape)
    text += std::to_string(p.x) + " " + std::to_string(p.y) + (third ? " 9.5\n" : "\n");
  return text;
}

TEST(LbfTrainingFiles, ParameterTextFile) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string path = writeText(dir + "/p.txt",
                                     "comment augnumber_shift 2 augnumber_rotate 1 flipflag 1\n"
                                     "max_numfeats 1 2 3\n"
                                     "unknown 77 num_points 29 max_numtrees 4 max_depth 3\n"
                                     "bagging_overlap 0.4 max_raio_radius 0.5 0.25\n"
                                     "max_numfeats 8 9\n"
                                     "max_numstage x max_numthreshs 12\n");
  LbfParams p;
  p.max_numstage = 6;
  p.max_numthreshs = 3;
  // The file mixes unknown words ("comment", "unknown 77"), a list given twice and a bad number.
  // max_numstage and max_numthreshs are preset so it shows whether they are overwritten.
  p.loadText(path);
  EXPECT_EQ(p.augnumber_shift, 2);
  // 3 * 2 * 1 matches (2 + 1) * (1 + 1) * (0 + 1), with scale left at 0 as the print test shows
  // for an unset field.
  EXPECT_EQ(p.augnumber, 3 * 2 * 1);
  EXPECT_EQ(p.flipflag, 1);
  EXPECT_EQ(p.num_points, 29);
  EXPECT_EQ(p.max_numtrees, 4);
  EXPECT_EQ(p.max_depth, 3);
  EXPECT_EQ(p.bagging_overlap, 0.4f);
  EXPECT_EQ(p.max_raio_radius, (std::vector<float>{0.5f, 0.25f}));
  // The second max_numfeats line replaces the first, so the later value wins.
  EXPECT_EQ(p.max_numfeats, (std::vector<int>{8, 9}));
  // num_points 29 fills a 29-entry landmark id table and sets the first eye range to 11..17.
  EXPECT_EQ(p.landmark_ids.size(), 29u);
  EXPECT_EQ(p.eye1_range, cv::Vec2i(11, 17));
  // The malformed number ends reading: what follows is not read.
  EXPECT_EQ(p.max_numstage, 6);
  EXPECT_EQ(p.max_numthreshs, 3);

  const std::string bad = writeText(dir + "/bad.txt", "num_points 31\n");
  // 31 is not a supported count and is refused with that message.
  EXPECT_EQ(messageOf([&] { LbfParams q; q.loadText(bad); }), "number of points is incorrect!\n");
}

TEST(LbfTrainingFiles, MeanShapeTextAndParameterDirectory) {
  const std::string dir = lumivex_test::makeTempDir();
  LbfShape raw48 = models::rawMeanShape68();
  raw48.resize(48);
  writeText(dir + "/s48.txt", shapeText(raw48, true));
  LbfParams p48;
  p48.num_points = 48;
  p48.loadMeanShapeText(dir + "/s48.txt");
  ASSERT_EQ(p48.meanshape.size(), 48u);
  EXPECT_EQ(p48.meanshape, p48.meanshape_all);
  // The third column in the file is skipped, 48 points are kept for both mean shapes, and the
  // first point comes out at the origin.
  EXPECT_EQ(p48.meanshape[0], cv::Point2f(0.f, 0.f));

  // The main set (51 points, suffix "main") and the 29-point set share the
  // 68-point mean shape file; the main mean shape keeps its 51 points.
  writeText(dir + "/params_main.txt", "num_points 51 max_numtrees 2\n");
  writeText(dir + "/params_29.txt", "num_points 29 max_numtrees 5\n");
  writeText(dir + "/initial_shape_68.txt", shapeText(models::rawMeanShape68(), false));
  LbfRegressor r;
  r.loadParamsFromDirectory(dir, "main");
  EXPECT_EQ(r.params.num_points, 51);
  EXPECT_EQ(r.params29.max_numtrees, 5);
  ASSERT_EQ(r.params.meanshape.size(), 51u);
  EXPECT_EQ(r.params.meanshape_all.size(), 68u);
  // The 51-point main mean shape starts at point 17 of the 68-point one.
  EXPECT_EQ(r.params.meanshape[0], r.params.meanshape_all[17]);
  EXPECT_EQ(r.params29.meanshape.size(), 68u);
  for (std::size_t i = 0; i < 68; ++i) {
    // The raw 68-point file is turned into the writer's meanShape68 within 1e-5.
    EXPECT_NEAR(r.params.meanshape_all[i].x, models::meanShape68()[i].x, 1e-5f);
    EXPECT_NEAR(r.params.meanshape_all[i].y, models::meanShape68()[i].y, 1e-5f);
  }
}

TEST(LbfTrainingFiles, ModelPointsKeepTheMiddle) {
  const std::string dir = lumivex_test::makeTempDir();
  auto pointsText = [](int n) {
    std::string text;
    // Line i holds (i, 2i, -i).
    for (int i = 0; i < n; ++i) text += std::to_string(i) + " " + std::to_string(2 * i) + " " + std::to_string(-i) + "\n";
    return text;
  };
  LbfRegressor r;
  r.loadModelPoints(writeText(dir + "/p16.txt", pointsText(16)));
  ASSERT_EQ(r.modelPoints.size(), 8u);
  EXPECT_EQ(r.modelPoints.front(), cv::Point3f(2, 4, -2));
  EXPECT_EQ(r.modelPoints.back(), cv::Point3f(9, 18, -9));

  LbfRegressor seven;
  seven.loadModelPoints(writeText(dir + "/p7.txt", pointsText(7)));
  EXPECT_TRUE(seven.modelPoints.empty());
  LbfRegressor five;
  // Seven lines give no points, and five lines throw std::length_error.
  EXPECT_THROW(five.loadModelPoints(writeText(dir + "/p5.txt", pointsText(5))), std::length_error);
}

TEST(LbfTrainingFiles, ForestsAndWeightsApart) {
  const std::string dir = lumivex_test::makeTempDir();
  // Two stages of two trees of depth 2, with fixed node and threshold values, and weights row -
  // col that can be compared back.
  models::Recipe recipe;
  recipe.depth = 2;
  recipe.trees = 2;
  recipe.stages = 2;
  recipe.node = LbfNode{0.5f, 0.25f, -0.125f, 0.75f};
  recipe.threshold = -0.5f;
  recipe.weight = [](int row, int col) { return static_cast<float>(row - col); };
  const LbfRegressor source = models::makeRegressor(recipe);
  const std::string rf = models::writeFile(dir + "/rf.bin", models::forestFileBytes(source.randfs));
  const std::string w = models::writeFile(dir + "/w.bin", models::weightFileBytes(source.ws));

  LbfRegressor r;
  r.params.num_points = 68;
  r.loadForestsAndWeights(rf, w);
  ASSERT_EQ(r.randfs.size(), 2u);
  // At depth 2 each tree reads back as 3 nodes and 2 leaves. The node and threshold values come
  // back as written.
  EXPECT_EQ(r.randfs[1].num_nodes, 3);
  EXPECT_EQ(r.randfs[1].num_leaves, 2);
  EXPECT_EQ(r.randfs[1].nodes[67][6].y2, 0.75f);
  EXPECT_EQ(r.randfs[0].thresholds[3][1], -0.5f);
  ASSERT_EQ(r.ws.size(), 2u);
  EXPECT_EQ(r.ws[1].data, source.ws[1].data);

  // R must match the landmarks only when there are weight sets.
  LbfRegressor other;
  other.params.num_points = 29;
  // The weight sets hold 68-point data, so a 29-point set is refused.
  EXPECT_EQ(messageOf([&] { other.loadForestsAndWeights(rf, w); }),
            "Assertion 'num_points == dim_y' failed, error code: 0x00000000.");
  std::vector<LbfStageWeights> none(1);
  none[0].data.assign(3, std::vector<float>(2, 0.f));
  std::string empty = models::weightFileBytes(none);
  empty.replace(8, 4, std::string(4, '\0'));  // W = 0
  // Cut to its first 12 bytes, the weight file has only a header whose count is zero. Loading then
  // succeeds with no weight sets, even with 29 points.
  EXPECT_NO_THROW(other.loadForestsAndWeights(rf, models::writeFile(dir + "/w0.bin", empty.substr(0, 12))));
  EXPECT_TRUE(other.ws.empty());
}

TEST(LbfTrainingFiles, FilesThatDoNotOpen) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string missing = dir + "/missing.txt";
  const std::string present = writeText(dir + "/present.bin", "");
  // A missing file puts the system text for ENOENT into each message.
  const std::string system = std::strerror(ENOENT);
  auto message = [&](const std::string& expr, const std::string& code) {
    return "Assertion '" + expr + "' failed (An error occurred while opening the file: " + missing +
           ". System error description: " + system + ". \"\") Error code: " + code + ".";
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Each reader names its own stream in the assertion and has its own code. The directory case
  // opens params_ plus the suffix plus .txt.
  const Case cases[] = {
      {"parameter text", [&] { LbfParams().loadText(missing); }, message("in.is_open() && in.good()", "0xf48969e0")},
      {"mean shape text", [&] { LbfParams().loadMeanShapeText(missing); },
       message("in.is_open() && in.good()", "0xf48969e0")},
      {"parameter directory", [&] { LbfParams().loadFromDirectory(dir, "x"); },
       "Assertion 'in.is_open() && in.good()' failed (An error occurred while opening the file: " + dir +
           "/params_x.txt. System error description: " + system + ". \"\") Error code: 0xf48969e0."},
      {"model points", [&] { LbfRegressor().loadModelPoints(missing); },
       message("inModelPoints.is_open() && inModelPoints.good()", "0x689e6456")},
      {"forests", [&] { LbfRegressor().loadForestsAndWeights(missing, present); },
       message("ifs_rf.is_open() && ifs_rf.good()", "0x5bd993d9")},
      {"weights", [&] { LbfRegressor().loadForestsAndWeights(present, missing); },
       message("ifs_w.is_open() && ifs_w.good()", "0xf02e79ef")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf(c.call), c.message);
  }
}

TEST(LbfTrainingFiles, PrintWritesEveryFieldToStandardError) {
  LbfParams p;
  p.augnumber_shift = 1;
  p.num_points = 68;
  p.max_numfeats = {3, 4};
  p.bagging_overlap = 0.5f;
  p.max_raio_radius = {0.25f};
  p.max_numtrees = 6;
  p.max_numstage = 2;
  // The expected text shows one field per line, list values each followed by a space, and unset
  // fields printed as 0.
  testing::internal::CaptureStderr();
  p.print();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "augnumber_shift = 1\naugnumber_rotate = 0\naugnumber_scale = 0\nflipflag = 0\nnum_points = 68\n"
            "max_numfeats = 3 4 \nbagging_overlap = 0.5\nmax_raio_radius = 0.25 \nmax_numtrees = 6\n"
            "max_depth = 0\nmax_numthreshs = 0\nmax_numstage = 2\n");
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
