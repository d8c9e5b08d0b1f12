#pragma once
// nyx::modules::HpeResnetV1DModule: the HUMAN_POSE_ESTIMATOR block. Every
// object of the request (whatever its class) is cut out around its "bbox"
// widened to the network's 192:256 aspect (x 1.25, zero-padded), letterboxed
// into the [N, 3, 256, 192] input and run in one batch; the first maximum of
// each of the 17 heatmaps [N, 17, 64, 48] gives a keypoint, written into the
// object under "keypoints" by its label-map name: {"proj": [x / cols,
// y / rows], "confidence"}. Each object gets the keypoints of its own batch
// entry (objects may share an "id", which must still be a 64-bit integer).
//
// Configuration: "label_map" (string, required: the JSON file of index ->
// name), "raw_output" (bool, false: with it nothing is written). A request
// without objects runs no inference and is left as it is. A model whose
// input is not [N, 3, 256, 192] floats fails at construction, one whose
// output is not [N, 17, 64, 48] floats before anything is written (library
// error 0x3e81b5d6).

#include <map>
#include <memory>
#include <string>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

class HpeResnetV1DModule : public LegacyInferenceModule<HpeResnetV1DModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::hpeResnet;

  explicit HpeResnetV1DModule(const nyx::data::context::v2::Context& config);

  void process(nyx::data::context::v2::Context& context) override;
  void preprocess(nyx::data::context::v2::Context& working) override;
  void postprocess(std::shared_ptr<unsigned char> output, nyx::data::context::v2::Context& working) override;

 private:
  bool rawOutput;
  std::map<int, std::string> labelMap;
};

}  // namespace modules
}  // namespace nyx
