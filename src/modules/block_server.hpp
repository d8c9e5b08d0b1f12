#pragma once
// The processing server an inference block creates for itself: built from
// the block's configuration Context without an inference pipeline, so that
// every request runs on the thread that calls the block.

#include <memory>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "inference/processing_server.hpp"
#include "inference/timing_statistics.hpp"

namespace nyx {
namespace modules {

// Failures of server creation (missing or unreadable model, session errors)
// propagate unchanged.
std::shared_ptr<nyx::inference::ProcessingServer> createBlockServer(
    const nyx::data::context::v2::Context& config, nyx::inference::ModelKeyProvider keyProvider, bool withoutPackets,
    std::shared_ptr<nyx::inference::TimingStatistics> statistics);

}  // namespace modules
}  // namespace nyx
