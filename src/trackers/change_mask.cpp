/*
 * Marks which values of a frame changed against a reference that the caller keeps between calls.
 * The frame is first shrunk by nearest-neighbour sampling so the smallest face sought spans about
 * 10 pixels, and then compared value by value. A first call, or one after a size or type change,
 * only (re)starts the reference.
 */
#include "trackers/change_mask.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace facetrackerscommon {

namespace {

cv::Mat mainForm(imaget::ImageT& image) { return image.colored ? image.getBgr() : image.getGray(); }

}  // namespace

cv::Mat makeChangeMask(cv::Mat& reference, const imaget::ImagePtr& image, cv::Size minFaceSize,
                       std::int16_t threshold) {
  NYX_ASSERT_ANON(image != nullptr, 0x06e351ac);
  if (threshold < 0) return cv::Mat();
  // The scale is capped at 1, so the frame is never enlarged. Example: a minimum face of 40 x 50
  // gives max(0.25, 0.2) = 0.25, so a 640 x 480 frame is compared at 160 x 120.
  const float s = std::min(1.0f, std::max(10.0f / static_cast<float>(minFaceSize.width),
                                          10.0f / static_cast<float>(minFaceSize.height)));
  const int width = image->cols, height = image->rows;
  // At least one pixel each way, also for a minimum face size without a
  // positive side.
  const int w = std::max(1, static_cast<int>(std::min<double>(width, std::ceil(s * static_cast<float>(width)))));
  const int h = std::max(1, static_cast<int>(std::min<double>(height, std::ceil(s * static_cast<float>(height)))));
  const bool warped = !(w == width && h == height);
  cv::Mat form;
  if (!warped) {
    form = mainForm(*image);
  } else {
    // With WARP_INVERSE_MAP, this matrix maps each reduced pixel (x, y) back to source pixel (x *
    // width / w, y * height / h).
    const cv::Matx23f transform(static_cast<float>(width) / static_cast<float>(w), 0.0f, 0.0f, 0.0f,
                                static_cast<float>(height) / static_cast<float>(h), 0.0f);
    imaget::ImagePtr reduced =
        imaget::warpAffineImage(true, image, transform, cv::Size(w, h), false,
                                cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
    form = mainForm(*reduced);
  }
  // A colour form is compared as one byte per component.
  const cv::Mat view = form.reshape(1, form.rows);
  if (reference.rows != view.rows || reference.cols != view.cols || reference.type() != CV_8UC1) {
    reference = warped ? view : view.clone();
    return cv::Mat();
  }
  cv::Mat mask(view.rows, view.cols, CV_8UC1);
  const int t = threshold;
  for (int y = 0; y < view.rows; ++y) {
    const std::uint8_t* now = view.ptr<std::uint8_t>(y);
    std::uint8_t* ref = reference.ptr<std::uint8_t>(y);
    std::uint8_t* out = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < view.cols; ++x) {
      const int c = now[x], r = ref[x];
      // A value that moved by more than t either way is marked and becomes the new reference.
      // Smaller moves leave the reference alone, so slow drift builds up until it passes t.
      // Example: with t 10 and a reference of 100, a value of 111 is marked and stored; after
      // that, 110 is not marked.
      if (r - t > c || c > r + t) {
        out[x] = 1;
        ref[x] = now[x];
      } else {
        out[x] = 0;
      }
    }
  }
  return mask;
}

}  // namespace facetrackerscommon
