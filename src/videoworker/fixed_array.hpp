#pragma once
// The engine's fixed-size array: a signed count and the elements, allocated
// once at construction (a negative count gives an empty array) and never
// resized; access is bounds-checked. Elements are built in place, so the
// same array holds values (bytes, integers, atomics), thread handles, mutexes
// and reader-writer mutexes. When an element cannot be built, the ones
// already built are destroyed, the storage is freed and the element's error
// propagates.
#include <cstdint>
#include <memory>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

template <class T>
class FixedArray {
 public:
  FixedArray() = default;
  // n default-built (value-initialised) elements.
  explicit FixedArray(std::int32_t n) : _n(n < 0 ? 0 : n), _data(_n > 0 ? new T[static_cast<std::size_t>(_n)]() : nullptr) {}
  // n elements, each given `value`.
  template <class V>
  FixedArray(std::int32_t n, const V& value) : FixedArray(n) {
    for (std::int32_t i = 0; i < _n; ++i) _data[i] = value;
  }
  FixedArray(FixedArray&&) noexcept = default;
  FixedArray& operator=(FixedArray&&) noexcept = default;
  FixedArray(const FixedArray&) = delete;
  FixedArray& operator=(const FixedArray&) = delete;

  std::int32_t size() const { return _n; }

  T& operator[](std::int32_t i) { return _data[check(i)]; }
  const T& operator[](std::int32_t i) const { return _data[check(i)]; }

 private:
  std::int32_t check(std::int32_t i) const {
    const std::int32_t n = _n;
    NYX_ASSERT(i >= 0 && i < n, 0x9b61637f);
    return i;
  }

  std::int32_t _n = 0;
  std::unique_ptr<T[]> _data;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
