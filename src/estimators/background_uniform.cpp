/*
 * Judges how plain the background around a face is, without a model. estimate crops and rescales
 * the head region around the landmarks. buildCueMaps trims the crop below the face and draws seed
 * cues and a dark-region prior, and graphCutSegment splits the person from the background.
 * Background pixels away from the person become a thresholded gradient map, whose mean over
 * deviation gives the score. cropAroundLandmarks moves the points into crop coordinates, and
 * buildCueMaps relies on that.
 */
#include "estimators/background_uniform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "estimators/graph_cut_segment.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace faceattributes {

namespace {

// Truncation toward zero of a value kept inside the int range (NaN gives 0).
int truncated(double v) {
  // Values at or beyond the bounds saturate instead of overflowing the cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0) return std::numeric_limits<int>::max();
  if (v <= -2147483520.0) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

int clampTo(int v, int low, int high) { return std::max(low, std::min(v, high)); }

}  // namespace

BackgroundUniform::BackgroundUniform(int foregroundCue_, int backgroundCue_, float boxExtension_, float cropSize_,
                                     float foregroundRadius_, int foregroundLift_, int gradientThreshold_,
                                     int margin_, float minBackgroundShare_)
    : foregroundCue(foregroundCue_),
      backgroundCue(backgroundCue_),
      boxExtension(boxExtension_),
      cropSize(cropSize_),
      foregroundRadius(foregroundRadius_),
      foregroundLift(foregroundLift_),
      gradientThreshold(gradientThreshold_),
      margin(margin_),
      minBackgroundShare(minBackgroundShare_) {}

cv::Rect BackgroundUniform::landmarkBox(const std::vector<cv::Point2d>& points) {
  int x0 = 100000, y0 = 100000, x1 = 0, y1 = 0;
  for (const cv::Point2d& p : points) {
    const int x = truncated(p.x), y = truncated(p.y);
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

cv::Mat BackgroundUniform::cropAroundLandmarks(const cv::Mat& image, std::vector<cv::Point2d>& points) const {
  const cv::Rect box = landmarkBox(points);
  const float e = boxExtension / 2;
  const float x = static_cast<float>(box.x), y = static_cast<float>(box.y);
  const float w = static_cast<float>(box.width), h = static_cast<float>(box.height);
  const int left = clampTo(truncated(x - e * w), 0, image.cols - 1);
  const int right = clampTo(truncated(x + w + e * w), 0, image.cols - 1);
  const int top = clampTo(truncated(y - e * h), 0, image.rows - 1);
  const int bottom = clampTo(truncated(y + h + e * h), 0, image.rows - 1);
  const cv::Rect region(left, top, right - left + 1, bottom - top + 1);
  // Example: with boxExtension 0.5, a box at x = 100 of width 80 grows by 20 on each side to
  // columns 80..200. If that is the longer side and cropSize is 200, then f = 200 / 121, and the
  // region, 121 wide, resizes to 200.
  const float f = cropSize / static_cast<float>(std::max(right - left, bottom - top) + 1);
  const cv::Size size(std::max(1, static_cast<int>(std::lround(region.width * f))),
                      std::max(1, static_cast<int>(std::lround(region.height * f))));
  cv::Mat crop;
  cv::resize(image(region), crop, size, 0, 0, cv::INTER_LINEAR);
  // The points follow the crop: they are shifted by the region's corner and scaled by the same f.
  for (cv::Point2d& p : points) {
    p.x = (p.x - left) * f;
    p.y = (p.y - top) * f;
  }
  return crop;
}

cv::Mat BackgroundUniform::darkRegionMap(const cv::Mat& crop) {
  cv::Mat gray, filtered, thresholded;
  cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
  cv::medianBlur(gray, filtered, 5);
  cv::threshold(filtered, thresholded, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::Mat dark;
  // Otsu gives 0 or 255. The saturating 1 - value turns that into 1 for pixels below the threshold
  // and 0 for the rest.
  cv::subtract(cv::Scalar(1), thresholded, dark);
  return dark;
}

void BackgroundUniform::buildCueMaps(cv::Mat& crop, const std::vector<cv::Point2d>& points, cv::Mat& cuemap,
                                     cv::Mat& fprob) const {
  float sx = 0, sy = 0;
  for (const cv::Point2d& p : points) {
    sx = static_cast<float>(static_cast<double>(sx) + p.x);
    sy = static_cast<float>(static_cast<double>(sy) + p.y);
  }
  const float mx = sx / static_cast<float>(points.size()), my = sy / static_cast<float>(points.size());
  const cv::Rect box = landmarkBox(points);
  // The crop is cut a fifth of the box height above the box's bottom: a box at y = 50 of height
  // 100 keeps rows 0..129.
  const int cut = clampTo(truncated(static_cast<float>(box.y + box.height) - 0.2f * static_cast<float>(box.height)),
                          0, crop.rows - 1);
  crop = crop.rowRange(0, cut).clone();
  const int rows = crop.rows, cols = crop.cols;
  const float band = static_cast<float>(0.3 * box.width);
  const int L = clampTo(truncated(static_cast<float>(box.x) - band), 0, cols - 1);
  const int K = clampTo(truncated(static_cast<float>(box.x + box.width) + band), 0, rows - 1);
  const auto insideBand = [&](int X, int Y) { return L <= X && X < L + K && 0 <= Y && Y < rows - 1; };
  cuemap = cv::Mat::zeros(rows, cols, CV_8UC1);
  if (rows == 0 || cols == 0) {
    fprob = cv::Mat();
    return;
  }
  for (int X = 0; X < cols; X += 10)
    for (int Y = 0; Y < rows; Y += 10) {
      // bound follows a cosine of the column's distance from the landmark mean. At X = mx it is
      // -0.5 rows, so no background cue is drawn. A full crop width away it reaches 1.5 rows, so
      // the whole column gets cues.
      const float bound = static_cast<float>((0.5 - std::cos(CV_PI * (X - mx) / cols)) * rows);
      if (!insideBand(X, Y) && Y < bound)
        cv::circle(cuemap, cv::Point(X, Y), 5, cv::Scalar(backgroundCue), cv::FILLED, cv::LINE_8);
    }
  cv::circle(cuemap, cv::Point(0, 0), 5, cv::Scalar(backgroundCue), cv::FILLED, cv::LINE_8);
  cv::circle(cuemap, cv::Point(cols, rows), 5, cv::Scalar(backgroundCue), cv::FILLED, cv::LINE_8);
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const cv::Point a(truncated(std::lround(points[k].x)), truncated(std::lround(points[k].y)));
    const cv::Point b(truncated(std::lround(points[k + 1].x)), truncated(std::lround(points[k + 1].y)));
    // Consecutive landmarks are joined by 5-pixel lines of foregroundCue, which seed the face as
    // foreground.
    cv::line(cuemap, a, b, cv::Scalar(foregroundCue), 5, cv::LINE_8);
  }
  fprob = darkRegionMap(crop);
  const float cy = my - static_cast<float>(foregroundLift);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const float dx = static_cast<float>(j) - mx, dy = static_cast<float>(i) - cy;
      // The dark prior is kept only within foregroundRadius * cropSize of the landmark mean,
      // lifted by foregroundLift rows.
      if (std::sqrt(dx * dx + dy * dy) / cropSize > foregroundRadius) fprob.at<std::uint8_t>(i, j) = 0;
    }
}

cv::Mat BackgroundUniform::gradientMagnitude(const cv::Mat& image, int threshold) {
  NYX_ASSERT(image.type() == CV_8UC3, 0xc1f040ce);
  cv::Mat blurred, dx, dy, ax, ay, sum, gray;
  // Blurs, then takes the x and y Scharr magnitudes, saturates them to 8 bits and averages them
  // per channel. The result is turned to grey, and values under threshold become 0.
  cv::boxFilter(image, blurred, -1, cv::Size(5, 5));
  cv::Scharr(blurred, dx, CV_64F, 1, 0);
  cv::Scharr(blurred, dy, CV_64F, 0, 1);
  cv::convertScaleAbs(dx, ax);
  cv::convertScaleAbs(dy, ay);
  cv::addWeighted(ax, 0.5, ay, 0.5, 0, sum);
  cv::cvtColor(sum, gray, cv::COLOR_BGR2GRAY);
  gray.setTo(0, gray < threshold);
  return gray;
}

void BackgroundUniform::suppressNearObject(cv::Mat& grad_xy, const cv::Mat& blured_object_mask) {
  NYX_ASSERT(grad_xy.type() == CV_8UC1, 0xdf19549a);
  NYX_ASSERT(blured_object_mask.type() == CV_8UC1, 0xdf19549b);
  NYX_ASSERT(grad_xy.rows == blured_object_mask.rows, 0xdf19549c);
  NYX_ASSERT(grad_xy.cols == blured_object_mask.cols, 0xdf19549d);
  cv::Mat near;
  cv::boxFilter(blured_object_mask, near, -1, cv::Size(11, 11));
  // A gradient pixel is dropped where the 11 x 11 mean of the mask is nonzero, which is near the
  // segmented person.
  grad_xy.setTo(0, near != 0);
}

void BackgroundUniform::estimate(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& verdict,
                                 float& score, float threshold) {
  NYX_ASSERT_T(image.type() == CV_8UC3, "image.type() == CV_8UC3", 0xe83b0012);
  verdict = false;
  score = 1;
  std::vector<cv::Point2d> points = keypoints.getPoints2D();
  // The cues are drawn through the landmarks and their mean.
  NYX_ASSERT_TD(!points.empty(), "!points.empty()", 0x5e2b7f10, "no landmarks to place the background cues ");
  cv::Mat crop = cropAroundLandmarks(image, points);
  // This check is on the input's height. The crop is made before it, so the points are already
  // moved by then.
  if (image.rows <= 11) return;
  cv::Mat cuemap, fprob;
  buildCueMaps(crop, points, cuemap, fprob);
  cv::Mat resmap = cv::Mat::zeros(cuemap.rows, cuemap.cols, CV_8UC1);
  if (cuemap.empty()) return;
  graphCutSegment(crop, cuemap, resmap, fprob);
  cv::Mat object, blurred, near;
  // The segmentation is scaled by 255, blurred over 11 x 11 and thresholded above 1. near then
  // marks the person and a band around it, and only pixels outside near count as background.
  resmap.convertTo(object, CV_8U, 255);
  cv::boxFilter(object, blurred, -1, cv::Size(11, 11));
  cv::threshold(blurred, near, 1, 255, cv::THRESH_BINARY);
  const cv::Mat background_mask = near == 0;
  cv::Mat background = cv::Mat::zeros(crop.size(), crop.type());
  crop.copyTo(background, background_mask);
  cv::Mat grad = gradientMagnitude(background, gradientThreshold);
  suppressNearObject(grad, blurred);
  const cv::Rect inner(margin, margin, std::max(1, grad.cols - 2 * margin), std::max(1, grad.rows - 2 * margin));
  // Stops only when the margin leaves even a 1-pixel inner rectangle outside the map. With 20
  // columns, margin 15 passes and margin 25 returns.
  if (inner.x + inner.width > grad.cols || inner.y + inner.height > grad.rows) return;
  grad = grad(inner);
  // share is the fraction of crop pixels outside near.
  const float share = static_cast<float>(near.total() - static_cast<std::size_t>(cv::countNonZero(near))) /
                      static_cast<float>(near.total());
  if (share > minBackgroundShare) {
    cv::Scalar m, s;
    cv::meanStdDev(grad, m, s);
    // Example: mean 2 and deviation 4 give a score of 0.5, which is uniform for threshold 0.6.
    // Mean 5 and deviation 2 give 2.5, which is not uniform and is then capped to 1.
    score = static_cast<float>(m[0] / (s[0] + 1e-5));
    verdict = threshold > score;
  } else {
    verdict = false;
    // With too little background the verdict is not uniform, and the score is the threshold
    // itself, capped at 1 below.
    score = threshold;
  }
  score = std::min(score, 1.0f);
}

}  // namespace faceattributes
}  // namespace nyx
