#include "data/context_json.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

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
// anything recursive sees them.
void checkNesting(const std::string& text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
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
        throw std::runtime_error("JSON text nests objects and arrays deeper than " +
                                 std::to_string(kMaxJsonNesting) + " levels");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

}  // namespace

std::string contextToJson(const Context& ctx, int indent, char indentChar, bool ensureAscii) {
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
