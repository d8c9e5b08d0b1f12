/*
 * Hands out fixed-width rows from reference-counted chunks under a mutex, one row per call to
 * allocate(). The constructor checks that whole rows tile a chunk and fill whole handle words.
 * allocate() then walks a large chunk row by row. When small features are used, it also walks a
 * small chunk whose rows are counted across several large chunks, and each large chunk records
 * where its rows start in the small one.
 */
#include "recognition/feature_storage.hpp"

namespace zorb {
namespace lumivex {

template <class T>
FeatureStorage<T>::FeatureStorage(std::uint32_t chunk_size, std::uint32_t large_feature_size,
                                  std::uint32_t small_feature_size)
    : _chunk_size(chunk_size),
      _large_feature_size(large_feature_size),
      _small_feature_size(small_feature_size) {
  NYX_ASSERT(_chunk_size >= _large_feature_size, 0xad04253d);
  // A zero row width would divide by zero below.
  NYX_ASSERT(_large_feature_size > 0, 0x4c1f7a2e);
  NYX_ASSERT(_chunk_size % _large_feature_size == 0, 0x6aa1b973);
  NYX_ASSERT_T(std::uint64_t(_large_feature_size) * T::bitsize % (8 * sizeof(handle_type)) == 0,
               "_large_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0", 0x2c3b4406);
  // A small size of zero means the method has no small features, so the small-row checks are
  // skipped.
  if (_small_feature_size == 0) return;
  NYX_ASSERT(_chunk_size % _small_feature_size == 0, 0x99583670);
  NYX_ASSERT(_large_feature_size > _small_feature_size, 0x937d6d16);
  NYX_ASSERT_T(std::uint64_t(_small_feature_size) * T::bitsize % (8 * sizeof(handle_type)) == 0,
               "_small_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0", 0x99f9b3fe);
}

template <class T>
std::pair<std::uint32_t, typename FeatureStorage<T>::ChunkPtr> FeatureStorage<T>::allocate() {
  std::lock_guard<std::mutex> lock(_mutex);

  // Example with chunk 1024, large 256 and small 64: a large chunk holds 4 rows and a small chunk
  // 16. Calls 1 to 4 use the first large chunk, and calls 5, 9 and 13 open new large chunks at
  // small offsets 4, 8 and 12. Call 17 finds (16 + 1) * 64 > 1024 and opens both chunks.
  const bool new_small =
      _small_feature_size > 0 &&
      (!_small_feature_chunk ||
       (std::uint64_t(_small_feature_count) + 1) * _small_feature_size > _chunk_size);

  std::uint32_t row = 0;
  if (new_small) {
    // Open both chunks before installing either.
    ChunkPtr small = ChunkPtr::adopt(Chunk::open(_chunk_size));
    // If this second open throws, the small ChunkPtr is dropped and no member has been touched
    // yet.
    ChunkPtr large = ChunkPtr::adopt(Chunk::open(_chunk_size));
    large->small_feature_chunk = small.get();
    // The large chunk holds its own counted reference to the small chunk, so the small chunk lives
    // as long as any large chunk that points into it.
    Chunk::addReference(small.get());
    large->small_feature_offset = 0;
    _small_feature_chunk = std::move(small);
    _small_feature_count = 0;
    _large_feature_chunk = std::move(large);
    _large_feature_count = 0;
  } else if (_large_feature_chunk &&
             (std::uint64_t(_large_feature_count) + 1) * _large_feature_size <= _chunk_size) {
    row = _large_feature_count;
  } else {
    ChunkPtr large = ChunkPtr::adopt(Chunk::open(_chunk_size));
    if (_small_feature_size > 0) {
      NYX_ASSERT(_small_feature_chunk, 0xa8e1ddcf);
      large->small_feature_chunk = _small_feature_chunk.get();
      Chunk::addReference(_small_feature_chunk.get());
      // Rows of this large chunk start at this small row, so large row r keeps its small features
      // at small row offset + r.
      large->small_feature_offset = _small_feature_count;
    }
    _large_feature_chunk = std::move(large);
    _large_feature_count = 0;
  }

  // A further reference for the caller; the storage keeps its own for the rows still to come.
  ChunkPtr result(_large_feature_chunk.get());
  ++_large_feature_count;
  // Rises on every call, also without small features; it is read only when _small_feature_size is
  // nonzero.
  ++_small_feature_count;
  return {row, std::move(result)};
}

template class FeatureStorage<int4_template_type>;
template class FeatureStorage<float32_template_type>;

}  // namespace lumivex
}  // namespace zorb
