#pragma once
// nyx::modules::DefaultInputAdapter: the adapter of the synchronous inference
// blocks. The block's Context (one request, never an array of them) is moved
// into the working Context and moved back afterwards.

#include "modules/input_adapter.hpp"

namespace nyx {
namespace modules {

class DefaultInputAdapter : public InputAdapter {
 public:
  // An array (or a blob describing an array) fails with std::runtime_error
  // "multiple input is not supported" and stays where it is. Otherwise
  // `working` takes over `input`'s value and `input` becomes empty.
  void prepare(nyx::data::context::v2::Context& input, nyx::data::context::v2::Context& working) override;
  // `input` takes over `working`'s value (whatever it held is released).
  void writeBack(nyx::data::context::v2::Context& working, nyx::data::context::v2::Context& input) override;
};

}  // namespace modules
}  // namespace nyx
