#pragma once
// nyx::modules::MaskEstimationModule: the MASK_ESTIMATOR block. Per face
// object (or once on a request without "objects") its network gives a score;
// the block writes "has_medical_mask": {"value": score > threshold (compared
// in double), "confidence": the score as a double}.
//
// Configuration: "model_version" (64-bit integer, default 1): 1 crops the
// object's "bbox", 2 the square around its eyes and mouth; other versions
// fail with "not support version". "confidence_threshold" (double, default
// 0.5; strict: another type fails with the Context's type mismatch). A NaN
// or infinite score fails (0x6e0f3a1b) and nothing is written.

#include <cstdint>
#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/estimation/base_estimation_inference.hpp"
#include "modules/estimation/base_estimation_module.hpp"

namespace nyx {
namespace modules {

class MaskEstimationModule : public BaseEstimationModule {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::maskEstimation;

  explicit MaskEstimationModule(const nyx::data::context::v2::Context& config);
};

template <class T, TypeCrop Crop>
class MaskEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit MaskEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {}

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    if (!output) return;
    const std::vector<float> scores = this->readOutputScores(output);
    estimation_output::requireFiniteScores(scores);
    estimation_output::writeEstimationResults(working, scores.size(), [&](Context& target, std::size_t i) {
      const double score = static_cast<double>(scores[i]);
      Context& mask = target["has_medical_mask"];
      mask["value"] = score > confidenceThreshold;
      mask["confidence"] = score;
    });
  }

  double confidenceThreshold = 0.5;
};

}  // namespace modules
}  // namespace nyx
