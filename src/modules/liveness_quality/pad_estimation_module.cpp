/*
 * PAD estimation on BaseEstimationInference. The network gives two outputs in one buffer: a score
 * vector of at least six, followed by a second vector of at least three. fusedScores applies
 * softmax to each and merges them into six class probabilities. livenessMap turns those into
 * confidence, verdict, per-class scores and attack type, and postprocess writes that map through
 * writeEstimationResults. PadEstimationModule wraps one such block and, when "objects" is present,
 * requires exactly one object. attackTypeNames and softmax are shared with the ensemble block.
 */
#include "modules/liveness_quality/pad_estimation_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "data/image_blob.hpp"
#include "modules/liveness_quality/liveness_ensemble_module.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

const ScopedBlockMaker registration("nyx::modules::PadEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new PadEstimationModule(config));
});

// Cap on each dimension and on the running product in countFrom (2^24).
constexpr std::int64_t kMaxScores = std::int64_t{1} << 24;

// Product of the dimensions from `first` on (1 for none); -1 for a negative
// or oversized one.
std::int64_t countFrom(const std::vector<std::int64_t>& shape, std::size_t first) {
  std::int64_t n = 1;
  for (std::size_t i = first; i < shape.size(); ++i) {
    // n is checked before each multiply, so with both factors at most 2^24 the product stays below
    // 2^48.
    if (shape[i] < 0 || shape[i] > kMaxScores || n > kMaxScores) return -1;
    n *= shape[i];
  }
  return n <= kMaxScores ? n : -1;
}

}  // namespace

const std::array<std::string, 6>& attackTypeNames() {
  static const std::array<std::string, 6> names{"none", "replay", "photo", "regions", "2d_mask", "3d_mask"};
  return names;
}

// Subtracts the maximum before exp, so the largest term is exp(0) = 1 and no term overflows. For
// example, [2, 1] gives about [0.731, 0.269].
std::vector<double> softmax(const std::vector<float>& values) {
  std::vector<double> out;
  if (values.empty()) return out;
  double m = -std::numeric_limits<double>::infinity();
  for (float v : values) m = std::max(m, static_cast<double>(v));
  double sum = 0;
  out.reserve(values.size());
  for (float v : values) {
    out.push_back(std::exp(static_cast<double>(v) - m));
    sum += out.back();
  }
  for (double& v : out) v /= sum;
  return out;
}

Context livenessMap(const std::array<double, 6>& k, double threshold) {
  Context map;
  // Only a value strictly greater than the threshold is REAL; an equal value is FAKE.
  const bool real = k[0] > threshold;
  map["confidence"] = k[0];
  map["value"] = std::string(real ? "REAL" : "FAKE");
  const auto& names = attackTypeNames();
  for (int i = 0; i < 6; ++i) map["attack_type_scores"][names[i]] = k[i];
  double best = 0.0;
  int index = 0;
  // Picks the first highest attack score; when every attack score is 0, the index stays 0
  // ("none").
  for (int i = 1; i < 6; ++i)
    if (k[i] > best) {
      best = k[i];
      index = i;
    }
  // A REAL verdict still names an attack when some attack score exceeds the real score. A FAKE
  // verdict keeps the top attack.
  if (real && best <= k[0]) index = 0;
  map["attack_type"] = names[index];
  return map;
}

template <class T, TypeCrop Crop>
PadEstimationInference<T, Crop>::PadEstimationInference(const Context& config)
    : BaseEstimationInference<T, Crop>(config) {
  confidenceThreshold =
      static_cast<float>(nyx::data::context::v2::getContextValue<double>(config, "confidence_threshold", 0.5));
  this->means = {0.485, 0.456, 0.406};
  this->stds = {0.229, 0.224, 0.225};
}

template <class T, TypeCrop Crop>
std::array<double, 6> PadEstimationInference<T, Crop>::fusedScores(const std::shared_ptr<unsigned char>& output) {
  const std::shared_ptr<nyx::inference::InferenceSession> session = this->server->legacyAccessToInferSession();
  const std::vector<std::vector<std::int64_t>>& shapes = session->outputShapes();
  // Two shapes are required because the second vector is read from the same buffer, right after
  // the first.
  NYX_ASSERT_ANON_D(shapes.size() >= 2, 0x4b7e21c6, "the PAD network must give two outputs");
  const std::vector<float> first = this->readOutputScores(output);
  // held0 counts the first output's whole shape, batch included, and is used as the float offset
  // where the second vector starts.
  const std::int64_t held0 = countFrom(shapes[0], 0);
  // The second output's batch dimension is skipped, and a shape of rank 0 or 1 counts as one
  // score, which fails the >= 3 test. For example, [1, 6] and [1, 3] give held0 6 and count1 3,
  // needing (6+3)*4 = 36 bytes.
  const std::int64_t count1 = shapes[1].size() <= 1 ? 1 : countFrom(shapes[1], 1);
  NYX_ASSERT_ANON_D(first.size() >= 6 && held0 >= 6 && count1 >= 3, 0x4b7e21c6,
                    "the PAD network must give at least six and three scores");
  const std::optional<std::size_t> bytes = nyx::data::blobByteSize(output);
  // When the blob records its size, both outputs together must fit in it.
  NYX_ASSERT_ANON_D(!bytes || static_cast<std::uint64_t>(held0 + count1) * sizeof(float) <= *bytes, 0x4b7e21c6,
                    "the PAD network's outputs are shorter than their shapes");
  std::vector<float> second(static_cast<std::size_t>(count1));
  std::memcpy(second.data(), output.get() + static_cast<std::size_t>(held0) * sizeof(float),
              second.size() * sizeof(float));
  const std::vector<double> p = softmax(first);
  const std::vector<double> q = softmax(second);
  // Real (index 0) takes the lower probability, replay and photo the higher; indexes 3..5 come
  // from the first output only. For example, p0 = .9 and q0 = .7 give .7, so the six values need
  // not sum to 1.
  return {std::min(p[0], q[0]), std::max(p[1], q[1]), std::max(p[2], q[2]), p[3], p[4], p[5]};
}

template <class T, TypeCrop Crop>
void PadEstimationInference<T, Crop>::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  // A null output writes nothing and does not throw, unlike the cascade and PAD stages.
  if (!output) return;
  const std::array<double, 6> k = fusedScores(output);
  const Context map = livenessMap(k, static_cast<double>(confidenceThreshold));
  estimation_output::writeEstimationResults(working, 1,
                                            [&](Context& target, std::size_t) { target["liveness"] = map; });
}

// The template's member definitions are only in this file, so each T used elsewhere needs an
// explicit instantiation here.
template class PadEstimationInference<PadEstimationModule, TypeCrop::WholeImage>;
template class PadEstimationInference<LivenessEnsembleModule, TypeCrop::WholeImage>;

PadEstimationModule::PadEstimationModule(const Context& config) {
  modelVersion = static_cast<std::int32_t>(
      nyx::data::context::v2::getRetypedContextValue<long>(config, "model_version", 1));
  innerBlock = std::make_unique<PadEstimationInference<PadEstimationModule, TypeCrop::WholeImage>>(config);
}

void PadEstimationModule::process(Context& context) {
  // Without "objects" the base runs with no object check; with it, exactly one object is required.
  if (context.contains("objects"))
    NYX_ASSERT_ANON_D(context["objects"].size() == 1, 0xd590b2aa, "The number of objects to process should be one");
  BaseEstimationModule::process(context);
}

}  // namespace modules
}  // namespace nyx
