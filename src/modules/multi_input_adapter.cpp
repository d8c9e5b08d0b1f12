/*
 * The adapter wraps a request into the working "input" array and records how it did so, so that
 * writeBack can unwrap the result the same way.
 */
#include "modules/multi_input_adapter.hpp"

#include <string>
#include <utility>

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

void MultiInputAdapter::prepare(Context& input, Context& working) {
  if (input.isArray()) {
    working["input"] = std::move(input);
    working["input_type"] = "multiple";
    return;
  }
  working["input"].push_back(std::move(input));
  working["input_type"] = "single";
}

void MultiInputAdapter::writeBack(Context& working, Context& input) {
  const std::string type = getContextValue<std::string>(working, "input_type", "single");
  Context& all = working["input"];
  // The choice of source must match the wrapping that prepare recorded.
  Context& source = type == "multiple" ? all : all[0];
  // Taken out before `working` (which may hold `input`'s old value) is released.
  Context result(std::move(source));
  input = std::move(result);
}

}  // namespace modules
}  // namespace nyx
