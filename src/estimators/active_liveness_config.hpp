#pragma once
// The settings of the active liveness estimator, read once from its ini file
// with numeric overrides into a map Context that every estimator object is
// constructed from.
#include <cstdint>
#include <string>

#include "data/context.hpp"

namespace zorb {
namespace lumivex {

// Check types of the active liveness estimator.
enum LivenessChecks : std::int32_t {
  SMILE = 1,
  BLINK = 2,
  TURN_UP = 3,
  TURN_DOWN = 4,
  TURN_RIGHT = 5,
  TURN_LEFT = 6,
  PERSPECTIVE = 7,
};

// Reads the file into the settings Context: the check keys as bools (a
// negative value -k also puts the check at position k of "liveness_order",
// with "custom_order" true), "max_frames_wait" (> 0), the eye-openness
// configuration name (non-empty), "liveness_check_count" (> 0) and the
// thresholds. Numeric reads consult the overrides first; strings come from
// the file only. Throws the library error.
nyx::data::context::v2::Context readActiveLivenessConfig(const std::string& ini_file, int overridden_count,
                                                          const char* const* overridden_keys,
                                                          const double* overridden_values);

}  // namespace lumivex
}  // namespace zorb
