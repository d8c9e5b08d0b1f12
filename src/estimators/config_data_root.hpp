#pragma once
// The data root of a distribution as seen from one of its configuration files:
// the directory of the file followed by "../../". Model paths of the objects
// built from the file are resolved against it.
#include <string>

namespace zorb {
namespace lumivex {

// The path up to and including its last '/', then "../../"; a path without
// '/' fails with 0x9a9b427f ("no slash in the ini file path").
std::string configDataRoot(const std::string& config_path);

}  // namespace lumivex
}  // namespace zorb
