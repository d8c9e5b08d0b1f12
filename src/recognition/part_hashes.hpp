#pragma once
// The expected identities (mini hashes) of the recognizer model parts in use:
// the built-in table of the integrity constants, or a replacement read from
// the file named in the environment variable LUMIVEX_RECOGNIZER_PART_HASHES_FILE
// (the values of RecognizerPartHashTable in field order, each a 32-bit
// little-endian integer: 32 x 7 part hashes, 32 x 7 GPU hashes, the FDA
// fitter's hash), so a distributor shipping its own part files can name them.

#include <cstdint>

#include "recognition/method_parts.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

struct RecognizerPartHashTable {
  std::uint32_t hash[kRecognitionMethodsCount][kMaxMethodParts];
  std::uint32_t gpu_hash[kRecognitionMethodsCount][kMaxMethodParts];
  std::uint32_t fda_mini_hash;
};

// The built-in table.
RecognizerPartHashTable builtinRecognizerPartHashes();

// A copy of the table in use (the override file is read on first use; a file
// of another size or that cannot be read fails with 0x4b1d7a36).
RecognizerPartHashTable recognizerPartHashes();

// Expected hash of part file `part` of method `method` (table index): the GPU
// hash when gpu_models is set.
std::uint32_t expectedPartHash(int method, int part, bool gpu_models);
// Expected hash of the FDA fitter network of the crop-by-FDA methods.
std::uint32_t expectedFdaMiniHash();

// Test seam: replaces the table in use until the reset, which reads the
// environment again.
void setRecognizerPartHashesForTesting(const RecognizerPartHashTable& table);
void resetRecognizerPartHashesForTesting();

}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
