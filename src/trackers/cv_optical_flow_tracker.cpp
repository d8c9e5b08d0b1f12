/*
 * Measures how a face moved between two frames by tracking corners around its eyes with pyramidal
 * Lucas-Kanade flow. trackShift finds FAST corners in a window around each eye landmark of the
 * first frame. It then warps both frames with the same matrix into a square crop around the face
 * box and tracks the corners there. Finally it maps both ends back to frame coordinates and
 * averages the displacement.
 */
#include "trackers/cv_optical_flow_tracker.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace facetrackerscommon {

cvOpticalFlowTracker::cvOpticalFlowTracker()
    : detector(cv::FastFeatureDetector::create(1, true, cv::FastFeatureDetector::TYPE_9_16)) {}

cv::Mat cvOpticalFlowTracker::toHomogeneous(const cv::Mat& t_mat) {
  NYX_ASSERT(t_mat.rows == 2, 0x7ce8cc6e);
  NYX_ASSERT(t_mat.cols == 3, 0xce166bf8);
  cv::Mat as_double;
  t_mat.convertTo(as_double, CV_64F);
  cv::Mat last_row = (cv::Mat_<double>(1, 3) << 0.0, 0.0, 1.0);
  cv::Mat result;
  // reshape folds the channels of a multi-channel input into columns before the constant row is
  // appended.
  cv::vconcat(as_double.reshape(1, 2), last_row, result);
  return result;
}

cv::Point2f cvOpticalFlowTracker::transformPoint(float x, float y, const cv::Mat& matrix_transform, bool inverse) {
  NYX_ASSERT(matrix_transform.rows == 3, 0xdd30a60f);
  cv::Mat m;
  if (matrix_transform.type() == CV_32FC1) {
    m = matrix_transform;
  } else if (matrix_transform.depth() == CV_32F) {
    m = matrix_transform.reshape(1, matrix_transform.rows);
  } else {
    matrix_transform.convertTo(m, CV_32F);
  }
  // The result takes the first two components without dividing by the third. This matches the
  // affine matrices built here, whose last row is 0 0 1.
  if (inverse) m = m.inv(cv::DECOMP_LU);
  const cv::Mat p = (cv::Mat_<float>(3, 1) << x, y, 1.0f);
  const cv::Mat r = m * p;
  return {r.at<float>(0, 0), r.at<float>(1, 0)};
}

std::vector<cv::Point2f> cvOpticalFlowTracker::detectFeaturesAround(const cv::Mat& grayImage, cv::Point2f centre,
                                                                    float faceSize) const {
  std::vector<cv::Point2f> points;
  const float window = faceSize * featureWindowFactor;
  // An empty window, or one that cannot fit strictly inside the image, gives
  // no corners (also for a non-finite face size).
  if (!(window >= 1.0f) || window > static_cast<float>(grayImage.cols - 1) ||
      window > static_cast<float>(grayImage.rows - 1) || !std::isfinite(centre.x) || !std::isfinite(centre.y))
    return points;
  // g is the window side in whole pixels. edge puts the top-left corner half a side before the
  // centre, clamped to [0, extent - 1 - g]. Example: with g 20 in a 100-pixel extent, centre 5
  // gives 0 and centre 95 gives min(85, 79) = 79.
  const int g = static_cast<int>(window);
  auto edge = [g](float c, int extent) {
    const double start = static_cast<double>(c) - g * 0.5;
    int e = start <= 0.0 ? 0 : start >= extent ? extent : static_cast<int>(start);
    e = std::max(e, 0);
    return std::min(e, extent - 1 - g);
  };
  const int u = edge(centre.x, grayImage.cols), v = edge(centre.y, grayImage.rows);
  cv::Mat resized;
  cv::resize(grayImage(cv::Rect(u, v, g, g)), resized, cv::Size(featureImageSize, featureImageSize), 0, 0,
             cv::INTER_LINEAR);
  std::vector<cv::KeyPoint> keys;
  detector->detect(resized, keys);
  // Keypoints are ordered strongest response first. The sort is stable, so equal responses keep
  // the detector's order before the list is cut.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
  if (keys.size() > static_cast<std::size_t>(maxFeaturesPerEye)) keys.resize(maxFeaturesPerEye);
  const float h = static_cast<float>(featureImageSize) / static_cast<float>(g);
  // This matrix maps frame coordinates into the resized window, x' = h(x - u). Its inverse takes
  // detections back to the frame.
  const cv::Mat to_window = (cv::Mat_<double>(3, 3) << h, 0.0, -h * u, 0.0, h, -h * v, 0.0, 0.0, 1.0);
  points.reserve(keys.size());
  for (const cv::KeyPoint& k : keys) points.push_back(transformPoint(k.pt.x, k.pt.y, to_window, true));
  return points;
}

