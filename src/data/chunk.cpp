#include "data/chunk.hpp"

#include <utility>

namespace nyx {
namespace data {

Chunk::Chunk(std::uint64_t capacity)
    : data_(nullptr), capacity_(capacity), released_blocks_(1), allocated_blocks_(1) {
  released_blocks_.max_load_factor(1.0f);
  allocated_blocks_.max_load_factor(1.0f);
  // Last: the maps above can fail to allocate, and no destructor would then
  // free an arena taken before them.
  data_ = new std::uint8_t[capacity];
}

Chunk::~Chunk() { delete[] data_; }

Chunk::Chunk(Chunk&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      used_(std::exchange(other.used_, 0)),
      top_(std::exchange(other.top_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      released_blocks_(std::move(other.released_blocks_)),
      allocated_blocks_(std::move(other.allocated_blocks_)),
      reserved_records_(std::move(other.reserved_records_)) {
  other.released_blocks_.clear();
  other.allocated_blocks_.clear();
  other.reserved_records_.clear();
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    data_ = std::exchange(other.data_, nullptr);
    used_ = std::exchange(other.used_, 0);
    top_ = std::exchange(other.top_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    released_blocks_ = std::move(other.released_blocks_);
    allocated_blocks_ = std::move(other.allocated_blocks_);
    reserved_records_ = std::move(other.reserved_records_);
    other.released_blocks_.clear();
    other.allocated_blocks_.clear();
    other.reserved_records_.clear();
  }
  return *this;
}

std::uint8_t* Chunk::allocate(std::uint64_t size) {
  const auto reused = released_blocks_.find(size);
  if (reused != released_blocks_.end()) {
    std::uint8_t* block = reused->second;
    allocated_blocks_.emplace(block, size);
    released_blocks_.erase(reused);
    used_ += size;
    return block;
  }
  // top_ <= capacity_ always, so the difference cannot wrap.
  if (size > capacity_ - top_) return nullptr;
  std::uint8_t* block = data_ + top_;
  allocated_blocks_.emplace(block, size);
  used_ += size;
  top_ += size;
  return block;
}

bool Chunk::release(std::uint8_t* block) {
  const auto found = allocated_blocks_.find(block);
  if (found == allocated_blocks_.end()) return false;
  if (reserved_records_.empty()) {
    released_blocks_.emplace(found->second, block);
  } else {
    // A record made ahead, into buckets made ahead: nothing allocates.
    auto record = reserved_records_.extract(reserved_records_.begin());
    record.key() = found->second;
    record.mapped() = block;
    released_blocks_.insert(std::move(record));
  }
  used_ -= found->second;
  allocated_blocks_.erase(found);
  return true;
}

void Chunk::reserveRelease() {
  // Buckets for every record made ahead, so that inserting them never
  // rehashes; grown geometrically, as inserts grow them.
  const std::size_t records = released_blocks_.size() + reserved_records_.size() + 1;
  if (static_cast<double>(records) >=
      static_cast<double>(released_blocks_.bucket_count()) * released_blocks_.max_load_factor())
    released_blocks_.reserve(2 * records);
  reserved_records_.emplace(0, nullptr);
}

void Chunk::clear() {
  used_ = 0;
  top_ = 0;
  released_blocks_.clear();
  allocated_blocks_.clear();
}

}  // namespace data
}  // namespace nyx
