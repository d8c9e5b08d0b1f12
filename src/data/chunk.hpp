#pragma once
// nyx::data::Chunk: a byte arena of fixed capacity handing out blocks for the
// packed features of a resizable template index. A block comes first from the
// released blocks of exactly the requested size, else from the free tail of
// the arena; blocks are never split, merged or moved, and the arena never
// grows. One user at a time (no locks).

#include <cstdint>
#include <unordered_map>

namespace nyx {
namespace data {

class Chunk {
 public:
  explicit Chunk(std::uint64_t capacity);
  ~Chunk();
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  // Take over the arena, the counters and the maps; the source is left
  // without arena, with used and capacity 0 and both maps empty.
  Chunk(Chunk&& other) noexcept;
  Chunk& operator=(Chunk&& other) noexcept;

  // A block of `size` bytes, or null when neither a released block of that
  // exact size nor enough free tail remains (nothing changes then).
  std::uint8_t* allocate(std::uint64_t size);
  // Gives a block back for reuse: false (nothing changes) when `block` is not
  // a block handed out by this chunk. Allocates its record of the released
  // block, unless reserveRelease made one beforehand.
  bool release(std::uint8_t* block);
  // Makes the record of one more release ahead of it, so that a later
  // release allocates nothing (and cannot fail); nothing else changes.
  void reserveRelease();
  // Forgets every block; the arena stays allocated.
  void clear();

  std::uint64_t used() const { return used_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t used_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t capacity_ = 0;
  std::unordered_multimap<std::uint64_t, std::uint8_t*> released_blocks_;
  std::unordered_map<std::uint8_t*, std::uint64_t> allocated_blocks_;
  // Records made by reserveRelease, taken by the next releases.
  std::unordered_multimap<std::uint64_t, std::uint8_t*> reserved_records_;
};

}  // namespace data
}  // namespace nyx
