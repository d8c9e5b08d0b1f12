/*
 * Registers the body detector under "nyx::modules::BodyDetectionModule". It is the shared
 * detection base with no extra settings.
 */
#include "modules/detection/body_detection_module.hpp"

#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

const ScopedBlockMaker registration("nyx::modules::BodyDetectionModule", [](Context& config) {
  // The factory passes no server (nullptr). The base gets the config and the null pointer as they
  // are.
  return std::unique_ptr<ProcessingBlock>(new BodyDetectionModule(config, nullptr));
});

}  // namespace

BodyDetectionModule::BodyDetectionModule(const Context& config,
                                         const std::shared_ptr<nyx::inference::ProcessingServer>& server)
    : BaseDetection::BaseDetectionModule<BodyDetectionModule>(config, server) {}

}  // namespace modules
}  // namespace nyx
