/*
 * prepare refuses array input and moves the single request into the working Context; writeBack
 * moves the result back into the caller's Context.
 */
#include "modules/default_input_adapter.hpp"

#include <stdexcept>
#include <utility>

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

void DefaultInputAdapter::prepare(Context& input, Context& working) {
  if (input.isArray()) throw std::runtime_error("multiple input is not supported");
  working = std::move(input);
}

void DefaultInputAdapter::writeBack(Context& working, Context& input) { input = std::move(working); }

}  // namespace modules
}  // namespace nyx
