#pragma once
// Hand-made block templates for tests: the stream form of a format with
// feature bytes drawn from a seed, so templates of different seeds differ.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "data/template.hpp"
#include "data/template_format_table.hpp"

namespace lumivex_test {

// Stream form of a template of `format` ("1000_1", ...) whose feature bytes
// follow from `seed`.
inline std::string blockTemplateBytes(const std::string& format, std::uint32_t seed) {
  const auto& table = zorb::lumivex::templateFormatTable();
  const int k = table.format_index.at(format);
  const std::size_t features =
      static_cast<std::size_t>(table.feature_count[k] / 2 + table.small_feature_count[k] / 2);
  std::string bytes(features + 8, '\0');
  std::memcpy(&bytes[0], &table.begin_label[k], 4);
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < features; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[4 + i] = static_cast<char>(state >> 24);
  }
  std::memcpy(&bytes[4 + features], &table.end_label[k], 4);
  return bytes;
}

inline nyx::data::Template blockTemplate(const std::string& format, std::uint32_t seed) {
  const std::string bytes = blockTemplateBytes(format, seed);
  std::shared_ptr<std::uint8_t> buffer(new std::uint8_t[bytes.size()], std::default_delete<std::uint8_t[]>());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return nyx::data::Template(buffer);
}

// The stream form a template saves.
inline std::string savedBytes(const nyx::data::Template& t) {
  std::ostringstream out;
  t.save(out);
  return out.str();
}

}  // namespace lumivex_test
