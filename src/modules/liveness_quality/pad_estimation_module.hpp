#pragma once
// nyx::modules::PadEstimationModule: single-image passive liveness
// (LIVENESS_ESTIMATOR "2d" versions 2 to 5, "2d_light"). The whole image, at
// most one face object, goes through a network of two outputs: six class
// scores (none, replay, photo, regions, 2d_mask, 3d_mask) and three (none,
// replay, photo); the real score is the smaller "none" probability, replay
// and photo the larger of the two. The object's "liveness" gets
// {"confidence", "value" ("REAL" above `confidence_threshold`, else "FAKE"),
// "attack_type_scores", "attack_type"}; without "objects" one face object
// {"id": 0, "class": "face"} is made.
#include <array>
#include <string>
#include <vector>

#include "modules/estimation/base_estimation_inference.hpp"
#include "modules/estimation/base_estimation_module.hpp"

namespace nyx {
namespace modules {

// The attack types in score order.
const std::array<std::string, 6>& attackTypeNames();

// exp of each value over their sum, in double, the largest value subtracted
// first (no overflow for large logits).
std::vector<double> softmax(const std::vector<float>& values);

class PadEstimationModule : public BaseEstimationModule {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::padEstimation;

  explicit PadEstimationModule(const nyx::data::context::v2::Context& config);

  // "objects", when present, must hold exactly one object (0xd590b2aa).
  void process(nyx::data::context::v2::Context& context) override;
};

template <class T, TypeCrop Crop>
class PadEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit PadEstimationInference(const Context& config);

  // Two outputs with at least six and three scores, else 0x4b7e21c6.
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override;

  // The six fused scores of the last run's two outputs.
  std::array<double, 6> fusedScores(const std::shared_ptr<unsigned char>& output);

  float confidenceThreshold = 0.5f;
};

// The liveness map of six fused scores against a threshold.
nyx::data::context::v2::Context livenessMap(const std::array<double, 6>& k, double threshold);

}  // namespace modules
}  // namespace nyx
