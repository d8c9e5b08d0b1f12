/*
 * Registers the glasses block and builds its inner inference with the enlarged-square crop. The
 * helpers turn a crop into the standardised grey network input and a raw score into a confidence
 * limited to 1.
 */
#include "modules/estimation/glasses_estimation_module.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "modules/unit_factory.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

const ScopedBlockMaker registration("nyx::modules::GlassesEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new GlassesEstimationModule(config));
});

}  // namespace

namespace glasses_estimation {

cv::Mat makeInputBlob(cv::Mat& crop, int channels) {
  cv::Mat grey;
  // 3- and 4-channel crops become grey; any other channel count is used as it is, and only a
  // single channel passes the check below.
  if (crop.channels() == 3)
    cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
  else if (crop.channels() == 4)
    cv::cvtColor(crop, grey, cv::COLOR_RGBA2GRAY);
  else
    grey = crop;
  NYX_ASSERT_ANON_D(grey.channels() == 1, 0x11561384, "Need 1 or 3 channels image (Gray or RGB)");
  grey.convertTo(grey, CV_32F);
  cv::Scalar mean, deviation;
  cv::meanStdDev(grey, mean, deviation);
  const double m = mean[0], d = deviation[0];
  const std::size_t n = grey.total();
  cv::Mat standard(grey.rows, grey.cols, CV_32F);
  const float* from = grey.ptr<float>();
  float* to = standard.ptr<float>();
  // For example, pixels 10 and 30 give mean 20 and deviation 10, so the inputs are -1 and 1.
  if (d > 0) {
    const double inverse = 1.0 / d;
    for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<float>((static_cast<double>(from[k]) - m) * inverse);
  } else {
    // A uniform patch carries nothing: an all-zero input.
    std::fill(to, to + n, 0.f);
  }
  const int sizes[4] = {1, channels, grey.rows, grey.cols};
  cv::Mat blob(4, sizes, CV_32F);
  // Every plane receives the same standardised values.
  for (int c = 0; c < channels; ++c)
    std::copy(to, to + n, blob.ptr<float>(0, c));
  return blob;
}

float confidenceOf(float raw, float minimum, float maximum) {
  // With the range -42.2 .. 10.7, a raw score of -42.2 or below gives 0, -15.75 gives 26.45 / 52.9
  // = 0.5, and 10.7 or above gives 1.
  const float c = (std::max(raw, minimum) - minimum) / (maximum - minimum);
  return c > 1.f ? 1.f : c;
}

}  // namespace glasses_estimation

GlassesEstimationModule::GlassesEstimationModule(const Context& config) {
  innerBlock = std::make_unique<GlassesEstimationInference<GlassesEstimationModule, TypeCrop::EnlargedSquare>>(config);
}

}  // namespace modules
}  // namespace nyx
