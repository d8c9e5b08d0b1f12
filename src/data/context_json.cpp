#include "data/context_json.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace nyx {
namespace data {

using context::v2::Context;
using context::v2::typeHashOf;
using Json = nlohmann::json;

namespace {

void writeJsonTree(const Context& ctx, Json& out);

bool isMapOrArray(const Context& value) { return value.isNode() && (value.isMap() || value.isArray()); }

// The JSON form of a scalar or string value, if it has one.
std::optional<Json> scalarJson(const Context& value) {
  if (value.isInline()) {
    if (value.is<double>()) return Json(value.get<double>());
    if (value.is<float>()) return Json(static_cast<double>(value.get<float>()));
    if (value.is<short>()) return Json(static_cast<std::int64_t>(value.get<short>()));
    if (value.is<int>()) return Json(static_cast<std::int64_t>(value.get<int>()));
    if (value.is<long>()) return Json(static_cast<std::int64_t>(value.get<long>()));
    if (value.is<long long>()) return Json(static_cast<std::int64_t>(value.get<long long>()));
    if (value.is<char>()) return Json(static_cast<std::uint64_t>(static_cast<unsigned char>(value.get<char>())));
    if (value.is<unsigned char>()) return Json(static_cast<std::uint64_t>(value.get<unsigned char>()));
    if (value.is<unsigned short>()) return Json(static_cast<std::uint64_t>(value.get<unsigned short>()));
    if (value.is<unsigned int>()) return Json(static_cast<std::uint64_t>(value.get<unsigned int>()));
    if (value.is<unsigned long>()) return Json(static_cast<std::uint64_t>(value.get<unsigned long>()));
    if (value.is<unsigned long long>()) return Json(static_cast<std::uint64_t>(value.get<unsigned long long>()));
    if (value.is<bool>()) return Json(value.get<bool>());
    if (value.is<std::nullptr_t>()) return Json(nullptr);
    return std::nullopt;  // raw pointers
  }
  if (value.isNode() && value.node()->typeHash() == typeHashOf<std::string>())
    return Json(value.getOwn<std::string>());
  return std::nullopt;
}

// Writes one value into `out` (no key) or into its member `key`; the target
// is only touched when the value has a JSON form.
void writeJsonValue(Json& out, const std::string* key, const Context& value) {
  if (isMapOrArray(value)) {
    writeJsonTree(value, key ? out[*key] : out);
    return;
  }
  if (value.isEmpty()) {
    (key ? out[*key] : out) = Json::object();
    return;
  }
  if (auto j = scalarJson(value)) (key ? out[*key] : out) = std::move(*j);
}

void appendJsonValue(Json& array, const Context& value) {
  if (isMapOrArray(value)) {
    Json child;
    writeJsonTree(value, child);
    array.push_back(std::move(child));
    return;
  }
  if (value.isEmpty()) {
    array.push_back(Json::object());
    return;
  }
  if (auto j = scalarJson(value)) array.push_back(std::move(*j));
}

void writeJsonTree(const Context& ctx, Json& out) {
  if (ctx.isEmpty()) return;
  if (ctx.isNode() && ctx.isMap()) {
    out = Json::object();
    for (auto it = ctx.kvcbegin(); it != ctx.kvcend(); ++it) writeJsonValue(out, &it->first, it->second);
    return;
  }
  if (ctx.isNode() && ctx.isArray()) {
    out = Json::array();
    for (auto it = ctx.cbegin(); it != ctx.cend(); ++it) appendJsonValue(out, *it);
    return;
  }
  writeJsonValue(out, nullptr, ctx);
}

void readJsonScalar(const Json& value, const std::string* key, Context& target) {
  Context& dst = key ? target[*key] : target;
  switch (value.type()) {
    case Json::value_t::number_float:
      dst = value.get<double>();
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      dst = static_cast<long>(value.get<std::int64_t>());
      break;
    case Json::value_t::boolean:
      dst = value.get<bool>();
      break;
    case Json::value_t::string:
      dst = value.get<std::string>();
      break;
    default:
      dst = Context();
      break;
  }
}

Context readJsonTree(const Json& value) {
  Context result;
  if (value.is_object()) {
    result = std::map<std::string, Context>();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_object() || it->is_array())
        result[it.key()] = readJsonTree(*it);
      else
        readJsonScalar(*it, &it.key(), result);
    }
    return result;
  }
  if (value.is_array()) {
    result = std::vector<Context>();
    for (const Json& element : value) {
      if (element.is_object() || element.is_array()) {
        result.push_back(readJsonTree(element));
        continue;
      }
      Context item;
      readJsonScalar(element, nullptr, item);
      result.push_back(std::move(item));
    }
    return result;
  }
  if (value.is_null()) return result;
  readJsonScalar(value, nullptr, result);
  return result;
}

// Refuses texts whose objects and arrays nest deeper than the limit before
// anything recursive sees them. The refusal reads like the parser's own
// syntax errors, with the line and column of the bracket that goes too deep.
void checkNesting(const std::string& text) {
  int depth = 0;
  bool inString = false, escaped = false;
  std::size_t line = 1, column = 0;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonNesting)
        throw std::runtime_error("[json.exception.parse_error.101] parse error at line " + std::to_string(line) +
                                 ", column " + std::to_string(column) +
                                 ": syntax error while parsing value - objects and arrays nest deeper than " +
                                 std::to_string(kMaxJsonNesting) + " levels");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

// The deepest nesting of JSON objects and arrays the text of `ctx` would
// have, found without recursion; stops as soon as it passes the limit. A map
// or array counts one level, and an empty entry or element, written as {},
// one level below its container.
int jsonNesting(const Context& ctx) {
  if (!isMapOrArray(ctx)) return 0;
  int deepest = 1;
  std::vector<std::pair<const Context*, int>> pending{{&ctx, 1}};
  while (!pending.empty() && deepest <= kMaxJsonNesting) {
    // Plain copies: a lambda may not capture structured bindings before C++20.
    const Context* const container = pending.back().first;
    const int level = pending.back().second;
    pending.pop_back();
    auto visit = [&](const Context& child) {
      if (isMapOrArray(child)) {
        pending.emplace_back(&child, level + 1);
        deepest = std::max(deepest, level + 1);
      } else if (child.isEmpty()) {
        deepest = std::max(deepest, level + 1);
      }
    };
    if (container->isMap()) {
      for (auto it = container->kvcbegin(); it != container->kvcend(); ++it) visit(it->second);
    } else {
      for (auto it = container->cbegin(); it != container->cend(); ++it) visit(*it);
    }
  }
  return deepest;
}

}  // namespace

std::string contextToJson(const Context& ctx, int indent, char indentChar, bool ensureAscii) {
  // Text deeper than the reader takes is never written.
  const int depth = jsonNesting(ctx);
  NYX_ASSERT_ANON_D(depth <= kMaxJsonNesting, 0x3e91c5a7,
                    "Context nests maps and arrays deeper than " << kMaxJsonNesting << " levels");
  Json out;
  writeJsonTree(ctx, out);
  return out.dump(indent, indentChar, ensureAscii, Json::error_handler_t::strict);
}

Context contextFromJson(const std::string& text) {
  if (text.empty()) return Context();
  checkNesting(text);
  Json parsed;
  try {
    parsed = Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::detail::exception& e) {
    throw std::runtime_error(e.what());
  }
  return readJsonTree(parsed);
}

}  // namespace data
}  // namespace nyx
