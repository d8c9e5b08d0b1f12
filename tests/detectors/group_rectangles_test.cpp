/*
 * Checks groupRectangles, which joins similar boxes into classes, replaces each class by its mean
 * box and keeps or drops classes by their size against a threshold. Optional weights, scores and
 * shapes lists are merged along with the boxes. Lists whose sizes do not match are refused before
 * any box changes.
 */
#include "detectors/group_rectangles.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/error_capture.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::detector::groupRectangles;

TEST(GroupRectanglesTest, ClassesAndThresholds) {
  struct Case {
    const char* what;
    std::vector<cv::Rect> boxes;
    int threshold;
    std::vector<cv::Rect> expected;
  };
  // a and b differ by one pixel in place and size, so they fall into one class; far overlaps
  // neither.
  const cv::Rect a(10, 10, 21, 21), b(11, 11, 22, 22), far(200, 200, 20, 20);
  const Case cases[] = {
      // Means 10.5 and 21.5 round to even and up.
      {"two similar", {a, b}, 1, {cv::Rect(10, 10, 22, 22)}},
      {"three identical, threshold 3", {a, a, a}, 3, {a}},
      {"two identical, threshold 3", {a, a}, 3, {}},
      {"threshold 0 keeps single classes", {a, far}, 0, {a, far}},
      // A class of 2 inside a class of 3 (2 < 3, 3 > threshold 1).
      {"enclosed small class",
       {cv::Rect(0, 0, 100, 100), cv::Rect(0, 0, 100, 100), cv::Rect(0, 0, 100, 100), cv::Rect(30, 30, 40, 40),
        cv::Rect(30, 30, 40, 40)},
       1,
       {cv::Rect(0, 0, 100, 100)}},
      {"empty", {}, 1, {}},
  };
  // A class of three survives threshold 3 but a class of two does not; threshold 0 returns single
  // boxes as they were.
  for (const Case& c : cases) {
    std::vector<cv::Rect> boxes = c.boxes;
    groupRectangles(boxes, c.threshold, nullptr, nullptr, nullptr, static_cast<double>(0.35f));
    EXPECT_EQ(boxes, c.expected) << c.what;
  }
}

TEST(GroupRectanglesTest, WeightsScoresAndShapesAreClassMeans) {
  std::vector<cv::Rect> boxes = {cv::Rect(10, 10, 20, 20), cv::Rect(100, 0, 10, 10), cv::Rect(11, 10, 20, 20)};
  std::vector<int> weights(3, 0);
  std::vector<float> scores = {0.5f, 0.9f, 1.0f};
  std::vector<std::vector<cv::Point2f>> shapes = {
      {{0.f, 0.f}, {2.f, 2.f}}, {{5.f, 5.f}, {5.f, 5.f}}, {{1.f, 1.f}, {4.f, 6.f}, {9.f, 9.f}}};
  // Boxes 0 and 2 form the first class and box 1 the second. Weights become the class sizes {2,
  // 1}, the first score is (0.5 + 1.0) / 2 = 0.75, and point 1 is the mean of (2, 2) and (4, 6),
  // which is (3, 4); the third point of the longer shape is dropped.
  groupRectangles(boxes, 1, &weights, &scores, &shapes, 0.2);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(weights, (std::vector<int>{2, 1}));
  EXPECT_FLOAT_EQ(scores[0], 0.75f);
  ASSERT_EQ(shapes[0].size(), 2u);  // the length of the first shape
  EXPECT_EQ(shapes[0][1], cv::Point2f(3.f, 4.f));

  // A shape shorter than the first, and lists of other sizes, are refused
  // before anything changes.
  boxes = {cv::Rect(0, 0, 5, 5), cv::Rect(0, 0, 5, 5)};
  shapes = {{{0.f, 0.f}, {1.f, 1.f}}, {{0.f, 0.f}}};
  EXPECT_EQ(codeOf([&] { groupRectangles(boxes, 1, nullptr, nullptr, &shapes, 0.2); }), 0x6e2b0f14u);
  EXPECT_EQ(boxes.size(), 2u);
  scores = {1.f};
  EXPECT_EQ(messageOf([&] { groupRectangles(boxes, 1, nullptr, &scores, nullptr, 0.2); }),
            "Assertion '!scores || rectList.size() == scores->size()' failed, error code: 0x00000000.");
}

}  // namespace
