#pragma once
// nyx::modules::HeadDetectionModule: a head detector block, built only by a
// direct call (no unit of the factory names it): the detection block base
// with the class "head" and the head models' key.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/detection/base_detection_module.hpp"

namespace nyx {
namespace modules {

class HeadDetectionModule : public BaseDetection::BaseDetectionModule<HeadDetectionModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::headDetection;

  HeadDetectionModule(const nyx::data::context::v2::Context& config,
                      const std::shared_ptr<nyx::inference::ProcessingServer>& server);
};

}  // namespace modules
}  // namespace nyx
