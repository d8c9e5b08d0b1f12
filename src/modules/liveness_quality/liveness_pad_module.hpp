#pragma once
// The PAD stage of the liveness pipeline: the face under processing
// ("objects@current_id", 0 when absent) cut from the request image (aligned
// by its keypoints, else its "bbox", printing "default bbox"; the whole image
// without "objects"), scaled to the network input, mapped to -1..1 and run;
// the first output's D0 x D1 values are left under "output_ptr".
#include <memory>

#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

class LivenessPadModule : public LegacyInferenceModule<LivenessPadModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::livenessPad;

  // The first input must be [N, C, H, W] with sides of 1 to the largest
  // supported side (0x5d0c7a42).
  explicit LivenessPadModule(const Context& config);

  void preprocess(Context& working) override;
  // Fails "No buffer" (0x07656a9c) without an output; a first output of
  // rank below 2, with a zero or negative dimension, or longer than the
  // output, is refused (0x7b64809c).
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override;

  // The number of values the first output of the last run leaves under
  // "output_ptr" (D0 x D1).
  std::int64_t outputCount() const;
};

}  // namespace modules
}  // namespace nyx
