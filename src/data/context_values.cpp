#include <stdexcept>
#include <string>

#include "data/context.hpp"

namespace nyx {
namespace data {
namespace context {
namespace v2 {
namespace detail {

void throwTypeMismatch(const char* typeName) {
  throw std::runtime_error(std::string("Context type mismatch: ") + typeName + " was requested");
}

void throwBadConversion() { throw std::runtime_error("(retype_as): Bad conversion error!"); }

void throwNullText() {
  throw std::logic_error("basic_string::_M_construct null not valid");
}

// The child under `key` when the effective node of `ctx` is a map holding it.
const Context* findMapChild(const Context& ctx, const std::string& key) {
  if (!ctx.isNode()) return nullptr;
  const auto* map = dynamic_cast<const Context::MapContextBase*>(ctx.effectiveNode());
  if (map == nullptr) return nullptr;
  const auto found = map->map.find(key);
  return found == map->map.end() ? nullptr : &found->second;
}

}  // namespace detail
}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
