/*
 * Cuts a configuration file path after its last '/' and appends "../../", so "dist/conf/a.ini"
 * gives "dist/conf/../../"; a path without '/' fails.
 */
#include "estimators/config_data_root.hpp"

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

std::string configDataRoot(const std::string& config_path) {
  const auto slash = config_path.rfind('/');
  const long index = slash == std::string::npos ? -1 : static_cast<long>(slash);
  NYX_ASSERT_D(index >= 0, 0x9a9b427f, "no slash in the ini file path" << " ");
  return config_path.substr(0, slash + 1) + "../../";
}

}  // namespace lumivex
}  // namespace zorb
