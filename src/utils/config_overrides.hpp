#pragma once

#include <cstdint>

namespace zorb {
namespace lumivex {

// Numeric overrides layered over an ini file; later entries win.
struct ConfigOverrides {
  std::int32_t count;
  const char* const* keys;
  const double* values;
};

}  // namespace lumivex
}  // namespace zorb
