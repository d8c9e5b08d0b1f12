#pragma once
// The similarity (scale, rotation, shift) that carries two source points
// exactly onto two target points, solved through the SVD pseudo-inverse.
#include <opencv2/core.hpp>

cv::Matx23f similarityTransformBy2Points(const cv::Point2d& src1, const cv::Point2d& src2, const cv::Point2d& dst1,
                                         const cv::Point2d& dst2);
