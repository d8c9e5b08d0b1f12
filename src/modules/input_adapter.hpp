#pragma once
// nyx::modules::InputAdapter: how a block turns the Context it is given into
// the working Context it runs on, and how it hands the result back.

#include "data/context.hpp"

namespace nyx {
namespace modules {

class InputAdapter {
 public:
  InputAdapter() = default;
  InputAdapter(const InputAdapter&) = delete;
  InputAdapter& operator=(const InputAdapter&) = delete;
  virtual ~InputAdapter();

  // Builds the working Context from the Context given to the block.
  virtual void prepare(nyx::data::context::v2::Context& input, nyx::data::context::v2::Context& working) = 0;
  // Puts the processed working Context back into the block's Context.
  virtual void writeBack(nyx::data::context::v2::Context& working, nyx::data::context::v2::Context& input) = 0;
};

}  // namespace modules
}  // namespace nyx
