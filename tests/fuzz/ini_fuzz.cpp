// Ini files (OpenCV persistence files in XML, the form the distribution's
// ini files take) through the configuration reader: the text is opened as a
// file the way the library opens ini files, then every top-level key is read
// with each typed lookup, with and without a numeric override, and the
// overrides are listed by prefix.
//
// Inputs of the known OpenCV 4.6 parser faults are left out, since the
// parser is a dependency and ini files are trusted input (README, Fuzzing):
//   1. a text that is not XML (not starting with '<'): the YAML and JSON
//      readers hang on some short texts;
//   2. an XML prolog other than exactly `<?xml version="1.0"?>` (optionally
//      with an encoding of "UTF-8"), closed on its first line: the 8 bytes
//      `<?xml v=` make the XML reader read past the text and crash;
//   3. a processing instruction (`<?`) after the prolog: a malformed one in
//      a node's text (`<a>c<?xml versiono=`) crashes the XML reader too;
//   4. a tag other than a plain `<name>` or `</name>` (letters, digits, '_',
//      '-', '.', ':'), or a comment `<!-- … -->` left open: an attribute cut
//      short (`<l version=`) crashes the XML reader. The distribution's ini
//      files use plain tags only.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fuzz_input.hpp"
#include "plain_xml.hpp"
#include "utils/overridable_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!lumivex_fuzz::plainXml(text)) return 0;
  try {
    cv::FileStorage storage(lumivex_fuzz::inputFile(data, size), cv::FileStorage::READ | cv::FileStorage::FORMAT_XML);
    if (!storage.isOpened()) return 0;
    std::vector<std::string> keys;
    for (const cv::FileNode& node : storage.root()) {
      if (keys.size() >= 64) break;
      keys.push_back(node.name());
    }
    const char* override_keys[] = {keys.empty() ? "x" : keys[0].c_str(), "liveness_2d.threshold"};
    const double override_values[] = {2.5, -1e300};
    const nyx::utils::OverridableConfig plain(&storage);
    const nyx::utils::OverridableConfig overridden(&storage, 2, override_keys, override_values);
    for (const nyx::utils::OverridableConfig* config : {&plain, &overridden}) {
      for (const std::string& key : keys) {
        (void)config->getDouble(key);
        (void)config->getInt(key);
        (void)config->getString(key);
        (void)config->isEmpty(key);
        (void)config->getNode(key).size();
      }
      std::vector<const char*> found_keys;
      std::vector<double> found_values;
      config->getOverridesByPrefix("liveness_2d.", found_keys, found_values);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
