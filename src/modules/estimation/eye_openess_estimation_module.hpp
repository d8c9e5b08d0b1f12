#pragma once
// nyx::modules::EyeOpenessEstimationModule: the EYE_OPENNESS_ESTIMATOR block
// (see EyeOpennessInference). Configuration: "openness_threshold" (double,
// strict, default 0.5693) besides the server's keys.

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/estimation/eye_openness_inference.hpp"

namespace nyx {
namespace modules {

class EyeOpenessEstimationModule : public EyeOpennessInference<EyeOpenessEstimationModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::eyeOpenessEstimation;

  explicit EyeOpenessEstimationModule(const nyx::data::context::v2::Context& config);
};

}  // namespace modules
}  // namespace nyx
