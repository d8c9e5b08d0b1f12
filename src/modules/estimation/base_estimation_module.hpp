#pragma once
// nyx::modules::BaseEstimationModule: a block that owns one inner block and
// runs it once per detected object of the request, naming the object through
// "objects@current_id" (a signed 32-bit index), or once on the whole request
// when there is no "objects" or the block works per request.

#include <cstdint>
#include <memory>

#include "data/context.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

class BaseEstimationModule : public ProcessingBlock {
 public:
  BaseEstimationModule();
  ~BaseEstimationModule() override;

  // Per object: for each index of "objects" (re-read every pass) sets
  // "objects@current_id" and runs the inner block on the whole Context, then
  // removes "objects@current_id". A failure stops the loop; the caller gets
  // back the Context it passed and the exception propagates.
  void process(nyx::data::context::v2::Context& context) override;

 protected:
  // Set by the concrete constructor; running without one fails.
  std::unique_ptr<ProcessingBlock> innerBlock;
  std::int32_t modelVersion = 0;
  bool perObject = true;
};

}  // namespace modules
}  // namespace nyx
