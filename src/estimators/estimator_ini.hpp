#pragma once
// Reading the implementation name of an estimator's ini file, shared by the
// estimator factories.
#include <cstdint>
#include <string>

namespace zorb {
namespace lumivex {

// Opens the ini file `path` (which must contain a '/', else 0x9a9b427f) and
// returns its string at `key` ("" when absent or not a string). An ini file
// that does not open fails with `open_code`: "error creating <object>: ini
// file '<path>' not opened. System error description: <errno text> ".
std::string readImplementationName(const std::string& path, const char* object, const char* key,
                                   std::uint32_t open_code);

}  // namespace lumivex
}  // namespace zorb
