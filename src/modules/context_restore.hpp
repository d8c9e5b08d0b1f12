#pragma once
// Runs a block's work on the caller's Context and, when the work fails,
// gives the caller back the Context it passed before rethrowing the same
// exception. The saved copy is a tree copy: image pixel buffers and other
// shared values are shared with the original, not duplicated. On success the
// copy is dropped and nothing is restored.
//
// Nested calls on the same Context object and thread (a per-object block
// running its inner block on the whole request) save nothing: the enclosing
// call already holds the copy and restores it when the failure reaches it.
// A block that catches a nested block's failure on the Context it guards and
// carries on therefore does not get the nested block's restore.

#include <utility>

#include "data/context.hpp"

namespace nyx {
namespace modules {

namespace context_restore {
// The Context the innermost saving call on this thread guards.
inline thread_local const nyx::data::context::v2::Context* guarded = nullptr;
}  // namespace context_restore

// Whether a call on this thread already keeps a copy of `context`.
inline bool isGuardedContext(const nyx::data::context::v2::Context& context) {
  return context_restore::guarded == &context;
}

template <class Work>
void runRestoringOnFailure(nyx::data::context::v2::Context& context, Work&& work) {
  if (isGuardedContext(context)) {
    std::forward<Work>(work)();
    return;
  }
  nyx::data::context::v2::Context saved(context);
  const nyx::data::context::v2::Context* const outer = context_restore::guarded;
  context_restore::guarded = &context;
  try {
    std::forward<Work>(work)();
  } catch (...) {
    context_restore::guarded = outer;
    context = std::move(saved);
    throw;
  }
  context_restore::guarded = outer;
}

}  // namespace modules
}  // namespace nyx
