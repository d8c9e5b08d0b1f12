#pragma once
// nyx::modules::BLFDetectionModule: the FACE_DETECTOR block of the
// modifications "blf_front" and "blf_back" (see BLFDetectionInference).
//
// Configuration keys (besides the server's model_path and back-end keys):
//   confidence_threshold  double, default 0.67 (a score must be above it)
//   iou_threshold         double, default 0.5 (negative: no suppression)
//   min_size, max_size    any number, default 0 (no limit)
// The thresholds are strict: a present value that is not a double fails with
// the Context's type mismatch. The unit factory writes the "blf_front"
// defaults (0.5 and 0.3) before construction.

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/detection/blf_detection_inference.hpp"

namespace nyx {
namespace modules {

class BLFDetectionModule : public BLFDetection::BLFDetectionInference<BLFDetectionModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::blfDetection;

  explicit BLFDetectionModule(const nyx::data::context::v2::Context& config);
};

}  // namespace modules
}  // namespace nyx
