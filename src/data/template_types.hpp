#pragma once
// Element types of recognition templates. A tag names how one feature is
// stored: `bitsize` bits per feature, packed into units of `handle_type`.
//
//   int4_template_type     signed 4-bit values, two per byte, the even-numbered
//                          feature in the low nibble; the library writes -7..7.
//   float32_template_type  IEEE-754 single precision in host byte order.

#include <cstdint>

namespace zorb {
namespace lumivex {

struct int4_template_type {
  static constexpr int bitsize = 4;
  using handle_type = std::uint8_t;
};

struct float32_template_type {
  static constexpr int bitsize = 32;
  using handle_type = float;
};

// Bytes taken by `features` features of element type T (whole bytes only:
// int4 counts are even wherever this is used).
template <class T>
constexpr std::uint64_t featureBytes(std::uint64_t features) {
  return features * static_cast<std::uint64_t>(T::bitsize) / 8u;
}

}  // namespace lumivex
}  // namespace zorb
