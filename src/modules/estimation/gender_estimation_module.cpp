/*
 * Registers the gender block under its class name and, at construction, chooses the crop of its
 * inner inference block from "model_version": 1 crops by "bbox", and 2 and 3 crop by eyes and
 * mouth.
 */
#include "modules/estimation/gender_estimation_module.hpp"

#include <stdexcept>

#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

const ScopedBlockMaker registration("nyx::modules::GenderEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new GenderEstimationModule(config));
});

}  // namespace

GenderEstimationModule::GenderEstimationModule(const Context& config) {
  const std::int64_t version = getContextValue<std::int64_t>(config, "model_version", 1);
  if (version == 1)
    innerBlock = std::make_unique<GenderEstimationInference<GenderEstimationModule, TypeCrop::Bbox>>(config);
  else if (version == 2 || version == 3)
    innerBlock = std::make_unique<GenderEstimationInference<GenderEstimationModule, TypeCrop::EyesAndMouth>>(config);
  else
    throw std::runtime_error("not support version");
  // Reached only for a supported version, because any other version throws before a block is
  // stored.
  modelVersion = static_cast<std::int32_t>(version);
}

}  // namespace modules
}  // namespace nyx
