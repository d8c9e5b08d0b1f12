#pragma once
// Feature chunks: large, reference-counted, 32-byte aligned blocks of memory
// divided into equal rows of template features.
//
// A chunk has no header and no per-row data: row r of width w features starts
// featureBytes<T>(w * r) bytes after `data`. Large rows (a template's large
// features) and small rows (its small features) live in different chunks; a
// large chunk names the chunk holding its small rows in `small_feature_chunk`
// (and holds one counted reference to it), and row r of the large chunk has its
// small features at row `small_feature_offset + r` there.
//
// Lifetime: every holder of a chunk owns one counted reference, taken with
// addReference and dropped with release; the release that takes the count to
// zero frees the block, drops the reference to the small chunk and frees the
// chunk. Reference counts are the only shared mutable state of a chunk; the
// rows are written once, by whoever allocated them, before anyone else sees
// them. Hold chunks through FeatureChunkPtr rather than by hand.

#include <atomic>
#include <cstdint>
#include <memory>

#include "data/template_types.hpp"

namespace zorb {
namespace lumivex {

template <class T>
struct FeatureChunk {
  // Chunk holding the small rows of this chunk's rows (one counted reference);
  // null in chunks that hold small rows, and for methods without small features.
  FeatureChunk* small_feature_chunk = nullptr;
  // Row of small_feature_chunk that belongs to row 0 of this chunk.
  std::uint32_t small_feature_offset = 0;
  // The allocated block and the first 32-byte aligned address inside it.
  std::uint32_t* raw_data = nullptr;
  std::uint8_t* data = nullptr;
  // Counted references; changed only atomically.
  std::atomic<std::int32_t> ref_count{0};

  // Opens a chunk of `chunk_size` features: allocates the block (not cleared)
  // and returns the chunk with one reference, owned by the caller. An
  // allocation failure frees what was made and propagates (std::bad_alloc).
  static FeatureChunk* open(std::uint32_t chunk_size);

  // Takes one more reference (null is ignored).
  static void addReference(FeatureChunk* chunk) noexcept;

  // Drops one reference; the last one frees the chunk (null is ignored).
  static void release(FeatureChunk* chunk) noexcept;

  // Address of row `row` of a chunk whose rows are `width` features wide.
  std::uint8_t* rowData(std::uint32_t row, std::uint32_t width) const {
    return data + featureBytes<T>(std::uint64_t(row) * width);
  }
};

// Counted reference to a FeatureChunk. Copying takes a reference, destruction
// drops one; assigning drops the old reference and takes the new one, and
// assigning the chunk already held changes nothing.
template <class T>
class FeatureChunkPtr {
 public:
  using Chunk = FeatureChunk<T>;

  FeatureChunkPtr() noexcept = default;
  // Shares `chunk`: takes a new reference on it.
  explicit FeatureChunkPtr(Chunk* chunk) noexcept : _chunk(chunk) { Chunk::addReference(_chunk); }
  // Takes over a reference the caller already owns (as returned by Chunk::open).
  static FeatureChunkPtr adopt(Chunk* chunk) noexcept {
    FeatureChunkPtr p;
    p._chunk = chunk;
    return p;
  }

  FeatureChunkPtr(const FeatureChunkPtr& other) noexcept : FeatureChunkPtr(other._chunk) {}
  FeatureChunkPtr(FeatureChunkPtr&& other) noexcept : _chunk(other._chunk) { other._chunk = nullptr; }
  ~FeatureChunkPtr() { Chunk::release(_chunk); }

  FeatureChunkPtr& operator=(const FeatureChunkPtr& other) noexcept {
    if (_chunk != other._chunk) {
      Chunk* old = _chunk;
      _chunk = other._chunk;
      Chunk::addReference(_chunk);
      Chunk::release(old);
    }
    return *this;
  }
  FeatureChunkPtr& operator=(FeatureChunkPtr&& other) noexcept {
    if (this != &other) {
      Chunk* old = _chunk;
      _chunk = other._chunk;
      other._chunk = nullptr;
      Chunk::release(old);
    }
    return *this;
  }

  Chunk* get() const noexcept { return _chunk; }
  Chunk* operator->() const noexcept { return _chunk; }
  Chunk& operator*() const noexcept { return *_chunk; }
  explicit operator bool() const noexcept { return _chunk != nullptr; }

  // Drops the reference (if any) and holds nothing.
  void reset() noexcept {
    Chunk::release(_chunk);
    _chunk = nullptr;
  }
  // Gives the reference to the caller, who must release it; holds nothing.
  Chunk* detach() noexcept {
    Chunk* c = _chunk;
    _chunk = nullptr;
    return c;
  }

 private:
  Chunk* _chunk = nullptr;
};

template <class T>
FeatureChunk<T>* FeatureChunk<T>::open(std::uint32_t chunk_size) {
  const std::uint64_t bytes = (std::uint64_t(chunk_size) * T::bitsize + 7u) / 8u;
  std::unique_ptr<FeatureChunk> chunk(new FeatureChunk());
  // 32 spare bytes cover the step up to the next multiple of 32.
  const std::uint64_t words = (bytes + 32u + 3u) / 4u;
  chunk->raw_data = new std::uint32_t[static_cast<std::size_t>(words)];
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(chunk->raw_data);
  chunk->data = reinterpret_cast<std::uint8_t*>((address + 31u) & ~std::uintptr_t(31u));
  chunk->ref_count.store(1, std::memory_order_relaxed);
  return chunk.release();
}

template <class T>
void FeatureChunk<T>::addReference(FeatureChunk* chunk) noexcept {
  if (chunk) chunk->ref_count.fetch_add(1, std::memory_order_acq_rel);
}

template <class T>
void FeatureChunk<T>::release(FeatureChunk* chunk) noexcept {
  if (!chunk) return;
  if (chunk->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete[] chunk->raw_data;
  release(chunk->small_feature_chunk);
  delete chunk;
}

extern template struct FeatureChunk<int4_template_type>;
extern template struct FeatureChunk<float32_template_type>;
extern template class FeatureChunkPtr<int4_template_type>;
extern template class FeatureChunkPtr<float32_template_type>;

}  // namespace lumivex
}  // namespace zorb
