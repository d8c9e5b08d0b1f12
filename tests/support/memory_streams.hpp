#pragma once
// In-memory byte sink and source over the object interface's stream types,
// recording the size of every call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/wrap_istream.hpp"
#include "utils/wrap_ostream.hpp"

namespace lumivex_test {

class MemorySink : public zorb::stl_wraps::WrapOStream {
 public:
  void write(const char* data, std::size_t size) override {
    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + size);
    calls.push_back(size);
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> calls;
};

// Delivers the given bytes; a read past the end gets only what is left (the
// rest of the destination is left untouched).
class MemorySource : public zorb::stl_wraps::WrapIStream {
 public:
  explicit MemorySource(std::vector<std::uint8_t> data) : bytes(std::move(data)) {}
  void read(char* data, std::size_t size) override {
    const std::size_t n = std::min(size, bytes.size() - position);
    if (n) std::memcpy(data, bytes.data() + position, n);
    position += n;
    calls.push_back(size);
  }
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;
  std::vector<std::size_t> calls;
};

}  // namespace lumivex_test
