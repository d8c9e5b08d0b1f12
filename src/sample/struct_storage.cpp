/*
 * Implements typed access to a fixed array of untagged 8-byte cells. Each getter and setter first
 * checks the id against the field count, then copies the value's bits in or out with memcpy. A
 * cell written as a double and read as an int64 therefore returns the same 64 bits reinterpreted.
 */
#include "sample/struct_storage.hpp"

#include <cstring>

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// The id as an unsigned number below the field count (negative ids fail too).
bool validField(std::int32_t field_id) {
  return static_cast<std::uint32_t>(field_id) < static_cast<std::uint32_t>(StructStorageFields::max_fields_count);
}

// Works only inside a function with a parameter named field_id; the code argument is the error
// code raised when the id is out of range.
#define LUMIVEX_CHECK_FIELD(code)                                                               \
  NYX_ASSERT_T(validField(field_id),                                                            \
               "field_id >= 0 && field_id < zorb::StructStorageFields::max_fields_count", code)

template <class T>
T cellAs(std::uint64_t bits) {
  // The size check limits T to 8-byte types, so the void* accessors build only where pointers are
  // 64-bit.
  static_assert(sizeof(T) == sizeof bits, "cells are 8 bytes");
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

template <class T>
std::uint64_t bitsOf(T value) {
  static_assert(sizeof(T) == sizeof(std::uint64_t), "cells are 8 bytes");
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

// Value-initialising the array zeroes every cell, so an unset cell reads as integer 0 or as +0.0.
StructStorage::StructStorage() : fields() {}

StructStorage::~StructStorage() = default;

std::int64_t StructStorage::get_int64(std::int32_t field_id) const {
  LUMIVEX_CHECK_FIELD(0x9fd23aa9);
  return cellAs<std::int64_t>(fields[field_id]);
}

double StructStorage::get_double(std::int32_t field_id) const {
  LUMIVEX_CHECK_FIELD(0xd56d796e);
  return cellAs<double>(fields[field_id]);
}

void* StructStorage::get_pointer(std::int32_t field_id) const {
  LUMIVEX_CHECK_FIELD(0x3a8aee5f);
  return cellAs<void*>(fields[field_id]);
}

void StructStorage::set_int64(std::int32_t field_id, std::int64_t value) {
  LUMIVEX_CHECK_FIELD(0x6c0d2e35);
  fields[field_id] = bitsOf(value);
}

void StructStorage::set_double(std::int32_t field_id, double value) {
  LUMIVEX_CHECK_FIELD(0x6c0d2e35);
  fields[field_id] = bitsOf(value);
}

void StructStorage::set_pointer(std::int32_t field_id, const void* value) {
  LUMIVEX_CHECK_FIELD(0x6c0d2e35);
  // Cells hold a plain void*, so constness is dropped here, and get_pointer hands the pointer back
  // non-const.
  fields[field_id] = bitsOf(const_cast<void*>(value));
}

#undef LUMIVEX_CHECK_FIELD

}  // namespace lumivex
}  // namespace zorb
