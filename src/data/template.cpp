/*
 * Builds, reads, writes and inspects templates held as one byte buffer with a begin label, two
 * blocks of packed features and an end label. The begin label selects the format index in the
 * template-format table, and that index fixes both block lengths. Both the buffer constructor and
 * operator>> take this path, and operator>> also checks the end label. Every constructor registers
 * the new object's address in the handle registry, and the destructor removes it.
 */
#include "data/template.hpp"

#include <cstring>
#include <stdexcept>

#include "data/template_format_table.hpp"
#include "utils/error.hpp"
#include "utils/handle_registry.hpp"

namespace nyx {
namespace data {

namespace {

using zorb::lumivex::TemplateFormatTable;
using zorb::lumivex::templateFormatTable;

// memcpy reads the four bytes in host byte order and puts no alignment demand on p.
std::uint32_t wordAt(const std::uint8_t* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Index of the format whose begin label is `label`, or -1.
int formatOfBeginLabel(std::uint32_t label) {
  // A linear scan over the formats: if two formats shared a begin label, the lower index would
  // win.
  const TemplateFormatTable& table = templateFormatTable();
  for (int k = 0; k < TemplateFormatTable::kFormatsCount; ++k)
    if (table.begin_label[k] == label) return k;
  return -1;
}

[[noreturn]] void wrongBeginLabel() {
  throw utils::rassert::Error(
      0xc53c94c8, "Assertion 'validHashLabel' failed (Wrong template begin hash label ), error code: 0xc53c94c8.");
}

[[noreturn]] void wrongEndLabel() {
  throw utils::rassert::Error(
      0xc53c94c9, "Assertion 'validHashLabel' failed (Wrong template end hash label ), error code: 0xc53c94c9.");
}

}  // namespace

using zorb::lumivex::HandleKind;

Template::Template() noexcept { zorb::lumivex::enterHandle(this, HandleKind::ContextTemplate); }

Template::Template(const Template& other) noexcept
    : data(other.data), large_size(other.large_size), small_size(other.small_size), method_index(other.method_index) {
  zorb::lumivex::enterHandle(this, HandleKind::ContextTemplate);
}

// The moved-from template keeps its sizes, but its data becomes null, so it reads as not valid.
Template::Template(Template&& other) noexcept
    : data(std::move(other.data)),
      large_size(other.large_size),
      small_size(other.small_size),
      method_index(other.method_index) {
  zorb::lumivex::enterHandle(this, HandleKind::ContextTemplate);
}

Template::~Template() { zorb::lumivex::leaveHandle(this); }

Template::Template(std::shared_ptr<std::uint8_t> buffer) : data(std::move(buffer)) {
  NYX_ASSERT_T(data != nullptr, "buffer", 0x3d1f6b70);
  const int k = formatOfBeginLabel(wordAt(data.get()));
  if (k < 0) wrongBeginLabel();
  const TemplateFormatTable& table = templateFormatTable();
  method_index = k;
  // Sizes come from the table, not from the buffer, halved because two features share a byte.
  large_size = table.feature_count[k] / 2;
  small_size = table.small_feature_count[k] / 2;
  zorb::lumivex::enterHandle(this, HandleKind::ContextTemplate);
}

std::unique_ptr<Template> Template::loadTemplate(std::istream& in) {
  auto t = std::make_unique<Template>();
  in >> *t;
  return t;
}

std::istream& operator>>(std::istream& in, Template& t) {
  t.large_size = 0;
  t.small_size = 0;
  std::uint8_t label_bytes[4];
  in.read(reinterpret_cast<char*>(label_bytes), sizeof label_bytes);
  // A stream too short to hold even the label is reported as a wrong begin label.
  if (in.gcount() != static_cast<std::streamsize>(sizeof label_bytes)) wrongBeginLabel();
  const std::uint32_t label = wordAt(label_bytes);
  const int k = formatOfBeginLabel(label);
  if (k < 0) wrongBeginLabel();
  const TemplateFormatTable& table = templateFormatTable();
  const std::int32_t large = table.feature_count[k] / 2;
  const std::int32_t small = table.small_feature_count[k] / 2;
  // The 8 counts both labels: with L = 250 and S = 32 the buffer takes 290 bytes, and 286 of them
  // are still to read.
  const std::size_t total = static_cast<std::size_t>(large) + static_cast<std::size_t>(small) + 8;
  // The array is value-initialised and gets the array deleter, so bytes a short read leaves
  // untouched stay zero.
  std::shared_ptr<std::uint8_t> buffer(new std::uint8_t[total](), std::default_delete<std::uint8_t[]>());
  std::memcpy(buffer.get(), label_bytes, sizeof label_bytes);
  in.read(reinterpret_cast<char*>(buffer.get() + 4), static_cast<std::streamsize>(total - 4));
  const bool complete = in.gcount() == static_cast<std::streamsize>(total - 4);
  t.method_index = k;
  t.large_size = large;
  t.small_size = small;
  // All fields are set before the end-label check because getEndLabel reads through data and both
  // sizes.
  t.data = std::move(buffer);
  if (!complete || t.getEndLabel() != table.end_label[k]) wrongEndLabel();
  return in;
}

std::ostream& operator<<(std::ostream& out, const Template& t) {
  t.save(out);
  return out;
}

std::int64_t Template::size() const {
  return static_cast<std::int64_t>(large_size) + static_cast<std::int64_t>(small_size) + 8;
}

void Template::save(std::ostream& out) const {
  out.write(reinterpret_cast<const char*>(data.get()), static_cast<std::streamsize>(size()));
}

std::string Template::getMethodName() const {
  // A reverse lookup over the name map: the first name mapped to this index is returned.
  for (const auto& entry : templateFormatTable().format_index)
    if (entry.second == method_index) return entry.first;
  throw std::runtime_error("Unknown method");
}

std::uint32_t Template::getBeginLabel() const { return wordAt(data.get()); }

std::uint32_t Template::getEndLabel() const {
  // The end label sits right after both feature blocks, at offset 4 + L + S.
  return wordAt(data.get() + 4 + large_size + small_size);
}

}  // namespace data
}  // namespace nyx
