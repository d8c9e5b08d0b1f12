#pragma once
// nyx::data::Template: one recognition template of the processing-block
// world, the stream form of one of the eight template formats
// (data/template_format_table.hpp) held in a shared byte buffer:
//
//   offset 0          begin label of format k (4 bytes, little-endian)
//   4                 L = feature_count[k] / 2 bytes of packed int4 features
//   4 + L             S = small_feature_count[k] / 2 bytes of packed int4 features
//   4 + L + S         end label of format k
//
// Contexts hold it through std::shared_ptr<Template> (shared, compared by
// identity). Copies share the buffer, which nothing changes once it is filled;
// only operator>> gives a template a new buffer. A template without buffer is
// empty (isValid() false); the byte accessors and save need a valid one.
//
// Every live Template is in the handle registry (utils/handle_registry.hpp)
// as a context template, so the object interface can check a context-template
// handle before it uses it.

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace nyx {
namespace data {

class Template {
 public:
  Template() noexcept;
  Template(const Template& other) noexcept;
  Template(Template&& other) noexcept;
  Template& operator=(const Template&) = default;
  Template& operator=(Template&&) = default;
  ~Template();
  // A template over a buffer holding a stream form. A null buffer fails with
  // 0x3d1f6b70; a first word that is no begin label with 0xc53c94c8. The
  // buffer must hold size() bytes: callers that know its length check it
  // first.
  explicit Template(std::shared_ptr<std::uint8_t> buffer);

  // Reads one stream form into a new template (operator>>).
  static std::unique_ptr<Template> loadTemplate(std::istream& in);
  // Reads one stream form: 4 bytes of label (no begin label: 0xc53c94c8, only
  // those 4 bytes taken, the template unchanged but for zero sizes), then the
  // rest into a new buffer that replaces the template's; a short read or a
  // wrong end label fails with 0xc53c94c9 (the template keeps the new buffer).
  friend std::istream& operator>>(std::istream& in, Template& t);
  // save(out).
  friend std::ostream& operator<<(std::ostream& out, const Template& t);

  // Byte length of the stream form: large + small + 8.
  std::int64_t size() const;
  // Writes the stream form in one write.
  void save(std::ostream& out) const;
  // The format's name ("1000_1", ...); std::runtime_error "Unknown method"
  // for an index the format table does not hold.
  std::string getMethodName() const;

  const std::uint8_t* getData() const { return data.get(); }
  std::shared_ptr<std::uint8_t> getSharedData() const { return data; }
  const std::uint8_t* getLargeFeatures() const { return data.get() + 4; }
  const std::uint8_t* getSmallFeatures() const { return data.get() + 4 + large_size; }
  std::int32_t getLargeSize() const { return large_size; }
  std::int32_t getSmallSize() const { return small_size; }
  std::int32_t getMethodIndex() const { return method_index; }
  std::uint32_t getBeginLabel() const;
  std::uint32_t getEndLabel() const;
  bool isValid() const { return data != nullptr; }

 private:
  std::shared_ptr<std::uint8_t> data;
  std::int32_t large_size = 0;
  std::int32_t small_size = 0;
  std::int32_t method_index = 0;
};

}  // namespace data
}  // namespace nyx
