#include "cnn/buffer_pool.hpp"

namespace nyx {
namespace cnn {

std::shared_ptr<AlignedFloats> BufferPool::getBuffer(BufferPool& pool, std::uint64_t n) {
  std::shared_ptr<AlignedFloats>* fitting = nullptr;   // smallest free with capacity >= n
  std::shared_ptr<AlignedFloats>* too_small = nullptr;  // largest free with capacity < n
  for (auto& buffer : pool.buffers) {
    if (!buffer || buffer.use_count() != 1) continue;
    const std::uint64_t capacity = buffer->capacity();
    if (capacity >= n) {
      if (!fitting || capacity < (*fitting)->capacity()) fitting = &buffer;
    } else if (!too_small || capacity > (*too_small)->capacity()) {
      too_small = &buffer;
    }
  }
  if (fitting) return *fitting;
  if (too_small) {
    // Free the old block before taking the new one.
    too_small->reset();
    *too_small = AlignedFloats::create(n);
    return *too_small;
  }
  pool.buffers.push_back(AlignedFloats::create(n));
  return pool.buffers.back();
}

}  // namespace cnn
}  // namespace nyx
