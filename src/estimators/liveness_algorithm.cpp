/*
 * Measures eye movement between consecutive frames of one tracked face. alignFace warps each face
 * by its eye centres into a 100 x 60 gray image and carries its key points along;
 * computeFramePairFlow takes dense flow between the previous and the current aligned images;
 * removeGlobalMotion strips out the part one homography explains; eyeMotion averages the vertical
 * motion left near the eyes. LivenessAlgorithm::computeFrameFeatures drives these steps once per
 * sample. It holds the previous aligned frame, a window of up to six motion values, and the
 * compared and event counts, and calls reset on any rejected frame.
 */
#include "estimators/liveness_algorithm.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/similarity_transform.hpp"

namespace zorb {
namespace lumivex {

using nyx::fitter::NyxKeyPoints;

namespace {

// Target eye centres in the aligned image are 45 pixels apart, so after alignment the eye distance
// d used below is about 45.
const cv::Point2d kLeftEyeTarget(27.5, 30.0);
const cv::Point2d kRightEyeTarget(72.5, 30.0);

// Midpoint of two features, each coordinate narrowed to float.
cv::Point2f eyeCentre(const NyxKeyPoints& keypoints, std::int32_t first, std::int32_t second) {
  const cv::Point2d a = keypoints.getPoint(first);
  const cv::Point2d b = keypoints.getPoint(second);
  return {static_cast<float>((a.x + b.x) * 0.5), static_cast<float>((a.y + b.y) * 0.5)};
}

double distance(const cv::Point2f& a, const cv::Point2f& b) {
  const double dx = static_cast<double>(a.x) - b.x;
  const double dy = static_cast<double>(a.y) - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Weighted mean of the vertical residual around the two eye centres.
float eyeMotion(const cv::Mat& residual, const cv::Point2f& e1, const cv::Point2f& e2, double d) {
  // Gaussian weight whose sigma is a tenth of the eye distance. With d about 45, sigma is 4.5
  // pixels, so pixels more than about 13 pixels from both eyes add almost nothing.
  const double sigma = 0.1 * d;
  const double denominator = 2.0 * sigma * sigma;
  double w_sum = 0.0;
  double v_sum = 0.0;
  // Both eyes feed the same two sums, so the result is one weighted mean over both windows, not a
  // mean of two means.
  for (const cv::Point2f& e : {e1, e2}) {
    for (int y = 0; y < residual.rows; ++y) {
      const cv::Vec2f* row = residual.ptr<cv::Vec2f>(y);
      for (int x = 0; x < residual.cols; ++x) {
        const double dx = x - static_cast<double>(e.x);
        const double dy = y - static_cast<double>(e.y);
        const double w = std::exp(-(dx * dx + dy * dy) / denominator);
        w_sum += w;
        // Channel 1 is the vertical component (dy) of the residual.
        v_sum += w * row[x][1];
      }
    }
  }
  return static_cast<float>(v_sum / w_sum);
}

// Whether some residual is longer than the limit; a length that is not a
// number counts as too long.
bool tooMuchMotion(const cv::Mat& residual, double limit) {
  for (int y = 0; y < residual.rows; ++y) {
    const cv::Vec2f* row = residual.ptr<cv::Vec2f>(y);
    for (int x = 0; x < residual.cols; ++x) {
      const double dx = row[x][0];
      const double dy = row[x][1];
      // Written as !(length <= limit) so that a NaN length fails the test and counts as too much
      // motion.
      if (!(std::sqrt(dx * dx + dy * dy) <= limit)) return true;
    }
  }
  return false;
}

}  // namespace

LivenessFrame alignFace(const imaget::ImagePtr& image, const NyxKeyPoints& keypoints) {
  NYX_ASSERT(image, 0xffe2a9f8);
  const cv::Point2f e1 = eyeCentre(keypoints, NyxKeyPoints::FF_LEFT_EYE_LEFT, NyxKeyPoints::FF_LEFT_EYE_RIGHT);
  const cv::Point2f e2 = eyeCentre(keypoints, NyxKeyPoints::FF_RIGHT_EYE_RIGHT, NyxKeyPoints::FF_RIGHT_EYE_LEFT);
  const double eye_distance = distance(e1, e2);
  // An empty LivenessFrame is the rejection signal that computeFrameFeatures tests with
  // image.empty(). Since the minimum equals the 45-pixel target distance, the warp never enlarges
  // the face.
  if (!std::isfinite(eye_distance) || eye_distance < LivenessAlgorithm::kMinEyeDistance) return LivenessFrame();

  // The same matrix warps the image and, below, every key point, so the points end up in the
  // aligned image's coordinates.
  const cv::Matx23f m = similarityTransformBy2Points(e1, e2, kLeftEyeTarget, kRightEyeTarget);
  const imaget::ImagePtr warped =
      imaget::warpAffineImage(true, image, m, cv::Size(LivenessAlgorithm::kAlignedWidth, LivenessAlgorithm::kAlignedHeight),
                              false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  LivenessFrame result;
  // Only the gray image is kept, because the flow needs CV_8UC1, as the assertion below requires.
  result.image = warped->getGray();
  NYX_ASSERT_T(result.image.type() == CV_8UC1, "result.image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))",
               0x00000000);

  std::vector<NyxKeyPoints::Point> points = keypoints.getPoints();
  // x and y are copied first because p.x is overwritten before p.y is computed from the old
  // values.
  for (NyxKeyPoints::Point& p : points) {
    const double x = p.x;
    const double y = p.y;
    p.x = m(0, 0) * x + m(0, 1) * y + m(0, 2);
    p.y = m(1, 0) * x + m(1, 1) * y + m(1, 2);
  }
  // The copy keeps every other field of the input key points and replaces only their coordinates;
  // check() then validates the result.
  result.keypoints = keypoints;
  result.keypoints.setPoints(points);
  result.keypoints.check();
  return result;
}

FramePairFlow computeFramePairFlow(const LivenessFrame& data1, const LivenessFrame& data2) {
  // Both frames must be non-empty single-channel 8-bit images of one size, which is what alignFace
  // produces (100 x 60).
  NYX_ASSERT(!data1.image.empty(), 0x00000000);
  NYX_ASSERT(!data2.image.empty(), 0x00000000);
  NYX_ASSERT_T(data1.image.type() == CV_8UC1, "data1.image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))",
               0x00000000);
  NYX_ASSERT_T(data2.image.type() == CV_8UC1, "data2.image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))",
               0x00000000);
  NYX_ASSERT(data1.image.size() == data2.image.size(), 0x00000000);
  FramePairFlow pair;
  pair.first_keypoints = data1.keypoints;
  pair.second_keypoints = data2.keypoints;
  // Farnebäck parameters: pyramid scale 0.5, 3 levels, a 15-pixel window, 3 iterations, a 5-pixel
  // neighbourhood with sigma 1.2, and no flags. The flow has one (dx, dy) per pixel.
  cv::calcOpticalFlowFarneback(data1.image, data2.image, pair.flow, 0.5, 3, 15, 3, 5, 1.2, 0);
  return pair;
}

cv::Mat removeGlobalMotion(const cv::Mat& flow) {
  CV_Assert(flow.type() == CV_32FC2);
  const int rows = flow.rows;
  const int cols = flow.cols;
  std::vector<cv::Point2f> grid;
  std::vector<cv::Point2f> displaced;
  grid.reserve(static_cast<std::size_t>(rows) * cols);
  displaced.reserve(grid.capacity());
  // Each pixel gives one correspondence between its grid position and where the flow carries it; a
  // 100 x 60 flow gives 6000 pairs.
  for (int y = 0; y < rows; ++y) {
    const cv::Vec2f* row = flow.ptr<cv::Vec2f>(y);
    for (int x = 0; x < cols; ++x) {
      const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
      grid.push_back(p);
      displaced.emplace_back(p.x + row[x][0], p.y + row[x][1]);
    }
  }
  // Least median of squares (up to 2000 iterations, confidence 0.995) fits the homography to the
  // majority of pixels, so a minority with motion of their own, such as the eyes, does not pull
  // it.
  const cv::Mat h = cv::findHomography(displaced, grid, cv::LMEDS, 3.0, cv::noArray(), 2000, 0.995);
  std::vector<cv::Point2f> mapped;
  cv::perspectiveTransform(displaced, mapped, h);
  cv::Mat residual(rows, cols, CV_32FC2);
  // i walks grid, displaced and mapped in the row-major order they were filled, so index i is
  // pixel (x, y). The residual is zero where h explains a pixel's flow; for example, a flow of (2,
  // 0) everywhere is undone entirely.
  std::size_t i = 0;
  for (int y = 0; y < rows; ++y) {
    cv::Vec2f* row = residual.ptr<cv::Vec2f>(y);
    for (int x = 0; x < cols; ++x, ++i) row[x] = cv::Vec2f(mapped[i].x - grid[i].x, mapped[i].y - grid[i].y);
  }
  return residual;
}

void LivenessAlgorithm::reset() {
  // _previous stays stored but is ignored, since only _has_previous is tested; the counts are
  // kept.
  _has_previous = false;
  _window.clear();
}

void LivenessAlgorithm::computeFrameFeatures(const imaget::ImagePtr& image, const NyxKeyPoints& keypoints) {
  NYX_ASSERT(image, 0xcb5d4102);
  LivenessFrame current = alignFace(image, keypoints);
  // A face whose eyes are too close breaks the chain, so the next accepted frame becomes a fresh
  // reference instead of being compared with an older one.
  if (current.image.empty()) {
    reset();
    return;
  }
  // The first accepted frame after a reset is only stored, and no count changes.
  if (!_has_previous) {
    _previous = std::move(current);
    _has_previous = true;
    return;
  }
  const FramePairFlow pair = computeFramePairFlow(_previous, current);
  const cv::Mat residual = removeGlobalMotion(pair.flow);
  // The eye centres come from the previous frame's aligned key points, so they lie in the same 100
  // x 60 frame as the flow.
  const cv::Point2f e1 =
      eyeCentre(pair.first_keypoints, NyxKeyPoints::FF_LEFT_EYE_LEFT, NyxKeyPoints::FF_LEFT_EYE_RIGHT);
  const cv::Point2f e2 =
      eyeCentre(pair.first_keypoints, NyxKeyPoints::FF_RIGHT_EYE_LEFT, NyxKeyPoints::FF_RIGHT_EYE_RIGHT);
  const double d = distance(e1, e2);
  // The limit d / 12 is about 3.75 pixels when d is near 45. One residual beyond it discards the
  // pair and resets, so large motion cannot become an event.
  if (tooMuchMotion(residual, d / 12.0)) {
    reset();
    return;
  }
  const float value = eyeMotion(residual, e1, e2, d);

  _window.push_back(value);
  while (_window.size() > kWindowSize) _window.pop_front();
  const auto [low, high] = std::minmax_element(_window.begin(), _window.end());
  // The range always spans zero. Example: a window of {0.3, 0.8} gives 0.8 and {-0.5, 0.7} gives
  // 1.2; with d = 45 the limit d * kEventFactor is about 1, so only the second is an event.
  const double range = static_cast<double>(std::max(0.0f, *high)) - static_cast<double>(std::min(0.0f, *low));
  if (range > d * kEventFactor) {
    ++_event_count;
    // Emptying the window after an event makes one burst count only once.
    _window.clear();
  }
  // Counted for every pair that passed the motion check, whether or not it raised an event.
  ++_compared_count;
  _previous = std::move(current);
  _has_previous = true;
}

}  // namespace lumivex
}  // namespace zorb
