#pragma once
// zorb::lumivex::StructStorage: a record of 47 numbered 8-byte cells that
// carries callback data from the video worker to the application. A cell has
// no type tag: the field id decides whether it holds a 64-bit integer, a
// double or a pointer, and a getter returns the cell's bits in its own type.
// Pointers in cells are not owned. The producer fills the record before it
// hands it over; readers then only read it (any number of threads).

#include <cstdint>

#include "utils/api_object.hpp"

namespace zorb {

// Field ids of a struct storage record: 0 .. max_fields_count - 1.
enum StructStorageFields : std::int32_t { max_fields_count = 47 };

namespace lumivex {

class StructStorageImpl : public apiObject {
 public:
  // Ids outside 0..46 fail with 0x9fd23aa9, 0xd56d796e, 0x3a8aee5f.
  virtual std::int64_t get_int64(std::int32_t field_id) const = 0;
  virtual double get_double(std::int32_t field_id) const = 0;
  virtual void* get_pointer(std::int32_t field_id) const = 0;
};

class StructStorage : public StructStorageImpl {
 public:
  StructStorage();
  ~StructStorage() override;

  std::int64_t get_int64(std::int32_t field_id) const override;
  double get_double(std::int32_t field_id) const override;
  void* get_pointer(std::int32_t field_id) const override;

  // Producer side; ids outside 0..46 fail with 0x6c0d2e35.
  void set_int64(std::int32_t field_id, std::int64_t value);
  void set_double(std::int32_t field_id, double value);
  void set_pointer(std::int32_t field_id, const void* value);

 private:
  std::uint64_t fields[max_fields_count];
};

}  // namespace lumivex
}  // namespace zorb
