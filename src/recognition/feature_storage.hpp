#pragma once
// FeatureStorage: hands out rows of feature chunks, one row per template.
//
// Each recognizer owns one storage, built with (chunk size in features, the
// method's FEATURE_SIZE, its SMALL_FEATURE_SIZE). allocate() returns the next
// free row of the current large chunk together with a counted reference to
// that chunk; the caller writes the row's large features at
//     chunk->rowData(row, largeFeatureSize())
// and, when the method has small features, its small features at
//     chunk->small_feature_chunk->rowData(chunk->small_feature_offset + row,
//                                         smallFeatureSize())
// before it hands a view of the row to anyone. Rows are never cleared,
// reused or handed back.
//
// Chunk rules: a storage opens a large chunk when the current one is full and
// a small chunk when the current small chunk cannot take one more small row;
// a new small chunk always comes with a new large chunk (the free rows left in
// the old large chunk are abandoned), so the small rows of a large chunk always
// lie in one small chunk. Both chunks are opened before either is installed, so
// a failed allocation leaves the storage as it was.
//
// Destruction drops the storage's references to its current small chunk, then
// to its large chunk; chunks still held by templates or index entries live on.
//
// Threads: allocate() takes the storage's own lock, so template processing and
// template loading may share one storage; the accessors read counters without
// the lock and are meant for the owner and for tests.

#include <cstdint>
#include <mutex>
#include <utility>

#include "recognition/feature_chunk.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

template <class T>
class FeatureStorage {
 public:
  using Chunk = FeatureChunk<T>;
  using ChunkPtr = FeatureChunkPtr<T>;
  using handle_type = typename T::handle_type;

  // Checks the sizes (see the .cpp for the order and the error codes).
  FeatureStorage(std::uint32_t chunk_size, std::uint32_t large_feature_size,
                 std::uint32_t small_feature_size);
  ~FeatureStorage() = default;
  FeatureStorage(const FeatureStorage&) = delete;
  FeatureStorage& operator=(const FeatureStorage&) = delete;

  // Hands out the next row: (row, counted reference to the large chunk that
  // holds it; the reference belongs to the caller). Throws std::bad_alloc when
  // a new chunk cannot be allocated; the storage is then unchanged.
  std::pair<std::uint32_t, ChunkPtr> allocate();

  std::uint32_t chunkSize() const { return _chunk_size; }
  std::uint32_t largeFeatureSize() const { return _large_feature_size; }
  std::uint32_t smallFeatureSize() const { return _small_feature_size; }
  // Bytes of one large row and of one small row.
  std::uint64_t largeRowBytes() const { return featureBytes<T>(_large_feature_size); }
  std::uint64_t smallRowBytes() const { return featureBytes<T>(_small_feature_size); }
  // The chunks rows are handed out from now (null before the first row).
  Chunk* largeFeatureChunk() const { return _large_feature_chunk.get(); }
  Chunk* smallFeatureChunk() const { return _small_feature_chunk.get(); }
  // Rows handed out from the current large and small chunks.
  std::uint32_t largeFeatureCount() const { return _large_feature_count; }
  std::uint32_t smallFeatureCount() const { return _small_feature_count; }

 private:
  std::uint32_t _chunk_size;
  std::uint32_t _large_feature_size;
  std::uint32_t _small_feature_size;
  ChunkPtr _large_feature_chunk;
  ChunkPtr _small_feature_chunk;
  std::uint32_t _large_feature_count = 0;
  std::uint32_t _small_feature_count = 0;
  std::mutex _mutex;
};

extern template class FeatureStorage<int4_template_type>;
extern template class FeatureStorage<float32_template_type>;

}  // namespace lumivex
}  // namespace zorb
