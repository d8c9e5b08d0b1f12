#pragma once
// How far a face moved between two frames: strong corners around its eyes on
// the first frame, followed into the second with pyramidal Lucas-Kanade
// optical flow inside a square cut around the face.
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <vector>

#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace facetrackerscommon {

class cvOpticalFlowTracker {
 public:
  cvOpticalFlowTracker();

  // The mean displacement (dx, dy), in pixels of the first frame, of the
  // corners that were followed. (0, 0) when no eye yields a corner,
  // (10000, 10000) when corners were found but none was followed; `measured`,
  // when given, tells whether the result is a real measurement.
  cv::Point2f trackShift(const imaget::ImagePtr& firstFrame, const cv::RotatedRect& faceBox,
                         const nyx::fitter::NyxKeyPoints& landmarks, const imaget::ImagePtr& secondFrame,
                         bool* measured = nullptr) const;

  // Up to maxFeaturesPerEye corners (image pixels) in the eye window around
  // `centre`; none when the window is empty or does not fit in the image.
  std::vector<cv::Point2f> detectFeaturesAround(const cv::Mat& grayImage, cv::Point2f centre,
                                                float faceSize) const;

  // The grey form of `image` warped by `t_mat` (source to destination) into a
  // cropSize x cropSize square.
  cv::Mat warpToSquare(const imaget::ImagePtr& image, const cv::Matx23f& t_mat) const;

  static cv::Mat toHomogeneous(const cv::Mat& t_mat);
  // The first two elements of M (x, y, 1) or of M^-1 (x, y, 1); no division by
  // the third element (affine matrices).
  static cv::Point2f transformPoint(float x, float y, const cv::Mat& matrix_transform, bool inverse);

  cv::Ptr<cv::FastFeatureDetector> detector;
  std::int32_t maxFeaturesPerEye = 5;
  std::int32_t featureImageSize = 40;
  float featureWindowFactor = 0.15f;
  std::int32_t cropSize = 200;
  float cropFactor = 2.0f;
  cv::Size winSize{21, 21};
  std::int32_t maxLevel = 3;
};

}  // namespace facetrackerscommon
