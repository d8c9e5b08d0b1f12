#pragma once
// Packed int4 features: signed 4-bit values, two per byte; byte k holds
// feature 2k in its low nibble and feature 2k + 1 in its high nibble.

#include <cstddef>
#include <cstdint>

namespace zorb {
namespace stl_wraps {
class WrapIStream;
}

namespace lumivex {

// Quantises one value: x * scale + 0.5 as one fused multiply-add in single
// precision, truncated toward zero (NaN gives 0, values beyond the int32 range
// saturate), limited to -7..7.
int quantizeInt4(float x, float scale);

// Packs `count` floats (even) into count / 2 bytes with quantizeInt4 and the
// given scale. An odd count fails with 0xa0d220da before anything is written.
void packInt4Features(const float* values, std::uint8_t* out, std::size_t count,
                      std::int32_t scale);

// Reads `count` packed features (count / 2 bytes) from the stream into out
// with one read; the bytes are kept as they are (-8 included). An odd count
// fails with 0xfefc471c before anything is read.
void readPackedFeatures(stl_wraps::WrapIStream& in, std::uint8_t* out, std::size_t count);

// Feature `index` of a packed row, as a signed value -8..7.
inline int int4FeatureAt(const std::uint8_t* packed, std::size_t index) {
  const unsigned nibble = (index & 1u) ? (packed[index >> 1] >> 4) : (packed[index >> 1] & 0xFu);
  return static_cast<int>(nibble ^ 8u) - 8;
}

}  // namespace lumivex
}  // namespace zorb
