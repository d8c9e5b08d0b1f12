/*
 * Registers EyeOpenessEstimationModule with the block factory under its full name; all its
 * behaviour comes from the EyeOpennessInference constructor and methods.
 */
#include "modules/estimation/eye_openess_estimation_module.hpp"

#include <memory>

#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

const ScopedBlockMaker registration("nyx::modules::EyeOpenessEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new EyeOpenessEstimationModule(config));
});

}  // namespace

EyeOpenessEstimationModule::EyeOpenessEstimationModule(const Context& config)
    : EyeOpennessInference<EyeOpenessEstimationModule>(config) {}

}  // namespace modules
}  // namespace nyx
