#pragma once
// nyx::modules::ProcessingBlock: the abstract base of every processing block.
// A block runs on a Context in place: it reads its inputs from the request
// and writes its results into the same Context, reporting failure by throwing.

#include "data/context.hpp"

namespace nyx {
namespace modules {

class ProcessingBlock {
 public:
  ProcessingBlock() = default;
  ProcessingBlock(const ProcessingBlock&) = delete;
  ProcessingBlock& operator=(const ProcessingBlock&) = delete;
  virtual ~ProcessingBlock() = default;

  virtual void process(nyx::data::context::v2::Context& context) = 0;
};

}  // namespace modules
}  // namespace nyx
