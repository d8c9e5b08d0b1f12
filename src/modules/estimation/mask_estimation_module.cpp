/*
 * Registers the mask block and builds its inner inference for the crop chosen by "model_version":
 * 1 crops by "bbox" and 2 by eyes and mouth. Any other version throws before a block is stored.
 */
#include "modules/estimation/mask_estimation_module.hpp"

#include <stdexcept>

#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

const ScopedBlockMaker registration("nyx::modules::MaskEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new MaskEstimationModule(config));
});

template <TypeCrop Crop>
std::unique_ptr<ProcessingBlock> makeInference(const Context& config) {
  auto inner = std::make_unique<MaskEstimationInference<MaskEstimationModule, Crop>>(config);
  // Set on the inner block after construction, because MaskEstimationInference's constructor
  // leaves the threshold at 0.5.
  inner->confidenceThreshold = getContextValue<double>(config, "confidence_threshold", 0.5);
  return inner;
}

}  // namespace

MaskEstimationModule::MaskEstimationModule(const Context& config) {
  const std::int64_t version = getContextValue<std::int64_t>(config, "model_version", 1);
  if (version == 1)
    innerBlock = makeInference<TypeCrop::Bbox>(config);
  else if (version == 2)
    innerBlock = makeInference<TypeCrop::EyesAndMouth>(config);
  else
    throw std::runtime_error("not support version");
  modelVersion = static_cast<std::int32_t>(version);
}

}  // namespace modules
}  // namespace nyx
