/*
 * Checks the weighted pyramidal Lucas-Kanade tracker and its building blocks: pyramids stored
 * inside window-wide borders, the 2×2 averaging downscale, Scharr derivatives with reflected
 * edges, and the per-face weight maps. The tracker itself runs on a smooth synthetic texture
 * shifted by a known subpixel amount, with and without face weights, prebuilt pyramids and an
 * initial guess. Its results are checked against the true shift and against OpenCV's own tracker
 * through calcOpenCVOpticalFlowPyrLK. Bad arguments are checked by the exact assertion text
 * captured by messageOf.
 */
#include "trackers/weighted_optical_flow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "support/error_capture.hpp"

using namespace facetrackerscommon;
using lumivex_test::messageOf;

namespace {

// A smooth texture sampled at (x - dx, y - dy): shifted by (dx, dy).
cv::Mat texture(int rows, int cols, float dx, float dy) {
  cv::Mat m(rows, cols, CV_8UC1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Sampling at (x - dx, y - dy) moves the pattern by (+dx, +dy), so the true flow of every
      // point is (dx, dy). The low frequencies keep the texture smooth enough for subpixel
      // tracking.
      const double u = x - dx, v = y - dy;
      const double val = 128 + 50 * std::sin(u * 0.21 + 0.3) * std::cos(v * 0.17) +
                         40 * std::sin((u + 2 * v) * 0.11) + 20 * std::cos(u * 0.05 - v * 0.23);
      m.at<uchar>(y, x) = cv::saturate_cast<uchar>(val);
    }
  return m;
}

// Iteration stops after 30 steps or once an update is smaller than 0.01.
const cv::TermCriteria kCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);

// Builds a 5×5 grid from 20 to 60 in steps of 10: 25 points that stay well inside the 80-pixel
// test images.
std::vector<cv::Point2f> gridPoints() {
  std::vector<cv::Point2f> pts;
  for (int y = 20; y <= 60; y += 10)
    for (int x = 20; x <= 60; x += 10) pts.emplace_back(static_cast<float>(x), static_cast<float>(y));
  return pts;
}

}  // namespace

TEST(WeightedOpticalFlowTest, PyramidStopsWhenHalfIsWithinWindow) {
  cv::Mat img(30, 30, CV_8UC1, cv::Scalar(3));
  std::vector<cv::Mat> pyr;
  // Level 1 is 15×15. Halving again would give 7×7, which is smaller than the 13×13 window, so
  // only one level is built despite maxLevel 3.
  EXPECT_EQ(buildOpticalFlowPyramid(img, pyr, cv::Size(13, 13), 3, cv::BORDER_REFLECT_101, true), 1);
  ASSERT_EQ(pyr.size(), 2u);
  EXPECT_EQ(pyr[1].size(), cv::Size(15, 15));
  cv::Size whole;
  cv::Point ofs;
  pyr[1].locateROI(whole, ofs);
  // Each level is stored inside a 13-pixel border on every side: 15 + 2·13 = 41.
  EXPECT_EQ(whole, cv::Size(41, 41));
  EXPECT_EQ(ofs, cv::Point(13, 13));
  // maxLevel bounds the levels.
  cv::Mat large(200, 200, CV_8UC1, cv::Scalar(3));
  EXPECT_EQ(buildOpticalFlowPyramid(large, pyr, cv::Size(13, 13), 1, cv::BORDER_REFLECT_101, true), 1);
  EXPECT_EQ(pyr.size(), 2u);
  // A region with window-wide margins is used as level 0 itself.
  cv::Mat roi = large(cv::Rect(20, 20, 100, 100));
  buildOpticalFlowPyramid(roi, pyr, cv::Size(13, 13), 1, cv::BORDER_REFLECT_101, true);
  EXPECT_EQ(pyr[0].data, roi.data);
  buildOpticalFlowPyramid(roi, pyr, cv::Size(13, 13), 1, cv::BORDER_REFLECT_101, false);
  EXPECT_NE(pyr[0].data, roi.data);
  // The window width must be more than 2, so a width of 2 is refused.
  EXPECT_EQ(messageOf([&] { buildOpticalFlowPyramid(img, pyr, cv::Size(2, 13), 1, 4, true); }),
            "Assertion 'img.depth() == 0 && winSize.width > 2 && winSize.height > 2' failed, error code: "
            "0x00000000.");
}

TEST(WeightedOpticalFlowTest, PyramidOfOtherChannelCountsUsesPyrDown) {
  cv::Mat img(64, 64, CV_8UC2, cv::Scalar(10, 200));
  std::vector<cv::Mat> pyr;
  EXPECT_EQ(buildOpticalFlowPyramid(img, pyr, cv::Size(5, 5), 1, cv::BORDER_REFLECT_101, true), 1);
  EXPECT_EQ(pyr[1].type(), CV_8UC2);
  // A constant two-channel image stays constant per channel after the downscale.
  EXPECT_EQ(pyr[1].at<cv::Vec2b>(10, 10), cv::Vec2b(10, 200));
}

