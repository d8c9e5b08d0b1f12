#pragma once
// nyx::modules::GenderEstimationModule: the GENDER_ESTIMATOR block. Per face
// object (or once on a request without "objects") its network gives a score;
// the block writes "gender": "MALE" when the score is below 0.5 (in single
// precision), else "FEMALE".
//
// Configuration: "model_version" (64-bit integer, default 1): 1 crops the
// object's "bbox", 2 and 3 the square around its eyes and mouth; other
// versions fail with "not support version". A NaN or infinite score fails
// (0x6e0f3a1b) and nothing is written.

#include <cstdint>
#include <memory>
#include <string>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/estimation/base_estimation_inference.hpp"
#include "modules/estimation/base_estimation_module.hpp"

namespace nyx {
namespace modules {

class GenderEstimationModule : public BaseEstimationModule {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::genderEstimation;

  explicit GenderEstimationModule(const nyx::data::context::v2::Context& config);
};

template <class T, TypeCrop Crop>
class GenderEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit GenderEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {}

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    if (!output) return;
    const std::vector<float> scores = this->readOutputScores(output);
    estimation_output::requireFiniteScores(scores);
    estimation_output::writeEstimationResults(working, scores.size(), [&](Context& target, std::size_t i) {
      target["gender"] = std::string(scores[i] < 0.5f ? "MALE" : "FEMALE");
    });
  }
};

}  // namespace modules
}  // namespace nyx
