/*
 * Judges whether a face sample's eye region is lit and sharp enough. eyeRegionCrop warps the image
 * so the two eye keypoints land at fixed spots of a 40x44 grayscale crop. lightMeasures reads mean
 * brightness and a brightness spread from the crop's histogram, and blurMeasure compares fine
 * detail before and after smoothing. checkLightAndBlur runs them in that order.
 */
#include "videoworker/light_and_blur.hpp"

#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/similarity_transform.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

constexpr int kCropWidth = 40;
constexpr int kCropHeight = 44;

}  // namespace

cv::Mat eyeRegionCrop(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints) {
  NYX_ASSERT(image, 0x90d9e2c8);
  const cv::Point2d left = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
  const cv::Point2d right = keypoints.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE);
  // Crop coordinates to image coordinates: used as the inverse map.
  const cv::Matx23f transform = similarityTransformBy2Points(cv::Point2d(8, 12), cv::Point2d(32, 12), left, right);
  // Nearest-neighbour sampling; crop pixels that fall outside the image come out black.
  const imaget::ImagePtr warped =
      imaget::warpAffineImage(true, image, transform, cv::Size(kCropWidth, kCropHeight), false,
                              cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return warped->getGray();
}

void lightMeasures(const cv::Mat& crop, std::int32_t& brightness, std::int32_t& brightness_range) {
  NYX_ASSERT(crop.isContinuous(), 0x51f824c5);
  const std::int64_t n = static_cast<std::int64_t>(crop.rows) * crop.cols;
  std::int64_t hist[256] = {};
  std::int64_t sum = 0;
  const unsigned char* p = crop.ptr<unsigned char>(0);
  for (std::int64_t i = 0; i < n; ++i) {
    ++hist[p[i]];
    sum += p[i];
  }
  brightness = n > 0 ? static_cast<std::int32_t>(sum / n) : 0;
  // h is a tenth of the pixels, truncated: a 40x44 crop has 1760 pixels, so h is 176, and upper
  // becomes the brightest value with at least 176 pixels at or above it.
  const std::int64_t h = static_cast<std::int64_t>(static_cast<double>(n) * 0.1);
  std::int32_t upper = 255;
  std::int64_t running = 0;
  for (int v = 255; v >= 1; --v) {
    running += hist[v];
    if (running >= h) {
      upper = v;
      break;
    }
  }
  brightness_range = upper;
  running = 0;
  // The lower mark is the darkest value with h pixels at or below it, and the range is upper minus
  // it, so a few extreme pixels do not widen it.
  for (int w = 0; w <= 255; ++w) {
    running += hist[w];
    if (running >= h) {
      brightness_range = upper - w;
      break;
    }
  }
}

float blurMeasure(const cv::Mat& crop) {
  cv::Mat small, blurred, filtered_small, filtered_blurred;
  const double factor = static_cast<double>(0.42f);
  cv::resize(crop, small, cv::Size(), factor, factor, cv::INTER_LINEAR);
  cv::blur(small, blurred, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  const float a = -1.f / 128.f, b = 3.f / 128.f;
  // Entries sum to zero (12 of -1/128, 4 of 3/128), so flat areas give no response; the blur
  // strips the detail it reacts to, so the ratio is near 1 for a blurry crop.
  const cv::Mat kernel = (cv::Mat_<float>(4, 4) << a, a, a, a, a, b, b, a, a, b, b, a, a, a, a, a);
  cv::filter2D(small, filtered_small, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  cv::filter2D(blurred, filtered_blurred, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  return static_cast<float>(cv::norm(filtered_blurred, cv::NORM_L2) / cv::norm(filtered_small, cv::NORM_L2));
}

bool checkLightAndBlur(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
                       std::int32_t dark_threshold, std::int32_t range_threshold, float blur_threshold) {
  const cv::Mat crop = eyeRegionCrop(image, keypoints);
  std::int32_t brightness = 0, brightness_range = 0;
  lightMeasures(crop, brightness, brightness_range);
  const bool light_ok = brightness >= dark_threshold && brightness_range >= range_threshold;
  if (!light_ok) return false;
  const float blur_measure = blurMeasure(crop);
  // Blur is measured only for well-lit crops; a lower ratio means sharper.
  return blur_measure < blur_threshold;
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
