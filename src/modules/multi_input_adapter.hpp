#pragma once
// nyx::modules::MultiInputAdapter: the adapter of the request-based blocks.
// The working Context holds the per-image Contexts as the array "input" and
// records under "input_type" ("single" or "multiple") how that array was made,
// so that one image comes back as one Context and an array as an array.

#include "modules/input_adapter.hpp"

namespace nyx {
namespace modules {

class MultiInputAdapter : public InputAdapter {
 public:
  // An array (or a blob describing one) becomes working["input"] as it is,
  // with "input_type" "multiple"; anything else becomes the only element of
  // working["input"], with "input_type" "single". `input` becomes empty.
  void prepare(nyx::data::context::v2::Context& input, nyx::data::context::v2::Context& working) override;
  // Moves working["input"] (for "multiple") or its element 0 (otherwise; an
  // absent "input_type" counts as "single") into `input`; the other keys of
  // the working Context are dropped with it.
  void writeBack(nyx::data::context::v2::Context& working, nyx::data::context::v2::Context& input) override;
};

}  // namespace modules
}  // namespace nyx
