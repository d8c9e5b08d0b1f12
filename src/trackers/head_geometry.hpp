#pragma once
// Geometry of a tracked head: the 3x3 single-precision head transform maps
// the head's unit square (u, v in 0..1) onto image pixels. Corners, bounding
// and rotated rectangles, point mapping both ways, the inscribed head ellipse,
// drawing, the normalised head image and the overlap of two heads.
#include <opencv2/core.hpp>

#include <vector>

namespace facetrackerscommon {

// Each point mapped by the top two rows of a 3x3 matrix.
std::vector<cv::Point2f> transformPoints(const std::vector<cv::Point2f>& points, const cv::Mat& mat);
// The same for a single-precision matrix only.
std::vector<cv::Point2f> transformPointsChecked(const std::vector<cv::Point2f>& points, const cv::Mat& mat);

std::vector<cv::Point2f> headToImage(const cv::Mat& head, const std::vector<cv::Point2f>& points);
std::vector<cv::Point2f> imageToHead(const cv::Mat& head, const std::vector<cv::Point2f>& points);

// H(0,0), H(0,1), H(1,1), H(1,0).
std::vector<cv::Point2f> headCorners(const cv::Mat& head);
cv::Rect headBoundingRect(const cv::Mat& head);
cv::RotatedRect headRotatedRect(const cv::Mat& head);

void drawHeadEllipse(const cv::Mat& head, cv::Mat& image, const cv::Scalar& color, int thickness);
void drawHeadQuad(const cv::Mat& head, cv::Mat& image, const cv::Scalar& color, int thickness);

// The similarity that lays the head onto a size.width x size.height rectangle
// at (margin, margin).
cv::Matx33f headNormalizingTransform(const cv::Mat& head, cv::Size2f size, float margin);
cv::Mat cutNormalizedHead(const cv::Mat& head, const cv::Mat& image, cv::Size2f size, int interpolation,
                          int borderMode, const cv::Scalar& borderValue, cv::Size outputSize, float margin);

// The share of the second head's area inside the first (0 when the first is
// singular).
float headOverlap(const cv::Mat& first, const cv::Mat& second);

// Inside the disc of radius 0.5 about (0.5, 0.5), boundary included.
std::vector<bool> insideHeadEllipse(const std::vector<cv::Point2f>& points);
std::vector<bool> imageInsideHeadEllipse(const cv::Mat& head, const std::vector<cv::Point2f>& points);

// The ellipse test in the shape the histogram comparator calls through a
// pointer to member (the object carries nothing).
struct HeadEllipse {
  void containsInHeadEllipse(const std::vector<cv::Point2f>& points, std::vector<int>& flags) const;
};

}  // namespace facetrackerscommon
