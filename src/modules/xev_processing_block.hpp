#pragma once
// zorb::lumivex::xev::ProcessingBlock: the block object handed to applications
// as a block handle. It is built from a configuration Context (unit_type,
// modification, version, paths) by resolving the configuration and running
// the unit factory. It owns the block that does the work and forwards
// `process` to it, refusing at once a second run that starts while one is
// under way on the same object, and converts the work's failures into the two
// exception types the C interface reports (std::runtime_error, or an
// apiException for a failure of any other type). A failed run leaves the
// caller's Context as it was passed.

#include <atomic>
#include <memory>
#include <string>

#include "data/context.hpp"
#include "modules/processing_block.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

// Holds the busy flag of an object that refuses concurrent use.
template <class Derived>
class SingularProcessor {
 protected:
  SingularProcessor() noexcept : busy(false) {}

  std::atomic<bool> busy;
};

class ProcessingBlock : public nyx::modules::ProcessingBlock,
                        public SingularProcessor<ProcessingBlock> {
 public:
  // Reads "unit_type" of `config` (the Context's own errors when it is absent,
  // not a string, or `config` is not a map), resolves a private copy of the
  // configuration against the data root of the creating service and the
  // process-wide ONNX Runtime library directory, and builds the block with the
  // unit factory. `config` is never modified; on failure nothing is kept.
  ProcessingBlock(const nyx::data::context::v2::Context& config, const std::string& dataRoot);
  // A front end over a block built elsewhere; `unitType` names the block in
  // the busy message. The block must not be null.
  ProcessingBlock(std::string unitType, std::unique_ptr<nyx::modules::ProcessingBlock> block);
  ~ProcessingBlock() override;

  void process(nyx::data::context::v2::Context& context) override;

  const std::string& unitType() const noexcept { return unitTypeName; }

 private:
  std::string unitTypeName;
  nyx::modules::ProcessingBlock* wrapped = nullptr;  // owned
};

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
