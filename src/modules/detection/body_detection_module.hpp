#pragma once
// nyx::modules::BodyDetectionModule: the HUMAN_BODY_DETECTOR block: the detection block base
// with the class "body" and the body models' key.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/detection/base_detection_module.hpp"

namespace nyx {
namespace modules {

class BodyDetectionModule : public BaseDetection::BaseDetectionModule<BodyDetectionModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::bodyDetection;

  BodyDetectionModule(const nyx::data::context::v2::Context& config,
                      const std::shared_ptr<nyx::inference::ProcessingServer>& server);
};

}  // namespace modules
}  // namespace nyx
