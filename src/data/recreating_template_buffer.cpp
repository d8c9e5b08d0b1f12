/*
 * Feeds a template's stream form to a std::istream without copying it: each uflow call points the
 * get area at the next of four pieces, which are the table's begin label, the large features, the
 * small features and the table's end label. After the end label it wraps back to the begin label.
 */
#include "data/recreating_template_buffer.hpp"

#include "data/template_format_table.hpp"

namespace nyx {
namespace data {

RecreatingTemplateBuffer::RecreatingTemplateBuffer(const std::uint8_t* large_, const std::uint8_t* small_,
                                                   std::int32_t format_)
    : large(large_), small(small_), format(format_) {}

RecreatingTemplateBuffer::int_type RecreatingTemplateBuffer::uflow() {
  const auto& table = zorb::lumivex::templateFormatTable();
  const std::uint8_t* begin = nullptr;
  std::size_t length = 0;
  switch (phase) {
    case 0:
      begin = reinterpret_cast<const std::uint8_t*>(&table.begin_label[format]);
      length = sizeof table.begin_label[format];
      break;
    case 1:
      begin = large;
      // Two int4 features share a byte, so a format with 500 features takes 250 bytes here.
      length = static_cast<std::size_t>(table.feature_count[format] / 2);
      break;
    case 2:
      begin = small;
      length = static_cast<std::size_t>(table.small_feature_count[format] / 2);
      break;
    default:
      begin = reinterpret_cast<const std::uint8_t*>(&table.end_label[format]);
      length = sizeof table.end_label[format];
      break;
  }
  // Advancing before returning makes the next underflow move to the next piece. The wrap from 3 to
  // 0 is why the stream never reaches end of file.
  phase = static_cast<std::uint8_t>((phase + 1) % 4);
  // The get area is only read: nothing is ever put back into it.
  char* area = const_cast<char*>(reinterpret_cast<const char*>(begin));
  // The get pointer starts at area + 1 because uflow itself consumes area[0], which it returns.
  setg(area, area + 1, area + length);
  return traits_type::to_int_type(area[0]);
}

}  // namespace data
}  // namespace nyx
