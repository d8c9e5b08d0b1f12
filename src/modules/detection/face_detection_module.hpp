#pragma once
// nyx::modules::FaceDetectionModule: the FACE_DETECTOR block of the
// modifications "ssyv" and "ssyv_light" (the detection block base with the
// class "face"). Its own key: "need_bgr" (absent: false; a bool as it is; any
// number: true when not zero; anything else fails with "(retype_as): Bad
// conversion error!") swaps the first and third channels of the network
// input (not in RKNN mode). Model keys: the SSYV face models' (versions 1 to 4).

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/detection/base_detection_module.hpp"

namespace nyx {
namespace modules {

class FaceDetectionModule : public BaseDetection::BaseDetectionModule<FaceDetectionModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::faceDetection;

  FaceDetectionModule(const nyx::data::context::v2::Context& config,
                      const std::shared_ptr<nyx::inference::ProcessingServer>& server);
};

}  // namespace modules
}  // namespace nyx