TEST(WeightedOpticalFlowTest, LinearPyrDownTruncatesAndChecks) {
  cv::Mat src(5, 5, CV_8UC1, cv::Scalar(200));
  src.at<uchar>(0, 0) = 1;
  src.at<uchar>(0, 1) = 2;
  src.at<uchar>(1, 0) = 3;
  src.at<uchar>(1, 1) = 4;
  cv::Mat dst(2, 2, CV_8UC1);
  linearPyrDown(src, dst);
  // The 2×2 block (1, 2, 3, 4) sums to 10, and 10 >> 2 = 2.
  EXPECT_EQ(dst.at<uchar>(0, 0), 2);
  // A 5×5 source may give a 2×2 result, because 2·2 = 4 lies between 5 - 2 and 5.
  EXPECT_EQ(dst.at<uchar>(1, 1), 200);
  // The type expressions in the messages are the expanded CV_MAKETYPE macros for CV_8UC1 and
  // CV_8UC3. The cases reject a 16-bit source, a destination with a different channel count, and
  // destinations whose doubled rows (6 > 4) or doubled columns (4 < 8 - 2) fall outside the
  // allowed range.
  struct Case {
    cv::Mat src, dst;
    const char* message;
  } cases[] = {
      {cv::Mat(4, 4, CV_16UC1), cv::Mat(2, 2, CV_8UC1),
       "Assertion '_src.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000."},
      {cv::Mat(4, 4, CV_8UC3), cv::Mat(2, 2, CV_8UC1),
       "Assertion '_dst.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))' failed, error code: 0x00000000."},
      {cv::Mat(4, 4, CV_8UC1), cv::Mat(3, 2, CV_8UC1),
       "Assertion '_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows' failed, error code: 0x00000000."},
      {cv::Mat(4, 8, CV_8UC1), cv::Mat(2, 2, CV_8UC1),
       "Assertion '_dst.cols * 2 >= _src.cols - 2 && _dst.cols * 2 <= _src.cols' failed, error code: 0x00000000."},
  };
  for (Case& c : cases) EXPECT_EQ(messageOf([&] { linearPyrDown(c.src, c.dst); }), c.message);
}

TEST(WeightedOpticalFlowTest, SharrDerivOfRamp) {
  cv::Mat ramp(6, 7, CV_8UC1);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 7; ++x) ramp.at<uchar>(y, x) = static_cast<uchar>(x);
  cv::Mat dx, dy;
  calcSharrDeriv(ramp, dx, dy);
  ASSERT_EQ(dx.type(), CV_16SC1);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 7; ++x) {
      // The Scharr column weights 3, 10 and 3 add up to 16. On a ramp with slope 1 the central
      // difference is 2, so inner columns give 32. At the edges the neighbour is mirrored without
      // repeating the edge pixel, so the difference is 0.
      EXPECT_EQ(dx.at<short>(y, x), (x == 0 || x == 6) ? 0 : 32) << x;
      EXPECT_EQ(dy.at<short>(y, x), 0);
    }
  // A vertical step in a three-channel image: rows reflect at the edges.
  cv::Mat step(4, 3, CV_8UC3, cv::Scalar::all(0));
  step.row(2).setTo(cv::Scalar(1, 2, 3));
  step.row(3).setTo(cv::Scalar(1, 2, 3));
  calcSharrDeriv(step, dx, dy);
  // Row 1 sees row 2 minus row 0, that is (1, 2, 3) times 16. Row 3 sees row 2 mirrored below it,
  // so it gets 0.
  EXPECT_EQ(dy.at<cv::Vec3s>(1, 1), cv::Vec3s(16, 32, 48));
  EXPECT_EQ(dy.at<cv::Vec3s>(3, 1), cv::Vec3s(0, 0, 0));
  cv::Mat wide(4, 4, CV_16UC1);
  EXPECT_EQ(messageOf([&] { calcSharrDeriv(wide, dx, dy); }),
            "Assertion 'depth == 0' failed, error code: 0x00000000.");
}

