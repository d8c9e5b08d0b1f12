#pragma once
// Byte buffers of the data-pointer C functions: owning library buffers
// (released with the last reference) and referring buffers over the
// application's memory (never released by the library).
#include <cstddef>
#include <cstring>
#include <memory>

namespace nyx {
namespace capi {

inline std::shared_ptr<unsigned char> makeOwnedBlob(std::size_t size) {
  return std::shared_ptr<unsigned char>(new unsigned char[size],
                                        std::default_delete<unsigned char[]>());
}

inline std::shared_ptr<unsigned char> copyToOwnedBlob(const void* data, std::size_t size) {
  std::shared_ptr<unsigned char> buffer = makeOwnedBlob(size);
  std::memcpy(buffer.get(), data, size);
  return buffer;
}

inline std::shared_ptr<unsigned char> foreignBlob(unsigned char* data, std::size_t = 0) {
  return std::shared_ptr<unsigned char>(data, [](unsigned char*) {});
}

}  // namespace capi
}  // namespace nyx
