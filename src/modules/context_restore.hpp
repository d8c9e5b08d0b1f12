#pragma once
// Runs a block's work on the caller's Context and, when the work fails,
// gives the caller back the Context it passed before rethrowing the same
// exception. The saved copy is a tree copy: image pixel buffers and other
// shared values are shared with the original, not duplicated. On success the
// copy is dropped and nothing is restored.

#include <utility>

#include "data/context.hpp"

namespace nyx {
namespace modules {

template <class Work>
void runRestoringOnFailure(nyx::data::context::v2::Context& context, Work&& work) {
  nyx::data::context::v2::Context saved(context);
  try {
    std::forward<Work>(work)();
  } catch (...) {
    context = std::move(saved);
    throw;
  }
}

}  // namespace modules
}  // namespace nyx
