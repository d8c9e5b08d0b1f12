/*
 * Head detector constructor: hands the configuration and processing server to the shared detection
 * base and adds nothing of its own.
 */
#include "modules/detection/head_detection_module.hpp"

namespace nyx {
namespace modules {

HeadDetectionModule::HeadDetectionModule(const nyx::data::context::v2::Context& config,
                                         const std::shared_ptr<nyx::inference::ProcessingServer>& server)
    : BaseDetection::BaseDetectionModule<HeadDetectionModule>(config, server) {}

}  // namespace modules
}  // namespace nyx
