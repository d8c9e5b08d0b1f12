#pragma once
// Network files for the landmark fitters' tests: a network whose output is a
// chosen constant whatever its input (the input averaged to one value per
// channel, then a linear layer with zero weights and the chosen bias).
#include <cstddef>
#include <string>
#include <vector>

#include "support/network_file_writer.hpp"

namespace lumivex_test {
namespace fittermodels {

// A network of the input shape whose output is (bias.size(), 1, 1) holding bias.
std::string constantNetwork(netfile::Shape input, const std::vector<float>& bias);

// The same with several outputs packed as the engine packs them: an output of
// (2 + sum of sizes) channels: the sizes, then each output's values.
std::string packedConstantNetwork(netfile::Shape input, const std::vector<std::vector<float>>& outputs);

// Writes the network enciphered with the given 128-byte key.
void writeEnciphered(const std::string& path, const std::string& network, const unsigned char* key,
                     std::size_t key_length);

}  // namespace fittermodels
}  // namespace lumivex_test
