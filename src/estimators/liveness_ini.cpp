#include "estimators/liveness_ini.hpp"

#include <cerrno>
#include <cstring>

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
  ini.data_root = configDataRoot(path);
  errno = 0;
  bool opened = false;
  try {
    opened = ini.storage.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    opened = false;
  }
  const int open_errno = errno;
  if (!(opened && ini.storage.isOpened())) {
    std::string details = std::string("error creating ") + texts.object + ": ini file '" + path + "' not opened";
    if (texts.open_system_text) details += std::string(". System error description: ") + nyx::utils::systemErrorText(open_errno);
    throw nyx::utils::assertionError("file_storage.isOpened()", texts.open_code, details + " ");
  }
  const cv::FileNode node = ini.storage[texts.impl_key];
  if (node.isString()) ini.impl_name = static_cast<std::string>(node);
  return ini;
}

}  // namespace lumivex
}  // namespace zorb
