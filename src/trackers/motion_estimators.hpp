#pragma once
// Further ways to turn point pairs into a similarity transform beside the
// M-estimator: centroids with robust central scale and rotation, the same
// after keeping the pairs that follow the dominant move, and a RANSAC average
// of two-pair hypotheses; with small head-geometry helpers.
#include <opencv2/core.hpp>

#include <utility>
#include <vector>

namespace facetrackerscommon {

using Correspondence = std::pair<cv::Point2f, cv::Point2f>;

cv::Mat computeRigidTransform(const std::vector<cv::Point2f>& first, const std::vector<cv::Point2f>& second,
                              float maxScale, float maxAngle);
cv::Mat calculateTransformation(const std::vector<cv::Point2f>& first, std::vector<cv::Point2f>& second,
                                unsigned minCount, std::vector<bool>& goodPoints,
                                std::vector<cv::Point2f>& movedPoints);
cv::Point2f findMainMove(const std::vector<cv::Point2f>& moves, unsigned minCount, std::vector<bool>& goodPoints);
float meanGoodError(const std::vector<float>& errors, const std::vector<bool>& goodPoints);
cv::Matx33f calculateAffineTransformation_RANSAC(const std::vector<cv::Point2f>& first,
                                                 const std::vector<cv::Point2f>& secondPoints,
                                                 std::vector<bool>* goodPoints,
                                                 std::vector<cv::Point2f>* movedPoints);
// samples receives sampleCount groups of sampleSize correspondences, one
// after another, drawn from fresh shuffles of `correspondences`.
void drawRandomSamples(std::size_t sampleSize, std::size_t sampleCount, std::vector<Correspondence>& correspondences,
                       std::vector<Correspondence>& samples);

float headCornerShift(const cv::Mat& first, const cv::Mat& second);
std::vector<bool> insideHeadSquare(const std::vector<cv::Point2f>& points);
std::vector<bool> imageInsideHeadSquare(const cv::Mat& head, const std::vector<cv::Point2f>& points);
void headAxes(const cv::Mat& head, cv::Point2f& uAxis, cv::Point2f& vAxis, cv::Point2f& centre, float& uLength,
              float& vLength);
cv::Point2f toLocalFrame(cv::Point2f point, cv::Point2f axis1, cv::Point2f axis2, cv::Point2f origin);
float vectorCosine(cv::Point2f a, cv::Point2f b);
float pointDistance(cv::Point2f a, cv::Point2f b);

}  // namespace facetrackerscommon
