/*
 * Combines two liveness networks over one face. The whole-image PAD inference runs first and its
 * confidence and attack scores are saved. The keypoint-aligned six-class network then overwrites
 * the face's "liveness" map. process fuses both results into that map. Each inner block is built
 * from a copy of the configuration whose "model_path" is replaced by part 1 or part 2, and
 * "objects@current_id" is set to 0 for the runs and erased afterwards.
 */
#include "modules/liveness_quality/liveness_ensemble_module.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "modules/unit_factory.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// Registers a factory for this block under its qualified name during static initialisation.
const ScopedBlockMaker registration("nyx::modules::LivenessEnsembleModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new LivenessEnsembleModule(config));
});

}  // namespace

template <class T, TypeCrop Crop>
Liveness2DEstimationInference<T, Crop>::Liveness2DEstimationInference(const Context& config)
    : BaseEstimationInference<T, Crop>(config) {
  confidenceThreshold =
      static_cast<float>(nyx::data::context::v2::getContextValue<double>(config, "confidence_threshold", 0.5));
  this->means = {0.485, 0.456, 0.406};
  this->stds = {0.229, 0.224, 0.225};
}

template <class T, TypeCrop Crop>
void Liveness2DEstimationInference<T, Crop>::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  if (!output) return;
  const std::vector<float> scores = this->readOutputScores(output);
  // Indexes 3 to 5 are read below, so at least six scores are required; extra scores join the
  // softmax but get no name.
  NYX_ASSERT_ANON_D(scores.size() >= 6, 0x4b7e21c7, "the aligned liveness network must give at least six scores");
  const std::vector<double> p = softmax(scores);
  // The real score is 1 minus the largest of the regions, 2d_mask and 3d_mask probabilities;
  // replay and photo do not lower it. For example, p = [.1, .3, .2, .25, .1, .05] gives m = .25
  // and confidence .75.
  const double m = std::max(p[3], std::max(p[4], p[5]));
  Context map;
  map["confidence"] = 1 - m;
  // Only a confidence strictly above the threshold is REAL; a confidence equal to it is FAKE.
  map["value"] = std::string(1 - m > static_cast<double>(confidenceThreshold) ? "REAL" : "FAKE");
  const auto& names = attackTypeNames();
  // Index 0 ("none") is not written here; only the five attack probabilities go into
  // attack_type_scores.
  for (int i = 1; i < 6; ++i) map["attack_type_scores"][names[i]] = p[i];
  estimation_output::writeEstimationResults(working, 1,
                                            [&](Context& target, std::size_t) { target["liveness"] = map; });
}

template class Liveness2DEstimationInference<LivenessEnsembleModule, TypeCrop::Keypoints>;

LivenessEnsembleModule::LivenessEnsembleModule(const Context& config) {
  confidenceThreshold = nyx::data::context::v2::getContextValue<double>(config, "confidence_threshold", 0.5);
  for (const char* key : {"model_path_part_1", "model_path_part_2"})
    if (!config.contains(key)) throw std::runtime_error(std::string("Context has no item ") + key);
  Context a = config, b = config;
  a["model_path"] = config.at("model_path_part_1");
  b["model_path"] = config.at("model_path_part_2");
  // Either constructor throwing leaves no ensemble block.
  first = std::make_unique<PadEstimationInference<LivenessEnsembleModule, TypeCrop::WholeImage>>(a);
  second = std::make_unique<Liveness2DEstimationInference<LivenessEnsembleModule, TypeCrop::Keypoints>>(b);
}

// Destroys the aligned block before the whole-image one, the reverse of construction.
LivenessEnsembleModule::~LivenessEnsembleModule() {
  second.reset();
  first.reset();
}

void LivenessEnsembleModule::process(Context& context) {
  const std::size_t count = context.contains("objects") ? context["objects"].size() : 0;
  NYX_ASSERT_ANON_D(count == 1, 0xd590b2aa, "The number of objects to process should be one");
  // The aligned network needs the face's keypoints.
  const Context& face = static_cast<const Context&>(context)["objects"][0];
  if (!face.contains("keypoints")) throw std::runtime_error("Context has no item keypoints");
  context["objects@current_id"] = std::int32_t{0};
  first->process(context);
  // Copied out before second runs, because second's postprocess replaces the face's liveness map.
  const double c1 = context["objects"][0]["liveness"]["confidence"].get<double>();
  const Context s1 = context["objects"][0]["liveness"]["attack_type_scores"];
  second->process(context);
  Context& liveness = context["objects"][0]["liveness"];
  const double c2 = liveness["confidence"].get<double>();
  Context& s2 = liveness["attack_type_scores"];
  // The fused real score is the lower, more pessimistic, of the two.
  const double k0 = std::min(c1, c2);
  const auto& names = attackTypeNames();
  double b[6] = {0, 0, 0, 0, 0, 0};
  double sum = 0;
  for (int j = 1; j < 6; ++j) {
    // Each attack score is the larger of the two networks' values.
    b[j] = std::max(s1[names[j]].get<double>(), s2[names[j]].get<double>());
    sum += b[j];
  }
  double best = 0.0;
  int index = 0;
  for (int j = 1; j < 6; ++j) {
    // Larger scores that sum to 0 leave nothing to share out.
    const double w = sum == 0 ? 0.0 : ((1 - k0) / sum) * b[j];
    s2[names[j]] = w;
    if (w > best) {
      best = w;
      index = j;
    }
  }
  const double t = confidenceThreshold;
  // On ties the lowest index wins. A REAL result names "none" only when no attack weight exceeds
  // the real score.
  if (k0 > t && best <= k0) index = 0;
  s2[names[0]] = k0;
  liveness["confidence"] = k0;
  liveness["value"] = std::string(k0 > t ? "REAL" : "FAKE");
  liveness["attack_type"] = names[index];
  context.erase("objects@current_id");
}

}  // namespace modules
}  // namespace nyx
