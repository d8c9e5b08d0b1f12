#pragma once
// nyx::modules::FaceIdentificationModule: one L2-normalised embedding per
// object of data["objects"] (whatever its class), from the face aligned by
// its "keypoints" or cut by its "bbox" (fractions, clamped to the image), as
// object["template"] (std::vector<float>) and "template_size" (64-bit).
// Without "objects" the whole image is one face and a new object {"id" 0,
// "class" "face", ...} is added. Model input: planar floats [1, C, H, W] of
// the pixel values (grey made three channels, 8-bit converted unscaled);
// images other than 8-bit or float fail with 0x11113333, a model of more
// channels than the image with 0x5a0c1e04. The model file is read without a
// key of the block's own. The unit factory does not build it.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

class FaceIdentificationModule : public LegacyInferenceModule<FaceIdentificationModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::faceIdentification;

  explicit FaceIdentificationModule(const Context& config);
  void process(Context& data) override;
  void preprocess(Context& data) override;
  void postprocess(std::shared_ptr<unsigned char> output, Context& data) override;

 private:
  int channels = 3;
  int height = 0;
  int width = 0;
};

}  // namespace modules
}  // namespace nyx
