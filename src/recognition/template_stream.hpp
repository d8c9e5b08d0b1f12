#pragma once
// The template stream record of one recognition method, shared by the
// templates (save and load) and by stencil_forge:
//
//   offset      size  content
//   0           4     BEGIN_LABEL (uint32, host byte order)
//   4           L     large features: FEATURE_SIZE / 2 packed int4 bytes, or
//                     4 * FEATURE_SIZE bytes of float32
//   4 + L       S     small features, the same way (absent when the method
//                     has none)
//   4 + L + S   4     END_LABEL
//
// One write or read call per field. Bytes are moved as they are in memory;
// float blocks are guarded by the host float layout check.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "data/template_types.hpp"
#include "recognition/feature_storage.hpp"
#include "recognition/int4_features.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/wrap_istream.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

template <class T, int FEATURE_SIZE, int SMALL_FEATURE_SIZE, std::uint32_t BEGIN_LABEL,
          std::uint32_t END_LABEL>
struct TemplateStream {
  static_assert(FEATURE_SIZE > 0 && FEATURE_SIZE % 2 == 0, "feature counts are even");
  static_assert(SMALL_FEATURE_SIZE >= 0 && SMALL_FEATURE_SIZE % 2 == 0, "feature counts are even");

  static constexpr std::size_t LARGE_BYTES = featureBytes<T>(FEATURE_SIZE);
  static constexpr std::size_t SMALL_BYTES = featureBytes<T>(SMALL_FEATURE_SIZE);
  static constexpr std::size_t RECORD_BYTES = LARGE_BYTES + SMALL_BYTES + 8;

  // Writes one record from a large row and a small row in memory layout
  // (packed int4 bytes or floats). A null `small` for a method with small
  // features fails with 0xabec7f4b after the begin label and the large block
  // have been written.
  static void write(stl_wraps::WrapOStream& out, const std::uint8_t* large,
                    const std::uint8_t* small) {
    writeLabel(out, BEGIN_LABEL);
    nyx::utils::binaryio::HostLayout host;  // fresh for every record
    writeBlock(out, host, large, LARGE_BYTES);
    if (SMALL_FEATURE_SIZE > 0) {
      NYX_ASSERT_T(small != nullptr, "chunk.small_feature_chunk", 0xabec7f4b);
      writeBlock(out, host, small, SMALL_BYTES);
    }
    writeLabel(out, END_LABEL);
  }

  // Reads one record into a new row of `storage` and returns (row, chunk).
  // With use_compatibility set, each label may also be its own value plus one.
  // A refused begin label fails with 0x6b4b4115 after exactly 4 bytes and
  // before any row is taken; later failures (0xabec7f4b, 0x3e16469b, a
  // non-finite float 0x5b8e3f62) leave the row taken and unused.
  static std::pair<std::uint32_t, FeatureChunkPtr<T>> read(nyx::utils::binaryio::HostLayout& host,
                                                           stl_wraps::WrapIStream& in,
                                                           FeatureStorage<T>& storage,
                                                           bool use_compatibility) {
    std::uint32_t hash = nyx::utils::binaryio::loadUIntBin(in);
    NYX_ASSERT_TD(hash == BEGIN_LABEL || hash == BEGIN_LABEL + std::uint32_t(use_compatibility),
                  "hash == BEGIN_LABEL || hash == BEGIN_LABEL + (int)use_compatibility", 0x6b4b4115,
                  "Error while loading template: template labels do not match."
                      << " "
                      << "Make sure that the current `Recognizer` method is the same as the one "
                         "used when saving the template.");
    NYX_ASSERT(storage.largeFeatureSize() == std::uint32_t(FEATURE_SIZE) &&
                   storage.smallFeatureSize() == std::uint32_t(SMALL_FEATURE_SIZE),
               0x1f6a0c55);

    std::pair<std::uint32_t, FeatureChunkPtr<T>> result = storage.allocate();
    const std::uint32_t row = result.first;
    FeatureChunk<T>& chunk = *result.second;

    std::uint8_t* large = chunk.rowData(row, FEATURE_SIZE);
    readBlock(in, host, large, FEATURE_SIZE);
    std::uint8_t* small = nullptr;
    if (SMALL_FEATURE_SIZE > 0) {
      NYX_ASSERT(chunk.small_feature_chunk, 0xabec7f4b);
      small = chunk.small_feature_chunk->rowData(chunk.small_feature_offset + row, SMALL_FEATURE_SIZE);
      readBlock(in, host, small, SMALL_FEATURE_SIZE);
    }

    hash = nyx::utils::binaryio::loadUIntBin(in);
    NYX_ASSERT_TD(hash == END_LABEL || hash == END_LABEL + std::uint32_t(use_compatibility),
                  "hash == END_LABEL || hash == END_LABEL + (int)use_compatibility", 0x3e16469b,
                  "load template error: wrong end label" << " " << "");

    checkFinite(large, FEATURE_SIZE);
    if (small) checkFinite(small, SMALL_FEATURE_SIZE);
    return result;
  }

 private:
  static constexpr bool kFloat = T::bitsize == 32;

  static void writeLabel(stl_wraps::WrapOStream& out, std::uint32_t label) {
    char bytes[4];
    std::memcpy(bytes, &label, 4);
    out.write(bytes, 4);
  }

  static void writeBlock(stl_wraps::WrapOStream& out, nyx::utils::binaryio::HostLayout& host,
                         const std::uint8_t* row, std::size_t bytes) {
    if (!kFloat) {
      out.write(reinterpret_cast<const char*>(row), bytes);
      return;
    }
    nyx::utils::binaryio::detectHostFloatEndianness(host);
    std::vector<float> copy(bytes / sizeof(float));
    std::memcpy(copy.data(), row, bytes);
    out.write(reinterpret_cast<const char*>(copy.data()), bytes);
  }

  // The row is cleared first, so that a source that delivers less than asked
  // never leaves earlier memory contents in it.
  static void readBlock(stl_wraps::WrapIStream& in, nyx::utils::binaryio::HostLayout& host,
                        std::uint8_t* row, int features) {
    const std::size_t bytes = featureBytes<T>(features);
    std::memset(row, 0, bytes);
    if (!kFloat) {
      readPackedFeatures(in, row, features);
      return;
    }
    nyx::utils::binaryio::detectHostFloatEndianness(host);
    in.read(reinterpret_cast<char*>(row), bytes);
  }

  static void checkFinite(const std::uint8_t* row, int features) {
    if (!kFloat) return;
    for (int i = 0; i < features; ++i) {
      float feature;
      std::memcpy(&feature, row + std::size_t(i) * sizeof(float), sizeof(float));
      NYX_ASSERT_TD(std::isfinite(feature), "std::isfinite(feature)", 0x5b8e3f62,
                    "load template error: non-finite feature" << " " << "");
    }
  }
};

}  // namespace lumivex
}  // namespace zorb
