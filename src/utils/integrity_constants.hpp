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

// Check values of an embedded TFLite model: four running 32-bit values over
// the model bytes, each byte b taken as a signed 8-bit value, in order:
// h[i] = b * kTFLiteCheckPairs[i].byte_multiplier
//        + h[i] * kTFLiteCheckPairs[i].hash_multiplier   (mod 2^32),
// h[i] starting from kTFLiteCheckInitial[i].
struct TFLiteCheckPair {
  std::uint32_t byte_multiplier;
  std::uint32_t hash_multiplier;
};

constexpr std::uint32_t kTFLiteCheckInitial[4] = {0x811c9dc5u, 0x6a09e667u, 0xbb67ae85u,
                                                  0x3c6ef372u};
constexpr TFLiteCheckPair kTFLiteCheckPairs[4] = {
    {0x01000193u, 0x0000001fu}, {0x9e3779b1u, 0x00010003u},
    {0x85ebca6bu, 0x000f4243u}, {0xc2b2ae35u, 0x01000025u}};

struct TFLiteCheckValues {
  std::uint32_t h[4];
};

inline TFLiteCheckValues tfliteCheckValues(const unsigned char* bytes, std::size_t size) {
  TFLiteCheckValues v{{kTFLiteCheckInitial[0], kTFLiteCheckInitial[1], kTFLiteCheckInitial[2],
                       kTFLiteCheckInitial[3]}};
  for (std::size_t k = 0; k < size; ++k) {
    const std::uint32_t b =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(bytes[k])));
    for (int i = 0; i < 4; ++i)
      v.h[i] = b * kTFLiteCheckPairs[i].byte_multiplier + v.h[i] * kTFLiteCheckPairs[i].hash_multiplier;
  }
  return v;
}

// Expected identity (mini hash) of the networks of the fitter ids 0 to 2 (FDA
// fitter, mesh fitter, iris fitter): a model file of that id whose network
// hashes to another value is refused.
constexpr std::uint32_t fitter_id_2_cnn_minihash[3] = {0x2b5d7e13u, 0x61c0a94fu, 0x17e3b2d8u};

}  // namespace integrity
}  // namespace utils
}  // namespace nyx
