/*
 * Reads and validates capturer keys, stopping at the first broken rule and throwing a code that
 * names the key.
 */
#include "capturers/detector_settings.hpp"

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

std::string wrongValueDetails(const std::string& key, const std::string& requirement) {
  return "error creating Capturer: wrong value for `" + key + "`. It must be " + requirement + " ";
}

DetectorSizeSettings readDetectorSizeSettings(const nyx::utils::OverridableConfig& config) {
  DetectorSizeSettings s;
  s.min_size = config.getInt("min_size");
  s.max_size = config.getInt("max_size");
  s.min_neighbors = config.getInt("min_neighbors");
  const std::int32_t min_neighbors = s.min_neighbors, min_size = s.min_size, max_size = s.max_size;
  // Checks run in a fixed order. min_size 40 with max_size 40 fails with 0x86ad08c7 because equal
  // is not greater, and min_size 0 with max_size -1 reports only 0x602d46c1.
  NYX_ASSERT_D(min_neighbors > 0, 0x102c0055, wrongValueDetails("min_neighbors", "greater than 0"));
  NYX_ASSERT_D(min_size > 0, 0x602d46c1, wrongValueDetails("min_size", "greater than 0"));
  NYX_ASSERT_D(max_size > min_size, 0x86ad08c7, wrongValueDetails("max_size", "greater than `min_size`"));
  return s;
}

std::string readRequiredString(const nyx::utils::OverridableConfig& config, const std::string& key) {
  std::string value = config.getString(key);
  // The key name goes into the message twice; for `fitter_type` it reads "Assertion
  // '!fitter_type.empty()' failed (error creating Capturer: fitter_type not specified ), error
  // code: 0x1d22dfd6.".
  if (value.empty())
    throw nyx::utils::rassert::Error(0x1d22dfd6, "Assertion '!" + key + ".empty()' failed (error creating Capturer: " +
                                                     key + " not specified ), error code: 0x1d22dfd6.");
  return value;
}

}  // namespace lumivex
}  // namespace zorb
