#pragma once
// Sizes, aligned float storage and tensors of the CNN engine.
//
// A tensor holds (channels, rows, cols) floats with the channels innermost:
// element (row r, col c, channel ch) is at data[(r * cols + c) * channels + ch].

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nyx {
namespace cnn {

struct BufferPool;

struct Size {
  std::uint64_t channels = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  Size() = default;
  Size(std::uint64_t channels_, std::uint64_t rows_, std::uint64_t cols_)
      : channels(channels_), rows(rows_), cols(cols_) {}

  std::uint64_t total() const { return channels * rows * cols; }

  bool operator==(const Size& other) const {
    return channels == other.channels && rows == other.rows && cols == other.cols;
  }
  bool operator!=(const Size& other) const { return !(*this == other); }
};

// A block of floats whose first element lies on a 32-byte boundary. The
// floats are not initialised. Always held by std::shared_ptr.
class AlignedFloats {
 public:
  static constexpr std::size_t align = 32;

  // Allocates capacity * 4 + 31 bytes and rounds the address up to 32.
  explicit AlignedFloats(std::uint64_t capacity);
  ~AlignedFloats();
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;

  // A block whose first element lies `line_offset` bytes (0 or 32) past a
  // 64-byte cache-line boundary, wherever the allocator puts the block: for
  // tests of kernels that treat the two kinds of start differently.
  AlignedFloats(std::uint64_t capacity, std::size_t line_offset);

  static std::shared_ptr<AlignedFloats> create(std::uint64_t capacity) {
    return std::make_shared<AlignedFloats>(capacity);
  }

  std::uint64_t capacity() const { return _capacity; }
  float* data() { return _data; }
  const float* data() const { return _data; }

 private:
  // Allocates capacity * 4 + extra bytes; the data start is the first
  // multiple of `boundary` in them, plus `offset`.
  void allocate(std::size_t extra, std::uintptr_t boundary, std::size_t offset);

  std::uint64_t _capacity;
  void* _raw;
  float* _data;
};

class Tensor {
 public:
  // An empty tensor: size (0, 0, 0), no storage.
  Tensor() = default;
  // A tensor of the given size with fresh storage of exactly size.total()
  // floats (not initialised). The size must have no zero count.
  explicit Tensor(const Size& size);

  // Copying copies the values into a fresh block of exactly size.total()
  // floats; an empty tensor copies to an empty tensor.
  Tensor(const Tensor& other);
  Tensor& operator=(const Tensor& other);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor() = default;

  const Size& size() const { return _size; }
  bool empty() const { return !_storage; }

  float* data() { return _storage ? _storage->data() : nullptr; }
  const float* data() const { return _storage ? _storage->data() : nullptr; }

  // Element (row r, col c, channel ch).
  float& at(std::uint64_t r, std::uint64_t c, std::uint64_t ch) {
    return data()[(r * _size.cols + c) * _size.channels + ch];
  }
  float at(std::uint64_t r, std::uint64_t c, std::uint64_t ch) const {
    return data()[(r * _size.cols + c) * _size.channels + ch];
  }

  const std::shared_ptr<AlignedFloats>& storage() const { return _storage; }
  void setStorage(std::shared_ptr<AlignedFloats> storage) { _storage = std::move(storage); }
  // Sets the size only; the storage must already hold size.total() floats.
  void setSize(const Size& size) { _size = size; }

  // Exchanges sizes and storage handles.
  void swap(Tensor& other) noexcept;

 private:
  Size _size;
  std::shared_ptr<AlignedFloats> _storage;
};

// True when size.total() neither wraps around nor exceeds what one block of
// aligned floats can hold.
bool sizeTotalFits(const Size& size);

// Gives tensor the size and storage for at least size.total() floats, from
// pool when one is given (see BufferPool). The values are not cleared.
void allocateAlignedFloats(Tensor& tensor, const Size& size, BufferPool* pool);

}  // namespace cnn
}  // namespace nyx
