#pragma once
// Integrity constants of the library's file formats, in one place. Writers
// (including the test-model writers) and readers use these values only.

#include <cstddef>
#include <cstdint>

namespace nyx {
namespace utils {
namespace integrity {

// Checksum of float blocks in model files: over every byte b (0..255) in
// memory order, h = (h * kFloatChecksumMultiplier + b) % kFloatChecksumModulus,
// starting from 0, in 32-bit unsigned arithmetic.
constexpr std::uint32_t kFloatChecksumMultiplier = 997u;
constexpr std::uint32_t kFloatChecksumModulus = 9973u;

// Checksum of a byte block as the model readers compute it.
inline std::uint32_t floatBlockChecksum(const unsigned char* bytes, std::size_t size) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < size; ++i)
    h = (h * kFloatChecksumMultiplier + bytes[i]) % kFloatChecksumModulus;
  return h;
}

// Structural hash of a network ("mini hash") computed while it loads.
// All folds reduce modulo this prime (below 2^31, so a hash is never negative).
constexpr std::uint64_t kMiniHashPrime = 2147483629ull;

// One multiplier per size of a module's size record, in record order:
// input channels, rows, cols, then output channels, rows, cols.
constexpr std::uint64_t kMiniHashSizeMultipliers[6] = {
    0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
    0xd6e8feb86659fd93ull, 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull};

// Multipliers of a fold "hash * current + value * folded, mod prime".
// Each module class has its own pair.
struct MiniHashFold {
  std::uint64_t current;
  std::uint64_t folded;
};

constexpr MiniHashFold kMiniHashSequential{1000003ull, 69069ull};
constexpr MiniHashFold kMiniHashDepthConcat{1000033ull, 48271ull};
constexpr MiniHashFold kMiniHashConvolution{1000037ull, 16807ull};
constexpr MiniHashFold kMiniHashBatchNormalization{1000039ull, 40692ull};
constexpr MiniHashFold kMiniHashPReLU{1000081ull, 40014ull};
constexpr MiniHashFold kMiniHashLinear{1000099ull, 39373ull};
constexpr MiniHashFold kMiniHashAdapterOnnx{1000117ull, 50021ull};
constexpr MiniHashFold kMiniHashAdapterTFLite{1000121ull, 52711ull};

// Rolling hash of an ONNX model embedded in a network file (its mini hash):
// h = (h * kOnnxModelHashMultiplier + b) % kOnnxModelHashModulus over every
// byte b (0..255), starting from kOnnxModelHashInitial, in 32-bit unsigned
// arithmetic.
constexpr std::uint32_t kOnnxModelHashInitial = 0x2545f491u;
constexpr std::uint32_t kOnnxModelHashMultiplier = 16777619u;
constexpr std::uint32_t kOnnxModelHashModulus = 2147483587u;

}  // namespace integrity
}  // namespace utils
}  // namespace nyx
