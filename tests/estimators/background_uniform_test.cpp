/*
 * Checks the BackgroundUniform estimator on synthetic portraits: a flat grey background,
 * optionally striped with black vertical bars, behind a darker ellipse-and-rectangle figure, with
 * a 21-point face placed at its centre. Scores runs estimate over a table of cases and checks its
 * verdict and score outputs, then checks that a 12-row image does not throw. Checks uses codeOf to
 * pin the error codes for a single-channel image, empty key points and mismatched sizes in the
 * static helpers, and checks that landmarkBox of all-negative points still ends at or after zero.
 */
#include "estimators/background_uniform.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using nyx::faceattributes::BackgroundUniform;
using nyx::fitter::NyxKeyPoints;

namespace {

// Both tests build the estimator with these same nine constructor arguments, so the expected
// scores below hold only for them.
BackgroundUniform uniform() { return BackgroundUniform(2, 1, 1.8f, 205.0f, 0.35f, 37, 50, 5, 0.06f); }

// 21 points of a face around (cx, cy).
NyxKeyPoints face(double cx, double cy) {
  std::vector<cv::Point2f> p;
  // x runs from cx-30 to cx+30 in steps of 3, and y cycles through seven rows from cy-20 to cy+16;
  // for cx = 100 the points span columns 70..130.
  for (int i = 0; i < 21; ++i)
    p.emplace_back(static_cast<float>(cx - 30 + 3 * i), static_cast<float>(cy - 20 + 6 * (i % 7)));
  return nyx::fitter::keyPointsFromFda21(p, {});
}

// A grey background with a darker head-and-shoulders figure around the face.
cv::Mat portrait(int rows, int cols, bool busy) {
  // Every channel is 190. When busy, black bars 12 pixels wide (x..x+11 inclusive) repeat every 24
  // columns over the full height, filling the background with vertical edges.
  cv::Mat image(rows, cols, CV_8UC3, cv::Scalar::all(190));
  if (busy)
    for (int x = 0; x < cols; x += 24) cv::rectangle(image, {x, 0}, {x + 11, rows - 1}, cv::Scalar::all(0), cv::FILLED);
  // For 240 x 200 the ellipse is centred at (100, 120) with half-axes 33 and 60. The shoulders run
  // from (50, 180) to (150, 239).
  cv::ellipse(image, {cols / 2, rows / 2}, {cols / 6, rows / 4}, 0, 0, 360, cv::Scalar(60, 70, 90), cv::FILLED);
  cv::rectangle(image, {cols / 4, rows * 3 / 4}, {cols * 3 / 4, rows - 1}, cv::Scalar(40, 40, 40), cv::FILLED);
  return image;
}

}  // namespace

TEST(BackgroundUniformTest, Scores) {
  BackgroundUniform estimator = uniform();
  const struct {
    int rows;
    bool busy;
    float threshold;
    bool verdict;
    // A negative expected score means the case checks only that the score is at most 1.
    float score;  // < 0: only bounded by 1
  } cases[] = {
      {11, false, 0.5f, false, 1.0f},  // too few rows
      {240, false, 0.5f, true, 0.0f},  // plain background: no gradient at all
      {240, false, 0.0f, false, 0.0f}, // a threshold equal to the score
      {240, true, 2.0f, true, -1},     // a background full of edges: the score stays at most 1
  };
  for (const auto& c : cases) {
    // Outputs start at the opposite verdict and at score -5, so an estimate that leaves them
    // unwritten fails the checks.
    bool verdict = !c.verdict;
    float score = -5;
    // Column 100 is the centre of the 200-column portrait, so the face sits on the figure.
    estimator.estimate(portrait(c.rows, 200, c.busy), face(100, c.rows / 2.0), verdict, score, c.threshold);
    EXPECT_EQ(verdict, c.verdict) << c.rows << " " << c.busy;
    if (c.score >= 0)
      EXPECT_EQ(score, c.score) << c.rows << " " << c.busy;
    else
      EXPECT_LE(score, 1.0f);
  }
  bool verdict = true;
  float score = 0;
  // This is one row more than the 11-row case that gives verdict false and score 1. Here only the
  // absence of a throw and the bound on the score are checked.
  EXPECT_NO_THROW(estimator.estimate(portrait(12, 200, false), face(100, 6), verdict, score, 0.5f));
  EXPECT_LE(score, 1.0f);
}

TEST(BackgroundUniformTest, Checks) {
  BackgroundUniform estimator = uniform();
  bool verdict = true;
  float score = 0;
  EXPECT_EQ(codeOf([&] { estimator.estimate(cv::Mat(50, 50, CV_8UC1), face(25, 25), verdict, score, 0.5f); }),
            0xe83b0012u);
  EXPECT_EQ(codeOf([&] { estimator.estimate(portrait(60, 60, false), NyxKeyPoints(), verdict, score, 0.5f); }),
            0x5e2b7f10u);
  // Both points are negative. However the box is clamped, its right and bottom edges must not fall
  // below zero.
  const cv::Rect box = BackgroundUniform::landmarkBox({{-5, -7}, {-1, -2}});
  EXPECT_GE(box.x + box.width, 0);
  EXPECT_GE(box.y + box.height, 0);
  cv::Mat grad(10, 10, CV_8UC1, cv::Scalar(0));
  // The gradient is 10 x 10 and the mask 9 x 10, so their row counts differ.
  EXPECT_EQ(codeOf([&] { BackgroundUniform::suppressNearObject(grad, cv::Mat(9, 10, CV_8UC1)); }), 0xdf19549cu);
  EXPECT_EQ(codeOf([&] { BackgroundUniform::gradientMagnitude(cv::Mat(9, 10, CV_8UC1), 50); }), 0xc1f040ceu);
}
