#pragma once
// The project's recognizer test parts: small deterministic networks for every
// part file of the 32 recognition methods, with parameters of their own per
// method, part and form (CPU or GPU), so no two parts share a mini hash.
//
//   crop-by-eyes part     (1, 200, 200) -> average over the crop -> linear to c
//   crop-by-FDA network   (1, 200, 200), (3, 112, 112) or (3, 65, 112) by crop set
//                         -> average per channel -> linear to c
//   head                  (c, 1, 1) -> linear to FEATURE_SIZE or SMALL_FEATURE_SIZE
//   FDA fitter            the fitter test network of fitter id 0
//
// c: FEATURE_SIZE for a crop-by-eyes method without heads, 3, 5, 2, 6, 7 for
// the part files 0 to 4 of a six-part list (heads take 25), 8 otherwise.
// Enciphered parts use the method's key index in the model-key table.
#include <cstdint>
#include <string>
#include <vector>

namespace lumivex_test {
namespace recparts {

// Channels of the output of part file `part` of method `method` (table index).
std::int32_t partChannels(int method, int part);

// The plain bytes of a part's network file (part 0 of a crop-by-FDA method is
// the FDA fitter).
std::string partNetwork(int method, int part, bool gpu = false);
std::string fdaFitterNetwork();

// Mini hash of a network file's plain bytes, as the engine computes it.
std::uint32_t miniHashOf(const std::string& network);

// Writes the part files of a method, enciphered where the method's key says,
// as <dir>/part<N>.bin; returns their paths in part order.
std::vector<std::string> writeMethodParts(const std::string& dir, int method, bool gpu = false);

// Writes one part file (enciphered where the method's key says).
void writePart(const std::string& path, int method, int part, const std::string& network);

}  // namespace recparts
}  // namespace lumivex_test
