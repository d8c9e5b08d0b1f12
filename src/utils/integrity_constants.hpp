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
constexpr std::uint32_t fitter_id_2_cnn_minihash[3] = {0x0e8fe86bu, 0x61c0a94fu, 0x17e3b2d8u};

// Expected identities (mini hashes) of the recognizer model parts: row i for
// method i of the recognition method table, column p for part file p (0 where
// the method has no network of its own in that file; part 0 of a crop-by-FDA
// method is the FDA fitter, checked against fitter_id_2_cnn_minihash[0]).
// kRecognizerPartGpuHashes are expected instead while the inference settings
// select GPU models. The recognizer reads them through its part-hash table,
// which a file can replace.
// clang-format off
constexpr std::uint32_t kRecognizerPartHashes[32][7] = {
    {0x27410576u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6
    {0x7b65d376u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6.2
    {0x60924fa0u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6.3
    {0x1e6dcf24u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6.4
    {0x46634851u, 0x6b7d2c75u, 0x52684cedu, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6v5
    {0x4817c356u, 0x33a52322u, 0x40c75b78u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6v6
    {0x00000000u, 0x0f1692b7u, 0x63f0a50bu, 0x57f28652u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6v7
    {0x514a8668u, 0x0519b9ebu, 0x58bc4002u, 0x545dd676u, 0x360646c5u, 0x60cfd507u, 0x00000000u},  // method7
    {0x130d4d4cu, 0x50858ed5u, 0x18b4c631u, 0x4900ec36u, 0x10b0e485u, 0x4a9936d3u, 0x00000000u},  // method7v2
    {0x52fbaa91u, 0x450eaf27u, 0x37c1c649u, 0x778919b8u, 0x23920471u, 0x09b83e0au, 0x79ad4e38u},  // method7v3
    {0x494e50c1u, 0x766767edu, 0x59de431fu, 0x25bb67afu, 0x0c3648b0u, 0x543a82f6u, 0x5ddfb212u},  // method7v6
    {0x00000000u, 0x67362e9du, 0x6c69d17fu, 0x49019eadu, 0x00000000u, 0x00000000u, 0x00000000u},  // method7v7
    {0x269e38c2u, 0x50743b2au, 0x4be36210u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method8v6
    {0x00000000u, 0x32281013u, 0x2d26f81eu, 0x14ac566eu, 0x00000000u, 0x00000000u, 0x00000000u},  // method8v7
    {0x00000000u, 0x2cbde7ffu, 0x28e095e0u, 0x77809c0fu, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v30
    {0x00000000u, 0x40efc77du, 0x20a5c6bfu, 0x67fd1a85u, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v300
    {0x00000000u, 0x1b2f26bbu, 0x1640609du, 0x7375263cu, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v1000
    {0x00000000u, 0x0910ad0cu, 0x5a7be517u, 0x4d004f51u, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v30mask
    {0x00000000u, 0x54b4c43fu, 0x3cc44794u, 0x4724aa1du, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v300mask
    {0x00000000u, 0x533dee1du, 0x09f49f40u, 0x02d557f5u, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v1000mask
    {0x00000000u, 0x0d78155au, 0x646e685au, 0x0f264663u, 0x00000000u, 0x00000000u, 0x00000000u},  // method10v30
    {0x00000000u, 0x7ffca666u, 0x2f14ce00u, 0x7e72d777u, 0x00000000u, 0x00000000u, 0x00000000u},  // method10v100
    {0x00000000u, 0x23e0eeaau, 0x0c304e53u, 0x225e9229u, 0x00000000u, 0x00000000u, 0x00000000u},  // method10v1000
    {0x00000000u, 0x04f129bcu, 0x40dda6e8u, 0x5e02a9c5u, 0x00000000u, 0x00000000u, 0x00000000u},  // method11v1000
    {0x00000000u, 0x0a3ca684u, 0x78a08c56u, 0x2c5929aau, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v30
    {0x00000000u, 0x66e755b6u, 0x18c33d18u, 0x4b547662u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v50
    {0x00000000u, 0x3ec9e769u, 0x2aa1a724u, 0x0469c8b1u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v100
    {0x00000000u, 0x29eb3717u, 0x1b0d9df9u, 0x3f80165cu, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v1000
    {0x00000000u, 0x39d74c73u, 0x6dfa7acbu, 0x731b4d8au, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v30m
    {0x00000000u, 0x7f7fcb9du, 0x067d341du, 0x7466affau, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v50m
    {0x00000000u, 0x6bb99609u, 0x5535d7f0u, 0x64135c13u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v100m
    {0x00000000u, 0x2ac4f7dfu, 0x7bb984c7u, 0x41a823a0u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v1000m
};
constexpr std::uint32_t kRecognizerPartGpuHashes[32][7] = {
    {0x27410576u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6
    {0x7b65d376u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6.2
    {0x60924fa0u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6.3
    {0x1e6dcf24u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6.4
    {0x46634851u, 0x6b7d2c75u, 0x52684cedu, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6v5
    {0x4817c356u, 0x33a52322u, 0x40c75b78u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6v6
    {0x00000000u, 0x0f1692b7u, 0x63f0a50bu, 0x57f28652u, 0x00000000u, 0x00000000u, 0x00000000u},  // method6v7
    {0x514a8668u, 0x0519b9ebu, 0x58bc4002u, 0x545dd676u, 0x360646c5u, 0x60cfd507u, 0x00000000u},  // method7
    {0x130d4d4cu, 0x50858ed5u, 0x18b4c631u, 0x4900ec36u, 0x10b0e485u, 0x4a9936d3u, 0x00000000u},  // method7v2
    {0x52fbaa91u, 0x450eaf27u, 0x37c1c649u, 0x778919b8u, 0x23920471u, 0x09b83e0au, 0x79ad4e38u},  // method7v3
    {0x494e50c1u, 0x766767edu, 0x59de431fu, 0x25bb67afu, 0x0c3648b0u, 0x543a82f6u, 0x5ddfb212u},  // method7v6
    {0x00000000u, 0x67362e9du, 0x6c69d17fu, 0x49019eadu, 0x00000000u, 0x00000000u, 0x00000000u},  // method7v7
    {0x269e38c2u, 0x50743b2au, 0x4be36210u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u},  // method8v6
    {0x00000000u, 0x32281013u, 0x2d26f81eu, 0x14ac566eu, 0x00000000u, 0x00000000u, 0x00000000u},  // method8v7
    {0x00000000u, 0x2cbde7ffu, 0x28e095e0u, 0x77809c0fu, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v30
    {0x00000000u, 0x40efc77du, 0x20a5c6bfu, 0x67fd1a85u, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v300
    {0x00000000u, 0x1b2f26bbu, 0x1640609du, 0x7375263cu, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v1000
    {0x00000000u, 0x0910ad0cu, 0x5a7be517u, 0x4d004f51u, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v30mask
    {0x00000000u, 0x54b4c43fu, 0x3cc44794u, 0x4724aa1du, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v300mask
    {0x00000000u, 0x533dee1du, 0x09f49f40u, 0x02d557f5u, 0x00000000u, 0x00000000u, 0x00000000u},  // method9v1000mask
    {0x00000000u, 0x2c1bc1acu, 0x7733bb41u, 0x0912be98u, 0x00000000u, 0x00000000u, 0x00000000u},  // method10v30
    {0x00000000u, 0x7cc23a75u, 0x1fa2b473u, 0x31b1a93fu, 0x00000000u, 0x00000000u, 0x00000000u},  // method10v100
    {0x00000000u, 0x06207524u, 0x539575b8u, 0x53162018u, 0x00000000u, 0x00000000u, 0x00000000u},  // method10v1000
    {0x00000000u, 0x46884bdau, 0x719171fbu, 0x3369ff75u, 0x00000000u, 0x00000000u, 0x00000000u},  // method11v1000
    {0x00000000u, 0x0a3ca684u, 0x78a08c56u, 0x2c5929aau, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v30
    {0x00000000u, 0x66e755b6u, 0x18c33d18u, 0x4b547662u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v50
    {0x00000000u, 0x3ec9e769u, 0x2aa1a724u, 0x0469c8b1u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v100
    {0x00000000u, 0x29eb3717u, 0x1b0d9df9u, 0x3f80165cu, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v1000
    {0x00000000u, 0x39d74c73u, 0x6dfa7acbu, 0x731b4d8au, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v30m
    {0x00000000u, 0x7f7fcb9du, 0x067d341du, 0x7466affau, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v50m
    {0x00000000u, 0x6bb99609u, 0x5535d7f0u, 0x64135c13u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v100m
    {0x00000000u, 0x2ac4f7dfu, 0x7bb984c7u, 0x41a823a0u, 0x00000000u, 0x00000000u, 0x00000000u},  // method12v1000m
};
// clang-format on

}  // namespace integrity
}  // namespace utils
}  // namespace nyx
