#pragma once
// nyx::modules::BackBoneModule: the first network of the face template
// extractor. It crops the face (five-point alignment from "keypoints", else
// the "bbox" fractions x1, y1, x2, y2, else the whole image), resizes it to
// the model input W x H and runs the model once; the first C' x H' x W'
// floats of its first output stay under work["output_ptr"]
// (std::shared_ptr<unsigned char>, size recorded).
//
// Model input: planar floats [1, 3, H, W] (pixel values as stored, grey made
// three equal planes, 8-bit converted without scaling); with "use_rknn" the
// crop's C interleaved bytes per pixel, which needs an 8-bit image of C
// channels (0x5a0c1e02). The model must take 3 channels (or C under
// "use_rknn"; 0x2f6b91c4 at construction) and give a four-dimensional
// float first output (0x5a0c1e01 after the run, before it is read).

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

// Error code of a backbone model whose first output is not a
// four-dimensional float tensor.
constexpr std::uint32_t kBackBoneOutputRefused = 0x5a0c1e01;

class BackBoneModule : public LegacyInferenceModule<BackBoneModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::backBone;

  explicit BackBoneModule(const Context& config);
  void preprocess(Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override;

 private:
  bool use_rknn = false;
  int channels = 3;
  int height = 0;
  int width = 0;
};

}  // namespace modules
}  // namespace nyx
