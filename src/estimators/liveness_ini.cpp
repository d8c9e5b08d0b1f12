/*
 * Opens a liveness ini file for a factory. It rejects a null path, derives the data root, opens
 * the file and reads the optional implementation name, taking its message texts and codes from
 * texts.
 */
#include "estimators/liveness_ini.hpp"

#include "estimators/config_data_root.hpp"
#include "utils/coded_assertion.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

LivenessIni openLivenessIni(const char* ini_file, const LivenessIniTexts& texts) {
  if (ini_file == nullptr)
    throw nyx::utils::assertionError(
        "ini_file != __null", texts.null_code,
        std::string("error creating ") + texts.object + ": got NULL instead of file path ");
  const std::string path = ini_file;
  LivenessIni ini;
  // The data root is derived before the file is opened, so its failure is reported first.
  ini.data_root = configDataRoot(path);
  // A file that does not parse is a file that did not open; the message
  // says why.
  const std::string why_not = nyx::utils::openConfigFile(ini.storage, path);
  if (!ini.storage.isOpened()) {
    std::string details = std::string("error creating ") + texts.object + ": ini file '" + path + "' not opened";
    // The system's text is appended only when texts asks for it.
    if (texts.open_system_text) details += ". System error description: " + why_not;
    throw nyx::utils::assertionError("file_storage.isOpened()", texts.open_code, details + " ");
  }
  const cv::FileNode node = ini.storage[texts.impl_key];
  // A key that is missing or not a string leaves impl_name empty.
  if (node.isString()) ini.impl_name = static_cast<std::string>(node);
  return ini;
}

}  // namespace lumivex
}  // namespace zorb
