#pragma once
// nyx::modules::AgeEstimationModule: the AGE_ESTIMATOR block. Per face object
// (or once on a request without "objects") its network reads the face and
// gives the age in years; the block writes it as "age", a 64-bit integer
// rounded half away from zero.
//
// Configuration: "model_version" (64-bit integer, default 1): 1 crops the
// object's "bbox", 2 the square around its eyes and mouth; other versions
// fail with "not support version". "bgr_to_rgb" as the estimation base reads
// it. A NaN or infinite network output fails (0x6e0f3a1b) and nothing is
// written.

#include <cstdint>
#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/estimation/base_estimation_inference.hpp"
#include "modules/estimation/base_estimation_module.hpp"

namespace nyx {
namespace modules {

class AgeEstimationModule : public BaseEstimationModule {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::ageEstimation;

  explicit AgeEstimationModule(const nyx::data::context::v2::Context& config);
};

// An age in years rounded half away from zero, saturated to the 64-bit range
// (a finite value).
std::int64_t roundedAge(float years);

template <class T, TypeCrop Crop>
class AgeEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit AgeEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {}

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    if (!output) return;
    const std::vector<float> ages = this->readOutputScores(output);
    estimation_output::requireFiniteScores(ages);
    estimation_output::writeEstimationResults(
        working, ages.size(), [&](Context& target, std::size_t i) { target["age"] = roundedAge(ages[i]); });
  }
};

}  // namespace modules
}  // namespace nyx
