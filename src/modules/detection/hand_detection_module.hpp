#pragma once
// nyx::modules::HandDetectionModule: a hand detector block, built only by a
// direct call (no unit of the factory names it): the detection block base
// with the class "hand" and the hand models' key.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/detection/base_detection_module.hpp"

namespace nyx {
namespace modules {

class HandDetectionModule : public BaseDetection::BaseDetectionModule<HandDetectionModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::handDetection;

  HandDetectionModule(const nyx::data::context::v2::Context& config,
                      const std::shared_ptr<nyx::inference::ProcessingServer>& server);
};

}  // namespace modules
}  // namespace nyx
