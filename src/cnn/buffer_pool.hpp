#pragma once
// A caller's pool of float blocks that the layers take their outputs from, so
// that a network run over and over reuses the same few blocks.

#include <cstdint>
#include <memory>
#include <vector>

#include "cnn/tensor.hpp"

namespace nyx {
namespace cnn {

// The TFLite adapter's per-pool interpreters; defined by that adapter.
class ITFLiteInterpretersCache;

// Not synchronised: one pool serves one call at a time. The pool only grows;
// entries are replaced in place, never removed. A buffer is free when the
// pool's handle is its only handle.
struct BufferPool {
  std::shared_ptr<ITFLiteInterpretersCache> interpreters_cache;
  std::vector<std::shared_ptr<AlignedFloats>> buffers;

  // A buffer of capacity >= n: the smallest free one that is large enough
  // (earliest on ties); else the largest free one too small, replaced in its
  // slot by a new block of exactly n; else a new block of exactly n appended.
  static std::shared_ptr<AlignedFloats> getBuffer(BufferPool& pool, std::uint64_t n);
};

}  // namespace cnn
}  // namespace nyx
