/*
 * Provides float storage with a chosen alignment and the Tensor value type that sits on it.
 * AlignedFloats over-allocates with malloc and rounds the start address up to a boundary. Tensor
 * pairs a Size with a shared AlignedFloats, deep-copying on copy and taking over the storage on
 * move. allocateAlignedFloats checks a size and then keeps, replaces or takes pooled storage for
 * it.
 */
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

void AlignedFloats::allocate(std::size_t extra, std::uintptr_t boundary, std::size_t offset) {
  // capacity * 4 + extra must fit in size_t.
  NYX_ASSERT(_capacity <= (std::numeric_limits<std::size_t>::max() - extra) / sizeof(float), 0x00000000);
  _raw = std::malloc(static_cast<std::size_t>(_capacity) * sizeof(float) + extra);
  if (!_raw) throw std::bad_alloc();
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(_raw);
  // Rounds up to the next multiple of boundary (the mask needs a power of two); address 0x1004
  // with boundary 64 gives 0x1040.
  const std::uintptr_t start = (address + (boundary - 1)) & ~(boundary - 1);
  // offset is added after rounding; extra covers boundary - 1 plus offset, so capacity floats
  // still fit after _data.
  _data = reinterpret_cast<float*>(start + offset);
}

// align - 1 spare bytes always reach the next align boundary.
AlignedFloats::AlignedFloats(std::uint64_t capacity) : _capacity(capacity), _raw(nullptr), _data(nullptr) {
  allocate(align - 1, align, 0);
}

AlignedFloats::AlignedFloats(std::uint64_t capacity, std::size_t line_offset)
    : _capacity(capacity), _raw(nullptr), _data(nullptr) {
  constexpr std::size_t kLine = 64;
  // The data starts either on a 64-byte line or exactly align bytes past one.
  NYX_ASSERT(line_offset == 0 || line_offset == align, 0x00000000);
  allocate(kLine - 1 + line_offset, kLine, line_offset);
}

// _raw is freed rather than _data, which may lie past the start of the block.
AlignedFloats::~AlignedFloats() { std::free(_raw); }

Tensor::Tensor(const Size& size) { allocateAlignedFloats(*this, size, nullptr); }

// The copy gets its own storage of exactly total() floats; a source without storage contributes
// only its size.
Tensor::Tensor(const Tensor& other) : _size(other._size) {
  if (other._storage) {
    const std::uint64_t n = other._size.total();
    _storage = AlignedFloats::create(n);
    if (n) std::memcpy(_storage->data(), other._storage->data(), n * sizeof(float));
  }
}

// Copying first and then swapping leaves this tensor unchanged if the allocation throws.
Tensor& Tensor::operator=(const Tensor& other) {
  if (this != &other) {
    Tensor copy(other);
    swap(copy);
  }
  return *this;
}

// The moved-from tensor is left with a default Size and no storage.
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
  // Any zero count gives a total of 0, which always fits.
  if (size.channels == 0 || size.rows == 0 || size.cols == 0) return true;
  // Division checks channels * rows * cols <= kMaxCapacity without overflow; the first test bounds
  // channels * rows, so the second divisor cannot wrap either.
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
  // Without a pool, storage holding at least n floats is kept, so the capacity can exceed what the
  // size uses.
  if (!storage || storage->capacity() < n) {
    if (pool) {
      // The old storage is released before the pool hands out a new buffer.
      tensor.setStorage(nullptr);
      tensor.setStorage(BufferPool::getBuffer(*pool, n));
    } else {
      tensor.setStorage(AlignedFloats::create(n));
    }
  } else if (pool && storage->capacity() > n) {
    tensor.setStorage(nullptr);
    tensor.setStorage(BufferPool::getBuffer(*pool, n));
  }
  // The size is set only after the storage is in place.
  tensor.setSize(size);
}

}  // namespace cnn
}  // namespace nyx
