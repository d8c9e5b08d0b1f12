#pragma once
// Template: one recognition template of the processing-block world. Contexts
// hold it through std::shared_ptr<Template> (shared, compared by identity).
// Copying a Template copies the fields and shares the byte buffer.

#include <cstdint>
#include <memory>

namespace nyx {
namespace data {

struct Template {
  // The template's bytes; they begin with the 4-byte method tag.
  std::shared_ptr<unsigned char> bytes;
  // Feature lengths of the large and the small part.
  std::int32_t large_length = 0;
  std::int32_t small_length = 0;
  // Index of the recognition method.
  std::uint32_t method_index = 0;
};

}  // namespace data
}  // namespace nyx
