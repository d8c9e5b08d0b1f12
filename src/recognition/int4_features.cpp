/*
 * Turns floats into signed 4-bit features and packs or reads them two to a byte, decoding each
 * packed byte back through int4FeatureAt to check the round trip.
 */
#include "recognition/int4_features.hpp"

#include <cmath>
#include <limits>

#include "utils/error.hpp"
#include "utils/wrap_istream.hpp"

namespace zorb {
namespace lumivex {

int quantizeInt4(float x, float scale) {
  // Adding 0.5 before truncating toward zero rounds positives but not negatives: with scale 10, x
  // = 0.26 gives 3.1, so 3, while x = -0.26 gives -2.1, so -2.
  const float y = std::fmaf(x, scale, 0.5f);
  std::int32_t t;
  if (std::isnan(y)) {
    t = 0;
  } else if (y >= 2147483648.0f) {
    t = std::numeric_limits<std::int32_t>::max();
  } else if (y <= -2147483648.0f) {
    t = std::numeric_limits<std::int32_t>::min();
  } else {
    t = static_cast<std::int32_t>(y);  // truncation toward zero
  }
  if (t > 7) return 7;
  if (t < -7) return -7;
  return t;
}

void packInt4Features(const float* values, std::uint8_t* out, std::size_t count,
                      std::int32_t scale) {
  NYX_ASSERT(count % 2 == 0, 0xa0d220da);
  const float s = static_cast<float>(scale);
  for (std::size_t k = 0; k < count / 2; ++k) {
    const int a = quantizeInt4(values[2 * k], s);
    const int b = quantizeInt4(values[2 * k + 1], s);
    // Example: a = -3 and b = 5 give low nibble 0xD and high nibble 0x5, so byte 0x5D, which
    // decodes back to -3 and 5.
    const std::uint8_t byte =
        static_cast<std::uint8_t>((unsigned(a) & 0xFu) | ((unsigned(b) & 0xFu) << 4));
    const int va = int4FeatureAt(&byte, 0);
    const int vb = int4FeatureAt(&byte, 1);
    NYX_ASSERT(va == a, 0xce2acb69);
    NYX_ASSERT(vb == b, 0x069e44ed);
    out[k] = byte;
  }
}

void readPackedFeatures(stl_wraps::WrapIStream& in, std::uint8_t* out, std::size_t count) {
  NYX_ASSERT(count % 2 == 0, 0xfefc471c);
  // An empty row skips the stream read altogether.
  if (count == 0) return;
  in.read(reinterpret_cast<char*>(out), count / 2);
}

}  // namespace lumivex
}  // namespace zorb
