/*
 * Implements the two steps of the structural hash: folding a module's six sizes into the starting
 * value, and folding a weight checksum or a child's hash in afterwards. Both steps end with a
 * reduction modulo kMiniHashPrime.
 */
#include "cnn/mini_hash.hpp"

#include "cnn/tensor.hpp"

namespace nyx {
namespace cnn {
namespace mini_hash {

using utils::integrity::kMiniHashPrime;
using utils::integrity::kMiniHashSizeMultipliers;

std::int32_t foldSizes(std::int32_t hash, const Size& input, const Size& output) {
  const std::uint64_t sizes[6] = {input.channels,  input.rows,  input.cols,
                                  output.channels, output.rows, output.cols};
  std::uint64_t mixed = 0;
  // Each size is scaled by the multiplier for its position before the exclusive or; the 64-bit
  // products may wrap.
  for (int i = 0; i < 6; ++i) mixed ^= sizes[i] * kMiniHashSizeMultipliers[i];
  const std::uint32_t folded =
      static_cast<std::uint32_t>(mixed) ^ static_cast<std::uint32_t>(hash);
  return static_cast<std::int32_t>(folded % kMiniHashPrime);
}

std::int32_t fold(std::int32_t hash, std::int32_t value,
                  const utils::integrity::MiniHashFold& multipliers) {
  // Both operands are below 2^32 and the multipliers below 2^21, so the sum
  // stays far below 2^64.
  const std::uint64_t h = static_cast<std::uint32_t>(hash);
  // Casting through uint32 first keeps a negative int32 as its unsigned bit pattern instead of
  // sign-extending it to 64 bits.
  const std::uint64_t v = static_cast<std::uint32_t>(value);
  return static_cast<std::int32_t>((h * multipliers.current + v * multipliers.folded) %
                                   kMiniHashPrime);
}

}  // namespace mini_hash
}  // namespace cnn
}  // namespace nyx
