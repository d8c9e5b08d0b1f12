#pragma once
// New internal images made out of part of another: raw windows, crop with
// downscaling, whole-image scaling, mirroring and affine warps. NV21/NV12
// images stay in their own layout; a whole NV frame halved becomes BGR in one
// pass.
#include <opencv2/core.hpp>
#include <string>

#include "utils/image_t.hpp"

namespace imaget {

ImagePtr makeImageFromRawData(const void* data, int image_width, int image_height, int format, bool with_crop,
                              int offset_x, int offset_y, int data_width, int data_height, bool original_only,
                              const std::string& caller_name);
ImagePtr cropAndScaleImage(const ImagePtr& src, cv::Rect crop, float scale);
ImagePtr scaleImage(const ImagePtr& src, float scale);
ImagePtr mirrorImage(const ImagePtr& src);
ImagePtr warpAffineImage(bool gray_is_enough, const ImagePtr& src, const cv::Matx23f& transform_m,
                         cv::Size dsize, bool antialiasing, int flags, int border_mode,
                         const cv::Scalar& border_value);
ImagePtr warpImage(bool gray_is_enough, const ImagePtr& src, const cv::Mat& transform_m, cv::Size dsize,
                   bool antialiasing, int flags, int border_mode, const cv::Scalar& border_value);
// Warps with a supersampled two-stage path when the inverse map samples the
// source more sparsely than every second pixel.
void warpAffineAntialiased(const cv::Mat& src, cv::Mat& dst, cv::Matx23f M, cv::Size dsize, bool antialiasing,
                           int flags, int border_mode, const cv::Scalar& border_value);
// The enlargement factor k of the two-stage path for an inverse map (0 when
// one warp suffices).
int antialiasingFactor(const cv::Matx23f& inverse_map);

}  // namespace imaget
