#pragma once
// One ini file (an OpenCV persistence file) with the application's numeric
// overrides in front of it: numeric lookups find the last override of a key
// first and fall back to the file; text and node lookups read the file only.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace nyx {
namespace utils {

class OverridableConfig {
 public:
  // storage: the open ini file, not owned (kept open by the caller while the
  // configuration is used); null reads as an empty file. One override per
  // (key, value) pair, in array order. Checks: count >= 0 (0x83bb2e68), keys
  // present unless count is 0 (0x0ab6f60e), values present unless count is 0
  // (0xae3dfb2f), each key not null (0xa0514d3c).
  OverridableConfig(const cv::FileStorage* storage, int overridden_count, const char* const* overridden_keys,
                    const double* overridden_values);
  // A configuration over the file alone.
  explicit OverridableConfig(const cv::FileStorage* storage);

  // Last override of the key, else the file's number: an integer or real
  // node gives its value, a missing key 0.0, any other kind of node 1e300.
  double getDouble(const std::string& key) const;
  // getDouble converted toward zero, limited to the int32 range (NaN gives 0).
  int getInt(const std::string& key) const;
  // The file's text node; empty for a missing key or another kind of node.
  std::string getString(const std::string& key) const;
  // The file's node for the key (empty node when missing).
  cv::FileNode getNode(const std::string& key) const;
  // True when the key is neither overridden nor present in the file.
  bool isEmpty(const std::string& key) const;
  // Appends an override; it wins over every earlier one of the same key.
  void addOverride(const std::string& key, double value);
  // The overrides whose key starts with prefix (all of them for an empty
  // prefix), in order, duplicates kept: keys after the prefix and values.
  // The key pointers point into this configuration and stay valid while it
  // lives and its overrides are not changed.
  void getOverridesByPrefix(const std::string& prefix, std::vector<const char*>& keys,
                            std::vector<double>& values) const;

  const cv::FileStorage* storage() const { return _storage; }

 private:
  struct Override {
    std::string key;
    double value;
  };

  cv::FileNode fileNode(const std::string& key) const;

  const cv::FileStorage* _storage;
  std::vector<Override> _overrides;
};

}  // namespace utils
}  // namespace nyx
