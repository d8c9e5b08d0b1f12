#include "cnn/tensor.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "cnn/buffer_pool.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {

namespace {

// The most floats one block may hold: capacity * 4 + 31 must fit in size_t.
constexpr std::uint64_t kMaxCapacity =
    (std::numeric_limits<std::size_t>::max() - (AlignedFloats::align - 1)) / sizeof(float);

}  // namespace

AlignedFloats::AlignedFloats(std::uint64_t capacity) : _capacity(capacity), _raw(nullptr), _data(nullptr) {
  NYX_ASSERT(capacity <= kMaxCapacity, 0x00000000);
  _raw = std::malloc(static_cast<std::size_t>(capacity) * sizeof(float) + (align - 1));
  if (!_raw) throw std::bad_alloc();
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(_raw);
  const std::uintptr_t aligned_ptr = (address + (align - 1)) & ~static_cast<std::uintptr_t>(align - 1);
  if (!(size_t(aligned_ptr) % align == 0)) {
    std::free(_raw);
    NYX_ASSERT(size_t(aligned_ptr) % align == 0, 0x00000000);
  }
  _data = reinterpret_cast<float*>(aligned_ptr);
}

AlignedFloats::AlignedFloats(std::uint64_t capacity, std::size_t line_offset)
    : _capacity(capacity), _raw(nullptr), _data(nullptr) {
  constexpr std::size_t kLine = 64;
  NYX_ASSERT(line_offset == 0 || line_offset == align, 0x00000000);
  NYX_ASSERT(capacity <= (std::numeric_limits<std::size_t>::max() - 2 * kLine) / sizeof(float), 0x00000000);
  _raw = std::malloc(static_cast<std::size_t>(capacity) * sizeof(float) + 2 * kLine);
  if (!_raw) throw std::bad_alloc();
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(_raw);
  const std::uintptr_t line = (address + (kLine - 1)) & ~static_cast<std::uintptr_t>(kLine - 1);
  _data = reinterpret_cast<float*>(line + line_offset);
}

AlignedFloats::~AlignedFloats() { std::free(_raw); }

Tensor::Tensor(const Size& size) { allocateAlignedFloats(*this, size, nullptr); }

Tensor::Tensor(const Tensor& other) : _size(other._size) {
  if (other._storage) {
    const std::uint64_t n = other._size.total();
    _storage = AlignedFloats::create(n);
    if (n) std::memcpy(_storage->data(), other._storage->data(), n * sizeof(float));
  }
}

Tensor& Tensor::operator=(const Tensor& other) {
  if (this != &other) {
    Tensor copy(other);
    swap(copy);
  }
  return *this;
}

Tensor::Tensor(Tensor&& other) noexcept : _size(other._size), _storage(std::move(other._storage)) {
  other._size = Size();
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    _size = other._size;
    _storage = std::move(other._storage);
    other._size = Size();
  }
  return *this;
}

void Tensor::swap(Tensor& other) noexcept {
  std::swap(_size, other._size);
  _storage.swap(other._storage);
}

bool sizeTotalFits(const Size& size) {
  if (size.channels == 0 || size.rows == 0 || size.cols == 0) return true;
  return size.rows <= kMaxCapacity / size.channels &&
         size.cols <= kMaxCapacity / (size.channels * size.rows);
}

void allocateAlignedFloats(Tensor& tensor, const Size& size, BufferPool* pool) {
  NYX_ASSERT(size.channels > 0, 0x00000000);
  NYX_ASSERT(size.rows > 0, 0x00000000);
  NYX_ASSERT(size.cols > 0, 0x00000000);
  // The product of the three counts must not wrap around.
  NYX_ASSERT(sizeTotalFits(size), 0x00000000);
  const std::uint64_t n = size.total();
  const std::shared_ptr<AlignedFloats>& storage = tensor.storage();
  if (!storage || storage->capacity() < n) {
    if (pool) {
      tensor.setStorage(nullptr);
      tensor.setStorage(BufferPool::getBuffer(*pool, n));
    } else {
      tensor.setStorage(AlignedFloats::create(n));
    }
  } else if (pool && storage->capacity() > n) {
    tensor.setStorage(nullptr);
    tensor.setStorage(BufferPool::getBuffer(*pool, n));
  }
  tensor.setSize(size);
}

}  // namespace cnn
}  // namespace nyx
