#pragma once
// nyx::modules::TotalQualityFaceEstimationModule: the QUALITY_ASSESSMENT_ESTIMATOR
// block of the modification "estimation". For every face of "objects" it cuts
// the face (aligned by its keypoints when it has any, else its box, clamped
// to the image), resizes it to the network's W x H and writes the network's
// first output value as "quality"."total_score". Without "objects" the
// network runs on the whole image and the call then fails with 0x833a1c60
// (there is no object to write to). A failed call leaves the request as it
// was.
//
// Network input [1, 3, H, W] of 32-bit floats (else 0x2f6b91c4): the cut
// with one channel repeated three times, 8-bit values unscaled, planar, in
// the image's channel order. Output [1, K] of floats.

#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

// Writes the image (1 or 3 channels, else 0x11561384) as a planar float
// tensor of `channels` planes into a new buffer of `bytes` bytes under
// working["objects@input"][0]["input_ptr"].
void imageToInput(const cv::Mat& image, nyx::data::context::v2::Context& working, std::size_t bytes, int channels);

class TotalQualityFaceEstimationModule : public LegacyInferenceModule<TotalQualityFaceEstimationModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::totalQualityFaceEstimation;

  explicit TotalQualityFaceEstimationModule(const nyx::data::context::v2::Context& config);

  void process(nyx::data::context::v2::Context& request) override;
  void preprocess(nyx::data::context::v2::Context& working) override;
  void postprocess(std::shared_ptr<unsigned char> output, nyx::data::context::v2::Context& working) override;
};

}  // namespace modules
}  // namespace nyx
