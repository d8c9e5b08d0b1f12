/*
 * Implements the lookups of OverridableConfig. Overrides from the constructor and from addOverride
 * go into one vector in order, and numeric lookups scan it from the back so the latest one wins
 * before the file is consulted. fileNode treats a null or closed storage as an empty file.
 * getString and getNode never look at the overrides.
 */
#include "utils/overridable_config.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "utils/error.hpp"

namespace nyx {
namespace utils {

OverridableConfig::OverridableConfig(const cv::FileStorage* storage, int overridden_count,
                                     const char* const* overridden_keys, const double* overridden_values)
    : _storage(storage) {
  NYX_ASSERT(overridden_count >= 0, 0x83bb2e68);
  NYX_ASSERT(overridden_keys || overridden_count == 0, 0x0ab6f60e);
  NYX_ASSERT(overridden_values || overridden_count == 0, 0xae3dfb2f);
  _overrides.reserve(static_cast<std::size_t>(overridden_count));
  for (int i = 0; i < overridden_count; ++i) {
    NYX_ASSERT(overridden_keys[i], 0xa0514d3c);
    _overrides.push_back({std::string(overridden_keys[i]), overridden_values[i]});
  }
}

OverridableConfig::OverridableConfig(const cv::FileStorage* storage) : _storage(storage) {}

cv::FileNode OverridableConfig::fileNode(const std::string& key) const {
  // A null or closed storage gives an empty node, so getDouble returns 0.0 and getString returns
  // an empty string.
  if (!_storage || !_storage->isOpened()) return cv::FileNode();
  return (*_storage)[key];
}

double OverridableConfig::getDouble(const std::string& key) const {
  // Scanning from the back makes a later override of the same key win over earlier ones.
  for (auto it = _overrides.rbegin(); it != _overrides.rend(); ++it)
    if (it->key == key) return it->value;
  const cv::FileNode node = fileNode(key);
  if (node.empty() || node.isNone()) return 0.0;
  // Only numbers are read as numbers; any other kind of node gives 1e300.
  if (node.isInt()) return static_cast<double>(static_cast<int>(node));
  if (node.isReal()) return static_cast<double>(node);
  return 1e300;
}

int OverridableConfig::getInt(const std::string& key) const {
  const double value = getDouble(key);
  if (std::isnan(value)) return 0;
  // Out-of-range values are clamped rather than wrapped. For example, the 1e300 given for a
  // non-numeric node becomes INT32_MAX, and -3.7 becomes -3.
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<int>(value);  // toward zero
}

std::string OverridableConfig::getString(const std::string& key) const {
  const cv::FileNode node = fileNode(key);
  if (node.empty() || !node.isString()) return std::string();
  return static_cast<std::string>(node);
}

cv::FileNode OverridableConfig::getNode(const std::string& key) const { return fileNode(key); }

bool OverridableConfig::isEmpty(const std::string& key) const {
  // Any override counts as present, even one with the value 0.
  for (const auto& o : _overrides)
    if (o.key == key) return false;
  const cv::FileNode node = fileNode(key);
  return node.empty() || node.isNone();
}

void OverridableConfig::addOverride(const std::string& key, double value) { _overrides.push_back({key, value}); }

void OverridableConfig::getOverridesByPrefix(const std::string& prefix, std::vector<const char*>& keys,
                                             std::vector<double>& values) const {
  keys.clear();
  values.clear();
  for (const auto& o : _overrides) {
    // Keeps keys that begin with the prefix. For example, prefix "a." and key "a.b" give "b", and
    // a key equal to the prefix gives "".
    if (o.key.compare(0, prefix.size(), prefix) != 0 || o.key.size() < prefix.size()) continue;
    keys.push_back(o.key.c_str() + prefix.size());
    values.push_back(o.value);
  }
}

}  // namespace utils
}  // namespace nyx