TEST(WeightedOpticalFlowTest, FaceWeightsTakeTheMaximumAndEndAtHalfRadius) {
  const cv::Size win(5, 5);
  // Faces of 40 pixels, the second shifted by 10 to the right.
  const cv::Mat a = (cv::Mat_<float>(2, 3) << 40, 0, 20, 0, 40, 20);
  // The second matrix is double while the first is float, and both types are accepted.
  const cv::Mat b = (cv::Mat_<double>(2, 3) << 40, 0, 30, 0, 40, 20);
  cv::Mat both(80 + 10, 80 + 10, CV_32F), onlyA(both.size(), CV_32F), onlyB(both.size(), CV_32F);
  fillFaceWeights({a, b}, both, 0, win);
  fillFaceWeights({a}, onlyA, 0, win);
  fillFaceWeights({b}, onlyB, 0, win);
  cv::Mat expected = cv::max(onlyA, onlyB);
  // Where faces overlap, each pixel takes the larger of the two single-face weights.
  EXPECT_EQ(cv::norm(both, expected, cv::NORM_INF), 0);
  // Face a: centre (45, 45) in bordered coordinates, 40 pixels per unit.
  for (int x = 20; x <= 70; ++x) {
    // The centre is (0.5, 0.5)·40 + 20 = 40, plus the 5-pixel window border, giving 45. The
    // distance is then measured in face units of 40 pixels.
    const float r = std::fabs(x - 45.f) / 40.f;
    const float w = onlyA.at<float>(45, x);
    if (r <= 0.375f) {
      EXPECT_EQ(w, 1.f) << x;
    } else if (r >= 0.5f) {
      EXPECT_EQ(w, 0.f) << x;
    } else {
      EXPECT_GT(w, 0.f) << x;
    }
  }
  // Level 1 halves the face.
  cv::Mat level1(45, 45, CV_32F);
  fillFaceWeights({a}, level1, 1, win);
  // At level 1 the face is scaled by half: its centre is (20 + 20) / 2 + 5 = 25. Pixel 36 is 11
  // pixels away, or 0.55 units at 20 pixels per unit, which is beyond 0.5, so its weight is 0.
  EXPECT_EQ(level1.at<float>(25, 25), 1.f);
  EXPECT_EQ(level1.at<float>(25, 36), 0.f);
}

TEST(WeightedOpticalFlowTest, TracksSubpixelShift) {
  const cv::Mat prev = texture(80, 80, 0.f, 0.f);
  const cv::Mat next = texture(80, 80, 2.5f, -1.25f);
  const std::vector<cv::Point2f> pts = gridPoints();
  for (bool withFaces : {false, true}) {
    std::vector<cv::Point2f> out;
    std::vector<uchar> status;
    std::vector<float> err;
    std::vector<cv::Mat> faces;
    // This face spans -10 to 90 with its centre at (40, 40). Every grid point lies within 0.375
    // units of the centre, so it gets full weight and the result should match the run without
    // faces.
    if (withFaces) faces.push_back((cv::Mat_<float>(2, 3) << 100, 0, -10, 0, 100, -10));
    calcWeightedOpticalFlowPyrLK(prev, next, faces, pts, out, status, err, cv::Size(13, 13), 1, kCriteria, 0,
                                 1e-4);
    ASSERT_EQ(out.size(), pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
      EXPECT_EQ(status[i], 1) << i;
      EXPECT_NEAR(out[i].x, pts[i].x + 2.5f, 0.1f) << i;
      EXPECT_NEAR(out[i].y, pts[i].y - 1.25f, 0.1f) << i;
      EXPECT_GE(err[i], 0.f);
      // The error must be a finite, small residual, not a sentinel value.
      EXPECT_LT(err[i], 200.f);
    }
  }
  // The same with an initial guess and prebuilt pyramids.
  std::vector<cv::Mat> prevPyr, nextPyr;
  buildOpticalFlowPyramid(prev, prevPyr, cv::Size(13, 13), 1, cv::BORDER_REFLECT_101, true);
  buildOpticalFlowPyramid(next, nextPyr, cv::Size(13, 13), 1, cv::BORDER_REFLECT_101, true);
  std::vector<cv::Point2f> out = pts;
  for (auto& p : out) p += cv::Point2f(2.f, -1.f);
  std::vector<uchar> status;
  calcWeightedOpticalFlowPyrLK(prevPyr, nextPyr, {}, pts, out, status, cv::noArray(), cv::Size(13, 13), 3,
                               kCriteria, cv::OPTFLOW_USE_INITIAL_FLOW, 1e-4);
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(status[i], 1);
    EXPECT_NEAR(out[i].x, pts[i].x + 2.5f, 0.1f);
    EXPECT_NEAR(out[i].y, pts[i].y - 1.25f, 0.1f);
  }
}

