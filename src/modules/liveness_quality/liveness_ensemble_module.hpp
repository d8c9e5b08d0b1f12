#pragma once
// nyx::modules::LivenessEnsembleModule: passive liveness of the one face of
// an image by two networks (LIVENESS_ESTIMATOR "2d_ensemble",
// "2d_ensemble_light", "2d_ensemble_heavy"): the PAD network part on the whole
// image (`model_path_part_1`) and a six-class network on the face aligned by
// its keypoints (`model_path_part_2`), whose real score is 1 - the largest
// of its regions and mask probabilities. The real score is the smaller of the
// two; the attack scores, the larger of each pair rescaled to sum to
// 1 - real (all 0 when the larger scores sum to 0). The verdict compares the
// real score with `confidence_threshold` (double, default 0.5).
#include <memory>

#include "modules/liveness_quality/pad_estimation_module.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

template <class T, TypeCrop Crop>
class Liveness2DEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit Liveness2DEstimationInference(const Context& config);

  // One output of at least six scores, else 0x4b7e21c7.
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override;

  float confidenceThreshold = 0.5f;
};

class LivenessEnsembleModule : public ProcessingBlock {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::livenessEnsemble;

  explicit LivenessEnsembleModule(const nyx::data::context::v2::Context& config);
  ~LivenessEnsembleModule() override;

  // "objects" must hold exactly one object, with keypoints (0xd590b2aa).
  void process(nyx::data::context::v2::Context& context) override;

 private:
  std::unique_ptr<PadEstimationInference<LivenessEnsembleModule, TypeCrop::WholeImage>> first;
  std::unique_ptr<Liveness2DEstimationInference<LivenessEnsembleModule, TypeCrop::Keypoints>> second;
  double confidenceThreshold = 0.5;
};

}  // namespace modules
}  // namespace nyx
