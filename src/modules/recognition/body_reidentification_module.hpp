#pragma once
// nyx::modules::BodyReidentificationModule: runs the re-identification
// network once on data["image"] (8-bit, three interleaved channels, else
// 0x5a0c1e06) resized to the model input W x H, planar floats normalised per
// channel as (p / 255 - mean) / std with mean (0.485, 0.456, 0.406) and std
// (0.229, 0.224, 0.225). The first output row [1, n] is appended to
// data["output_data"]["template"] as doubles, with "template_size" n
// (unsigned 64-bit). The model must take [N, 3, H, W] (0x2f6b91c4).
// The unit factory does not build it.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

class BodyReidentificationModule : public LegacyInferenceModule<BodyReidentificationModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::bodyReidentification;

  explicit BodyReidentificationModule(const Context& config);
  void preprocess(Context& data) override;
  void postprocess(std::shared_ptr<unsigned char> output, Context& data) override;

 private:
  int height = 0;
  int width = 0;
};

}  // namespace modules
}  // namespace nyx