TEST(WeightedOpticalFlowTest, SmallWindowAndOutsidePointsAreLost) {
  const cv::Mat prev = texture(60, 60, 0.f, 0.f);
  const cv::Mat next = texture(60, 60, 1.f, 0.f);
  std::vector<cv::Point2f> pts = {{20, 20}, {30, 30}};
  std::vector<cv::Point2f> out;
  std::vector<uchar> status;
  std::vector<float> err;
  calcWeightedOpticalFlowPyrLK(prev, next, {}, pts, out, status, err, cv::Size(3, 3), 0, kCriteria,
                               cv::OPTFLOW_LK_GET_MIN_EIGENVALS, 1e-4);
  EXPECT_EQ(status, std::vector<uchar>({0, 0}));
  EXPECT_EQ(err, std::vector<float>({0.f, 0.f}));
  // Far outside and NaN: lost with error 0; half a pixel outside: tracked.
  pts = {{-100, 5}, {std::nanf(""), 5}, {-0.5f, 30}};
  calcWeightedOpticalFlowPyrLK(prev, next, {}, pts, out, status, err, cv::Size(13, 13), 0, kCriteria, 0, 1e-4);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  EXPECT_EQ(err[0], 0.f);
  EXPECT_EQ(status[2], 1);
}

TEST(WeightedOpticalFlowTest, ChecksAndEmptyInput) {
  cv::Mat img(40, 40, CV_8UC1, cv::Scalar(1));
  std::vector<cv::Point2f> none, out = {{1, 1}};
  std::vector<uchar> status = {1};
  // Empty input clears the output points and status instead of leaving the old entries.
  calcWeightedOpticalFlowPyrLK(img, img, {}, none, out, status, cv::noArray(), cv::Size(5, 5), 1, kCriteria, 0,
                               1e-4);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(status.empty());
  std::vector<cv::Point2f> pts = {{10, 10}};
  EXPECT_EQ(messageOf([&] {
              calcWeightedOpticalFlowPyrLK(img, img, {}, pts, out, status, cv::noArray(), cv::Size(5, 5), -1,
                                           kCriteria, 0, 1e-4);
            }),
            "Assertion 'maxLevel >= 0 && winSize.width > 2 && winSize.height > 2' failed, error code: 0x00000000.");
  std::vector<cv::Point3f> wrong = {{1, 1, 1}};
  EXPECT_EQ(messageOf([&] {
              calcWeightedOpticalFlowPyrLK(img, img, {}, wrong, out, status, cv::noArray(), cv::Size(5, 5), 1,
                                           kCriteria, 0, 1e-4);
            }),
            "Assertion '(npoints = prevPtsMat.checkVector(2, 5, true)) >= 0' failed, error code: 0x00000000.");
  std::vector<cv::Point2f> guess;
  EXPECT_EQ(messageOf([&] {
              calcWeightedOpticalFlowPyrLK(img, img, {}, pts, guess, status, cv::noArray(), cv::Size(5, 5), 1,
                                           kCriteria, cv::OPTFLOW_USE_INITIAL_FLOW, 1e-4);
            }),
            "Assertion 'nextPtsMat.checkVector(2, 5, true) == npoints' failed, error code: 0x00000000.");
  cv::Mat colour(40, 40, CV_8UC3, cv::Scalar::all(1));
  EXPECT_EQ(messageOf([&] {
              calcWeightedOpticalFlowPyrLK(img, colour, {}, pts, out, status, cv::noArray(), cv::Size(5, 5), 1,
                                           kCriteria, 0, 1e-4);
            }),
            "Assertion 'prevPyr[level].type() == nextPyr[level].type()' failed, error code: 0x00000000.");
  // A list without window borders is refused instead of read out of bounds.
  std::vector<cv::Mat> bare = {img};
  // Plain images passed as a pyramid list lack the window border, and any thrown error passes this
  // check, as long as the call does not simply return.
  EXPECT_NE(messageOf([&] {
              calcWeightedOpticalFlowPyrLK(bare, bare, {}, pts, out, status, cv::noArray(), cv::Size(5, 5), 1,
                                           kCriteria, 0, 1e-4);
            }),
            "<no throw>");
}

TEST(WeightedOpticalFlowTest, AgreesWithOpenCVTracker) {
  const cv::Mat prev = texture(80, 80, 0.f, 0.f);
  const cv::Mat next = texture(80, 80, 1.5f, 0.75f);
  const std::vector<cv::Point2f> pts = gridPoints();
  std::vector<cv::Point2f> ours, theirs;
  std::vector<uchar> status;
  calcWeightedOpticalFlowPyrLK(prev, next, {}, pts, ours, status, cv::noArray(), cv::Size(13, 13), 1, kCriteria,
                               0, 1e-4);
  const std::vector<bool> theirStatus = calcOpenCVOpticalFlowPyrLK(prev, next, pts, theirs, cv::Size(13, 13), 1, 0);
  ASSERT_EQ(theirStatus.size(), pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_TRUE(theirStatus[i]);
    EXPECT_EQ(status[i], 1);
    // The two trackers must agree within 0.1 pixel at every grid point for the shift (1.5, 0.75).
    EXPECT_NEAR(ours[i].x, theirs[i].x, 0.1f);
    EXPECT_NEAR(ours[i].y, theirs[i].y, 0.1f);
  }
}
