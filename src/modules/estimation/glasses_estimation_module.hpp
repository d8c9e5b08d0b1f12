#pragma once
// nyx::modules::GlassesEstimationModule: the GLASSES_ESTIMATOR block. Per
// face object (or once over the whole image on a request without "objects")
// the network reads a standardised grey square around the face's box (the
// enlarged square of the estimation base, recorded as "roi_bbox") and gives a
// raw score; the block writes "glasses" {"value": confidence > threshold,
// "confidence"} with the confidence (x - min) / (max - min) over the score
// range -42.2 .. 10.7, limited to [0, 1]. NaN or infinite scores fail
// (0x6e0f3a1b) and nothing is written.
//
// Configuration: "confidence_threshold" (double, default 0.78), and
// "model_version" and "bgr_to_rgb" as the estimation base reads them.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/estimation/base_estimation_inference.hpp"
#include "modules/estimation/base_estimation_module.hpp"

namespace nyx {
namespace modules {

namespace glasses_estimation {

// The network input of a crop: one grey channel (0.299, 0.587, 0.114 of
// channels 0, 1, 2), unscaled floats standardised by their mean and
// population deviation (all zero when the deviation is 0), laid out as
// `channels` equal planes {1, channels, rows, cols}.
cv::Mat makeInputBlob(cv::Mat& crop, int channels);

// The confidence of a raw score: raised to the minimum, limited to 1.
float confidenceOf(float raw, float minimum, float maximum);

}  // namespace glasses_estimation

class GlassesEstimationModule : public BaseEstimationModule {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::glassesEstimation;

  explicit GlassesEstimationModule(const nyx::data::context::v2::Context& config);
};

template <class T, TypeCrop Crop>
class GlassesEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit GlassesEstimationInference(const Context& config)
      : BaseEstimationInference<T, Crop>(config),
        confidenceThreshold(nyx::data::context::v2::getContextValue<double>(config, "confidence_threshold", 0.78)) {}

  cv::Mat prepareImage(cv::Mat& image, int channels, int depth) override {
    (void)depth;
    return glasses_estimation::makeInputBlob(image, channels);
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    if (!output) return;
    const std::vector<float> scores = this->readOutputScores(output);
    estimation_output::requireFiniteScores(scores);
    estimation_output::writeEstimationResults(working, scores.size(), [&](Context& target, std::size_t i) {
      const float c = glasses_estimation::confidenceOf(scores[i], scoreMinimum, scoreMaximum);
      Context& glasses = target["glasses"];
      glasses["value"] = static_cast<double>(c) > confidenceThreshold;
      glasses["confidence"] = static_cast<double>(c);
    });
  }

 protected:
  double confidenceThreshold;
  float scoreMinimum = -42.2f;
  float scoreMaximum = 10.7f;
};

}  // namespace modules
}  // namespace nyx
