/*
 * Feeds the backbone's feature map to a headbone network and turns the first output into an
 * L2-normalised template vector in work["output_data"].
 */
#include "modules/recognition/head_bone_module.hpp"

#include <cmath>

#include "modules/estimation_output.hpp"

namespace nyx {
namespace modules {

// Example: {3, 4} gives sum 25 and factor 0.2, so the result is {0.6, 0.8}; an all-zero vector is
// left unchanged.
void normalizeL2(std::vector<float>& values) {
  float sum = 0.f;
  for (const float v : values) sum += v * v;
  if (sum > 0.f) {
    const float factor = static_cast<float>(1.0 / std::sqrt(static_cast<double>(sum)));
    for (float& v : values) v *= factor;
  }
}

void HeadBoneModule::preprocess(Context& work) {
  // The network input is the backbone's buffer itself, shared through the pointer.
  const std::shared_ptr<unsigned char> features = work["output_ptr"].get<std::shared_ptr<unsigned char>>();
  work["objects@input"][0]["input_ptr"] = features;
}

void HeadBoneModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  // With no output, work["output_data"] is left as it was.
  if (!output) return;
  const std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  // 0x5a0c1e05 is the error code used when the first output cannot be read as scores.
  std::vector<float> values =
      estimation_output::readFirstOutputScores(output, session->outputShapes(), session->outputTypes(), 0x5a0c1e05);
  normalizeL2(values);
  Context& data = work["output_data"];
  data["template_size"] = static_cast<std::int64_t>(values.size());
  data["template"] = std::move(values);
}

}  // namespace modules
}  // namespace nyx
