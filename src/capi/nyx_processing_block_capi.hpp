#pragma once
// Block cells and the helpers of the C entry points that hand them out.
//
// A block cell is a heap cell of one pointer to a block; it owns the block.
// Entry points that return a cell build their configuration with
// jsonToContext and wrap the block with allocHandle.

#include <string>

#include "data/context.hpp"
#include "lumivex/nyx_processing_block.h"
#include "modules/processing_block.hpp"

// 16 bytes long although it has one field: the kind check of a Context handle
// reads the word after the first of whatever it is given (see
// Context::carriesKindTag), which then still lies inside the cell.
struct alignas(16) NYXProcessingBlockCell {
  nyx::modules::ProcessingBlock* block;
};

namespace nyx {
namespace capi {

// Null: an empty Context; otherwise the parsed text (parse errors propagate).
nyx::data::context::v2::Context jsonToContext(const char* json);
// A new cell holding `block` (the cell takes ownership), recorded as live.
HPBlockCell allocHandle(nyx::modules::ProcessingBlock* block);

}  // namespace capi
}  // namespace nyx
