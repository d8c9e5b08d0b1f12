#pragma once
// nyx::modules::HeadBoneModule: a headbone network of the face template
// extractor. Its input is the backbone's kept feature map
// (work["output_ptr"], shared, not copied); the first D floats of its first
// output [1, D], L2-normalised (a vector whose squares sum to 0 or NaN stays
// as it is), go to work["output_data"]: "template_size" (D, 64-bit) and
// "template" (std::vector<float>).

#include <memory>
#include <vector>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

// L2 normalisation: squares summed in single precision in order; when the
// sum is above 0 every value is multiplied by (float)(1 / sqrt((double)sum)).
void normalizeL2(std::vector<float>& values);

class HeadBoneModule : public LegacyInferenceModule<HeadBoneModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::headBone;

  explicit HeadBoneModule(const Context& config) : LegacyInferenceModule<HeadBoneModule>(config) {}
  void preprocess(Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override;
};

}  // namespace modules
}  // namespace nyx