cv::Mat cvOpticalFlowTracker::warpToSquare(const imaget::ImagePtr& image, const cv::Matx23f& t_mat) const {
  const imaget::ImagePtr warped = imaget::warpAffineImage(false, image, t_mat, cv::Size(cropSize, cropSize), false,
                                                          cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return warped->getGray();
}

cv::Point2f cvOpticalFlowTracker::trackShift(const imaget::ImagePtr& firstFrame, const cv::RotatedRect& faceBox,
                                             const nyx::fitter::NyxKeyPoints& landmarks,
                                             const imaget::ImagePtr& secondFrame, bool* measured) const {
  if (measured) *measured = false;
  const cv::Rect b = faceBox.boundingRect();
  const float faceSize = static_cast<float>(std::max(b.width, b.height));

  std::vector<cv::Point2f> prevPts;
  for (const nyx::fitter::NyxKeyPoints::Point& point : landmarks.points) {
    if (point.feature != nyx::fitter::NyxKeyPoints::FF_LEFT_EYE &&
        point.feature != nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE)
      continue;
    const std::vector<cv::Point2f> corners = detectFeaturesAround(
        firstFrame->getGray(), cv::Point2f(static_cast<float>(point.x), static_cast<float>(point.y)), faceSize);
    prevPts.insert(prevPts.end(), corners.begin(), corners.end());
  }
  // With no corners, the result is a zero shift and *measured stays false.
  if (prevPts.empty()) return {0.0f, 0.0f};

  int side = static_cast<int>(faceSize * cropFactor);
  // An odd side is rounded up to even, for example 301 to 302. The square is centred on the
  // bounding rectangle's centre and scaled to cropSize.
  if (side % 2 != 0) ++side;
  const float scale = static_cast<float>(cropSize) / static_cast<float>(side);
  const int x0 = static_cast<int>(b.x + b.width * 0.5 - side * 0.5);
  const int y0 = static_cast<int>(b.y + b.height * 0.5 - side * 0.5);
  const cv::Matx23f t_mat(scale, 0.0f, -scale * static_cast<float>(x0), 0.0f, scale, -scale * static_cast<float>(y0));
  const cv::Mat matrix_transform = toHomogeneous(cv::Mat(t_mat));

  // Both frames use the first frame's crop matrix, so the flow is measured in one common crop.
  const cv::Mat img1 = warpToSquare(firstFrame, t_mat);
  const cv::Mat img2 = warpToSquare(secondFrame, t_mat);
  for (cv::Point2f& p : prevPts) p = transformPoint(p.x, p.y, matrix_transform, false);

  std::vector<cv::Point2f> nextPts;
  std::vector<std::uint8_t> status;
  std::vector<float> err;
  // Tracking stops after 30 iterations or a step below 0.01. Points whose minimum-eigenvalue error
  // falls below 1e-4 are dropped through status.
  cv::calcOpticalFlowPyrLK(img1, img2, prevPts, nextPts, status, err, winSize, maxLevel,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01),
                           cv::OPTFLOW_LK_GET_MIN_EIGENVALS, 1e-4);
  NYX_ASSERT(prevPts.size() == nextPts.size(), 0xe21b71f5);
  for (cv::Point2f& p : prevPts) p = transformPoint(p.x, p.y, matrix_transform, true);
  for (cv::Point2f& p : nextPts) p = transformPoint(p.x, p.y, matrix_transform, true);

  cv::Point2f sum(0.0f, 0.0f);
  int n = 0;
  for (std::size_t i = 0; i < prevPts.size(); ++i) {
    if (status[i] == 0) continue;
    sum += nextPts[i] - prevPts[i];
    ++n;
  }
  // When corners were found but none was tracked, the result is a large sentinel shift and
  // *measured stays false.
  if (n == 0) return {10000.0f, 10000.0f};
  if (measured) *measured = true;
  return sum * (1.0f / static_cast<float>(n));
}

}  // namespace facetrackerscommon
