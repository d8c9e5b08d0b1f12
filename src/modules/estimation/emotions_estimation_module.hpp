#pragma once
// nyx::modules::EmotionsEstimationModule: the EMOTION_ESTIMATOR block. Per
// face object (or once on a request without "objects") its network gives one
// score per emotion label (emotionClasses: "ANGRY", "DISGUSTED", "SCARED",
// "HAPPY", "NEUTRAL", "SAD", "SURPRISED"); the block writes "emotions", an
// array of {"emotion": label, "confidence": probability} in label order, the
// softmax of the scores in double. A new run replaces the array.
//
// The face is cropped by its "bbox". A first output of batch other than 1
// fails with 0x7b64809c "batch output not supported yet", one of more scores
// than labels with 0x7b64809c "unsupported output shape"; NaN or infinite
// scores fail (0x6e0f3a1b). Nothing is written on a failure.

#include <memory>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/estimation/base_estimation_inference.hpp"
#include "modules/estimation/base_estimation_module.hpp"

namespace nyx {
namespace modules {

class EmotionsEstimationModule : public BaseEstimationModule {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::emotionsEstimation;

  explicit EmotionsEstimationModule(const nyx::data::context::v2::Context& config);
};

// p_i = exp(s_i - max) / sum_k exp(s_k - max), in double, the sum in index
// order (finite scores).
std::vector<double> emotionProbabilities(const std::vector<float>& scores);

// The "emotions" array of one score vector (at most as many scores as labels).
nyx::data::context::v2::Context emotionEntries(const std::vector<float>& scores);

template <class T, TypeCrop Crop>
class EmotionsEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit EmotionsEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {}

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    if (!output) return;
    const std::shared_ptr<nyx::inference::InferenceSession> session = this->server->legacyAccessToInferSession();
    // One score vector: the first output of batch 1.
    const std::vector<float> scores = estimation_output::readFirstOutputScores(output, session->outputShapes(),
                                                                               session->outputTypes(), 0x7b64809c);
    const Context entries = emotionEntries(scores);
    estimation_output::writeEstimationResults(working, 1,
                                              [&](Context& target, std::size_t) { target["emotions"] = entries; });
  }
};

}  // namespace modules
}  // namespace nyx
