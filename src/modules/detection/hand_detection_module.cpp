/*
 * Hand detector constructor: hands the configuration and processing server to the shared detection
 * base and adds nothing of its own.
 */
#include "modules/detection/hand_detection_module.hpp"

namespace nyx {
namespace modules {

HandDetectionModule::HandDetectionModule(const nyx::data::context::v2::Context& config,
                                         const std::shared_ptr<nyx::inference::ProcessingServer>& server)
    : BaseDetection::BaseDetectionModule<HandDetectionModule>(config, server) {}

}  // namespace modules
}  // namespace nyx
