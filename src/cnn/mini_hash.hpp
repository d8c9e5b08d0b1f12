#pragma once
// The structural hash that every module computes while it loads: the size
// record starts it, weight checksums and children's hashes are folded in.

#include <cstdint>

#include "utils/integrity_constants.hpp"

namespace nyx {
namespace cnn {

struct Size;

namespace mini_hash {

// Folds the six sizes of a size record into hash: each size times its own
// multiplier, the six products combined by exclusive or and truncated to 32
// bits, combined with hash by exclusive or, then reduced modulo the prime.
std::int32_t foldSizes(std::int32_t hash, const Size& input, const Size& output);

// (hash * fold.current + value * fold.folded) mod prime; value is a weight
// checksum or a child's hash.
std::int32_t fold(std::int32_t hash, std::int32_t value,
                  const utils::integrity::MiniHashFold& fold);

}  // namespace mini_hash
}  // namespace cnn
}  // namespace nyx
