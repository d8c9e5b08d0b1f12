/*
 * Registers EmotionsEstimationModule with the block factory and turns one score vector into the
 * "emotions" entries by softmax, checking the size and finiteness of the scores first.
 */
#include "modules/estimation/emotions_estimation_module.hpp"

#include <algorithm>
#include <cmath>

#include "modules/unit_factory.hpp"
#include "modules/unit_registries.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// The factory builds the block from this full name.
const ScopedBlockMaker registration("nyx::modules::EmotionsEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new EmotionsEstimationModule(config));
});

}  // namespace

std::vector<double> emotionProbabilities(const std::vector<float>& scores) {
  std::vector<double> p(scores.size());
  if (scores.empty()) return p;
  // Subtracting the largest score keeps every exponent at or below 0, so exp cannot overflow; for
  // scores 2 and 0 this gives 1 and about 0.135, so p is about 0.881 and 0.119.
  const double top = static_cast<double>(*std::max_element(scores.begin(), scores.end()));
  double sum = 0.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    p[i] = std::exp(static_cast<double>(scores[i]) - top);
    sum += p[i];
  }
  for (double& v : p) v /= sum;
  return p;
}

Context emotionEntries(const std::vector<float>& scores) {
  // Every score needs a label, so more scores than emotionClasses entries are refused before any
  // probability is computed.
  NYX_ASSERT_ANON_D(scores.size() <= emotionClasses.size(), 0x7b64809c, "unsupported output shape");
  estimation_output::requireFiniteScores(scores);
  const std::vector<double> p = emotionProbabilities(scores);
  Context entries;
  entries.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    Context entry;
    entry["emotion"] = emotionClasses[i];
    entry["confidence"] = p[i];
    entries.push_back(std::move(entry));
  }
  return entries;
}

EmotionsEstimationModule::EmotionsEstimationModule(const Context& config) {
  innerBlock = std::make_unique<EmotionsEstimationInference<EmotionsEstimationModule, TypeCrop::Bbox>>(config);
}

}  // namespace modules
}  // namespace nyx
