#pragma once
// Face-weighted pyramidal Lucas-Kanade point tracker: a 2x2-mean image
// pyramid with window-wide borders, Scharr derivatives, per-level face-weight
// maps and the fixed-point per-point Gauss-Newton step.
#include <opencv2/core.hpp>

#include <vector>

namespace facetrackerscommon {

// Fills `pyramid` with levels 0..n of `img` (each the interior of a matrix with
// winSize-wide borders) and returns n <= maxLevel.
int buildOpticalFlowPyramid(const cv::Mat& img, std::vector<cv::Mat>& pyramid, cv::Size winSize,
                            int maxLevel, int pyrBorder, bool tryReuseInputImage);

// One pyramid step of an 8-bit one- or three-channel image: every destination
// value is the truncating mean of a 2x2 source block. dst has its final size.
void linearPyrDown(const cv::Mat& src, cv::Mat& dst);

// Scharr derivatives of an 8-bit image into two signed 16-bit images of the
// same size and channel count (32 per pixel of unit slope).
void calcSharrDeriv(const cv::Mat& src, cv::Mat& dx, cv::Mat& dy);

// The face-weight map of one pyramid level in `weights`, a single-precision
// matrix of the level's size with winSize-wide borders: 1 inside radius 0.375
// of each face's unit square centre, falling to 0 at radius 0.5; overlapping
// faces keep the larger weight.
void fillFaceWeights(const std::vector<cv::Mat>& faceTransforms, cv::Mat& weights, unsigned level,
                     cv::Size winSize);

// Tracks prevPts from prevImg to nextImg. Each image is one 8-bit image or a
// pyramid list from buildOpticalFlowPyramid with the same window.
// faceTransforms (2x3, unit square to level-0 pixels) weight the window
// pixels; with none, a cone around the window centre does. flags: 4 = nextPts
// holds the initial guess, 8 = err receives the minimum eigenvalue.
void calcWeightedOpticalFlowPyrLK(cv::InputArray prevImg, cv::InputArray nextImg,
                                  const std::vector<cv::Mat>& faceTransforms,
                                  cv::InputArray prevPts, cv::InputOutputArray nextPts,
                                  cv::OutputArray status, cv::OutputArray err, cv::Size winSize,
                                  int maxLevel, cv::TermCriteria criteria, int flags,
                                  double minEigThreshold);

// OpenCV's own pyramidal tracker (30 iterations, epsilon 0.01, minimum
// eigenvalue 1e-4) with the status as booleans.
std::vector<bool> calcOpenCVOpticalFlowPyrLK(const cv::Mat& prevImg, const cv::Mat& nextImg,
                                             const std::vector<cv::Point2f>& prevPts,
                                             std::vector<cv::Point2f>& nextPts, cv::Size winSize,
                                             int maxLevel, int flags);

namespace detail {
// The portable twin of linearPyrDown's vector rows.
void linearPyrDownPortable(const cv::Mat& src, cv::Mat& dst);
}  // namespace detail

}  // namespace facetrackerscommon
