/*
 * Creates the implementation from the block's configuration with a null second argument, passes it
 * the key provider, packet flag and statistics, and wraps it in a shared ProcessingServer.
 */
#include "modules/block_server.hpp"

#include <utility>

namespace nyx {
namespace modules {

std::shared_ptr<nyx::inference::ProcessingServer> createBlockServer(
    const nyx::data::context::v2::Context& config, nyx::inference::ModelKeyProvider keyProvider, bool withoutPackets,
    std::shared_ptr<nyx::inference::TimingStatistics> statistics) {
  std::unique_ptr<nyx::inference::ProcessingServerImpl> impl = nyx::inference::ProcessingServerImpl::create(
      config, nullptr, keyProvider, withoutPackets, std::move(statistics));
  return std::make_shared<nyx::inference::ProcessingServer>(std::move(impl));
}

}  // namespace modules
}  // namespace nyx
