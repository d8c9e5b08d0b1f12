#pragma once
#include <string>
#include <vector>

namespace lumivex_test {

// The whole file as bytes; throws std::runtime_error when it cannot be read.
std::string readFileBytes(const std::string& path);
// A file of little-endian 32-bit floats.
std::vector<float> readFloats(const std::string& path);

}  // namespace lumivex_test
