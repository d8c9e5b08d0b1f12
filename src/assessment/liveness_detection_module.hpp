#pragma once
// The detection stage of the liveness pipeline. Per face object: two squares
// around the face's alignment points, enlarged 2.7 and 4.0 times as far as
// the image allows, each scaled to 80 x 80 and judged by its own network
// (LivenessBaseModule); the mean of the two live-class probabilities goes to
// the object's "liveness"."confidence", with "liveness"."value" "REAL" above
// `liveness_threshold` (double, default 0.9), else "FAKE".
//
// Configuration: `model_scale2.7_path`, `model_scale4.0_path` and the server
// keys of the two networks.
#include <memory>

#include "data/context.hpp"
#include "modules/legacy_inference_module.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

// One network of the stage: an image sub-request ("image", 80 x 80 BGR
// floats) in, "objects" = [{"liveness": the live-class probability}] out.
class LivenessBaseModule : public LegacyInferenceModule<LivenessBaseModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::livenessBase;

  // The model's first input must be [N, 3, S, S].
  explicit LivenessBaseModule(const Context& config);

  void preprocess(Context& working) override;
  // An absent output buffer fails with "No buffer" (0x07656a9c); the first
  // output must be [1, N] with N >= 2 (0xcb64809c, 0x7b64809c).
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override;

 private:
  int side = 0;
};

class LivenessDetectionModule : public ProcessingBlock {
 public:
  explicit LivenessDetectionModule(const nyx::data::context::v2::Context& config);
  ~LivenessDetectionModule() override;

  void process(nyx::data::context::v2::Context& request) override;

 private:
  void processFace(nyx::data::context::v2::Context& request);

  std::shared_ptr<LivenessBaseModule> networkA;
  std::shared_ptr<LivenessBaseModule> networkB;
  float enlargementA = 2.7f;
  float enlargementB = 4.0f;
  double livenessThreshold = 0.9;
};

}  // namespace modules
}  // namespace nyx
