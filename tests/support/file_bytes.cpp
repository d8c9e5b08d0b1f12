/*
 * Reads whole files into memory, either as raw bytes or as an array of floats.
 */
#include "support/file_bytes.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lumivex_test {

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = readFileBytes(path);
  // Trailing bytes that do not fill a whole float are dropped, so a 10-byte file gives two floats.
  // The bytes are copied as they lie in the file.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace lumivex_test
