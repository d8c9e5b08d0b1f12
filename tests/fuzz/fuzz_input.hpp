#pragma once
// What the fuzz targets share: the input as a file for parsers that read
// paths, and the one place where a target lets a parser's refusal go.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace lumivex_fuzz {

// The input written to a file of this process (rewritten on every call).
inline const std::string& inputFile(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/lumivex-fuzz-" + std::to_string(::getpid()) + ".bin";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace lumivex_fuzz
