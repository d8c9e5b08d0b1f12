/*
 * Implements the application-facing block. Construction resolves a private copy of the
 * configuration and hands it to the unit factory, keeping the resulting block through a raw owned
 * pointer that the destructor frees. process guards the block with the busy flag, runs it through
 * runRestoringOnFailure, and clears the flag on every exit.
 */
#include "modules/xev_processing_block.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "inference/adapter_onnx.hpp"
#include "modules/context_restore.hpp"
#include "modules/unit_config.hpp"
#include "modules/unit_factory.hpp"
#include "utils/api_object.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

ProcessingBlock::ProcessingBlock(const nyx::data::context::v2::Context& config,
                                 const std::string& dataRoot)
    : unitTypeName(config.at("unit_type").get<std::string>()) {
  // Copied because resolveUnitConfig and createUnitBlock write into the configuration, while
  // `config` is const.
  nyx::data::context::v2::Context working(config);
  // Read once so that resolution and the factory use the same directory.
  const std::string libraryDirectory = nyx::cnn::onnxLibraryDirectory();
  const nyx::modules::ResolvedUnit unit =
      nyx::modules::resolveUnitConfig(unitTypeName, working, dataRoot, libraryDirectory);
  wrapped = nyx::modules::createUnitBlock(unitTypeName, working, unit, dataRoot, libraryDirectory)
                .release();
}

ProcessingBlock::ProcessingBlock(std::string unitType,
                                 std::unique_ptr<nyx::modules::ProcessingBlock> block)
    : unitTypeName(std::move(unitType)) {
  NYX_ASSERT(block, 0x4e0b6a1d);
  wrapped = block.release();
}

ProcessingBlock::~ProcessingBlock() { delete wrapped; }

void ProcessingBlock::process(nyx::data::context::v2::Context& context) {
  // exchange returns the previous value, so true means another run already holds the flag; this
  // call then fails without clearing it, and the running call still clears it.
  const bool success = !busy.exchange(true, std::memory_order_acq_rel);
  NYX_ASSERT_D(success, 0xff837ac1,
               "ProcessingBlock " << unitTypeName
                                  << " can't be run in two threads by the same object in the "
                                     "same time."
                                  << " ");
  try {
    // Every block, whatever its base, gives the caller back the Context it
    // passed when it fails; blocks on the bases take no second copy.
    nyx::modules::runRestoringOnFailure(context, [&] { wrapped->process(context); });
  } catch (const std::exception& e) {
    // Each handler clears the flag before throwing so that the object can run again.
    busy.store(false, std::memory_order_release);
    throw std::runtime_error(e.what());
  } catch (const apiException& e) {
    busy.store(false, std::memory_order_release);
    throw std::runtime_error(e.message);
  } catch (...) {
    busy.store(false, std::memory_order_release);
    throw apiException(0x5f356979, "Error: '...' exception, wrap code: 0x5f356979");
  }
  busy.store(false, std::memory_order_release);
}

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
