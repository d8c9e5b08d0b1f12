#pragma once
// BufferedTemplate: the template of one recognition method, a view of one row
// of a shared feature chunk. Instantiated once per method (the aliases in
// recognition_methods.hpp); its arguments fix the element type, the large and
// small feature counts, the int4 quantisation scales, the stream labels and the
// display name.
//
// A view owns no features: it holds one counted reference to the chunk that
// holds its large features, the row in that chunk, and END_LABEL (in
// Template::end_label_storage). Its small features lie in the chunk's
// small_feature_chunk at row small_feature_offset + row. Views copy nothing and
// never change; any number of views and index entries may name the same row,
// and they stay readable whatever happens to the storage, the recognizer or the
// index that produced them.

#include <cstdint>
#include <string>

#include "data/template_types.hpp"
#include "recognition/feature_storage.hpp"
#include "recognition/template.hpp"
#include "recognition/template_stream.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

template <class T_, int FEATURE_SIZE_, int FEATURE_SCALE_, int SMALL_FEATURE_SIZE_,
          int SMALL_FEATURE_SCALE_, std::uint32_t BEGIN_LABEL_, std::uint32_t END_LABEL_,
          const char* NAME_>
class BufferedTemplate final : public Template {
 public:
  using T = T_;
  using Chunk = FeatureChunk<T>;
  using ChunkPtr = FeatureChunkPtr<T>;
  using Storage = FeatureStorage<T>;
  using Stream = TemplateStream<T, FEATURE_SIZE_, SMALL_FEATURE_SIZE_, BEGIN_LABEL_, END_LABEL_>;

  static constexpr int FEATURE_SIZE = FEATURE_SIZE_;
  static constexpr int FEATURE_SCALE = FEATURE_SCALE_;
  static constexpr int SMALL_FEATURE_SIZE = SMALL_FEATURE_SIZE_;
  static constexpr int SMALL_FEATURE_SCALE = SMALL_FEATURE_SCALE_;
  static constexpr std::uint32_t BEGIN_LABEL = BEGIN_LABEL_;
  static constexpr std::uint32_t END_LABEL = END_LABEL_;
  static constexpr const char* NAME = NAME_;
  // Bytes of a large row, a small row and a template stream record.
  static constexpr std::size_t LARGE_ROW_BYTES = Stream::LARGE_BYTES;
  static constexpr std::size_t SMALL_ROW_BYTES = Stream::SMALL_BYTES;
  static constexpr std::size_t RECORD_BYTES = Stream::RECORD_BYTES;

  // Makes a view of `row` of `chunk`, taking a reference of its own.
  BufferedTemplate(const ChunkPtr& chunk, std::uint32_t row)
      : Template(END_LABEL), _feature_chunk(chunk.get()), _row(row) {
    Chunk::addReference(_feature_chunk);
  }
  ~BufferedTemplate() override { Chunk::release(_feature_chunk); }

  std::string methodName() const override { return NAME; }

  void saveImpl(stl_wraps::WrapOStream& out) const override {
    Stream::write(out, largeFeatures(), smallFeatures());
  }

  // Returns t as this method's template; a template of another method (another
  // end_label_storage) fails with 0x2b086de7.
  static BufferedTemplate& cast(Template& t) {
    checkCast(t);
    return static_cast<BufferedTemplate&>(t);
  }
  static const BufferedTemplate& cast(const Template& t) {
    checkCast(t);
    return static_cast<const BufferedTemplate&>(t);
  }
  // The same for a pointer; null fails like a template of another method.
  static const BufferedTemplate& cast(const Template* t) {
    NYX_ASSERT_TD(t != nullptr, "result->end_label_storage == END_LABEL", 0x2b086de7,
                  "cast error: got wrong template" << " " << "");
    return cast(*t);
  }

  // Reads one record of the method into a new row of `storage` and returns a
  // new template of it (owned by the caller). `host` is the caller's host
  // float state (float32 methods only); with use_compatibility set each label
  // may also be its own value plus one.
  static BufferedTemplate* load(nyx::utils::binaryio::HostLayout& host, stl_wraps::WrapIStream& in,
                                Storage& storage, bool use_compatibility) {
    auto row = Stream::read(host, in, storage, use_compatibility);
    return new BufferedTemplate(row.second, row.first);
  }

  // A new view of the same row (no features are copied).
  BufferedTemplate* clone() const { return new BufferedTemplate(ChunkPtr(_feature_chunk), _row); }

  Chunk* featureChunk() const { return _feature_chunk; }
  std::uint32_t row() const { return _row; }
  // The large row (FEATURE_SIZE features in memory layout).
  const std::uint8_t* largeFeatures() const { return _feature_chunk->rowData(_row, FEATURE_SIZE); }
  // The small row, or null for methods without small features (or a chunk
  // that names no small chunk).
  const std::uint8_t* smallFeatures() const {
    if (SMALL_FEATURE_SIZE == 0 || !_feature_chunk->small_feature_chunk) return nullptr;
    return _feature_chunk->small_feature_chunk->rowData(_feature_chunk->small_feature_offset + _row,
                                                        SMALL_FEATURE_SIZE);
  }

 private:
  static void checkCast(const Template& t) {
    NYX_ASSERT_TD(t.end_label_storage == END_LABEL, "result->end_label_storage == END_LABEL",
                  0x2b086de7, "cast error: got wrong template" << " " << "");
  }

  Chunk* _feature_chunk;
  std::uint32_t _row;
};

}  // namespace lumivex
}  // namespace zorb
