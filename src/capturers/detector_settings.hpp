#pragma once
// Readers of capturer keys shared by the detector builders: the three search
// sizes of the cascade and LBF detector kinds, and text keys that must not be
// empty (model files and `fitter_type`).

#include <cstdint>
#include <string>

#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

struct DetectorSizeSettings {
  std::int32_t min_neighbors = 0;
  std::int32_t min_size = 0;
  std::int32_t max_size = 0;
};

// Reads min_size, max_size, min_neighbors and checks min_neighbors > 0
// (0x102c0055), min_size > 0 (0x602d46c1), max_size > min_size (0x86ad08c7)
// in this order.
DetectorSizeSettings readDetectorSizeSettings(const nyx::utils::OverridableConfig& config);

// The text under key; empty fails with
// "Assertion '!<key>.empty()' failed (error creating Capturer: <key> not specified ), error code: 0x1d22dfd6."
std::string readRequiredString(const nyx::utils::OverridableConfig& config, const std::string& key);

// "error creating Capturer: wrong value for `<key>`. It must be <requirement> "
std::string wrongValueDetails(const std::string& key, const std::string& requirement);

}  // namespace lumivex
}  // namespace zorb
