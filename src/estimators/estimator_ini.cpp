/*
 * Opens an estimator's ini file through the configuration reader and derives its data root. String
 * keys read as "" when absent. readImplementationName opens the file, reads one key and releases
 * the file.
 */
#include "estimators/estimator_ini.hpp"

#include "utils/coded_assertion.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

void openEstimatorIni(const std::string& path, const char* object, std::uint32_t open_code, EstimatorIni& ini) {
  const auto slash = path.rfind('/');
  // npos is turned into -1 so that one sign test catches a path with no '/'.
  const long index = slash == std::string::npos ? -1 : static_cast<long>(slash);
  NYX_ASSERT_D(index >= 0, 0x9a9b427f, "no slash in the ini file path" << " ");
  // For example, "a/b/c/e.ini" gives "a/b/c/../../", two directories above the ini's own.
  ini.data_root = path.substr(0, slash + 1) + "../../";
  // A file that does not parse is a file that did not open; the message
  // says why.
  const std::string why_not = nyx::utils::openConfigFile(ini.file_storage, path);
  // Failure is judged by isOpened alone; why_not only feeds the message.
  if (!ini.file_storage.isOpened())
    throw nyx::utils::assertionError("file_storage.isOpened()", open_code,
                                     std::string("error creating ") + object + ": ini file '" + path +
                                         "' not opened. System error description: " + why_not + " ");
}

std::string readIniString(const cv::FileStorage& file_storage, const char* key) {
  const cv::FileNode node = file_storage[key];
  return node.isString() ? static_cast<std::string>(node) : std::string();
}

std::string readImplementationName(const std::string& path, const char* object, const char* key,
                                   std::uint32_t open_code) {
  // object and open_code only shape the failure message.
  EstimatorIni ini;
  openEstimatorIni(path, object, open_code, ini);
  std::string name = readIniString(ini.file_storage, key);
  // The file is released before returning, so only the name leaves.
  ini.file_storage.release();
  return name;
}

}  // namespace lumivex
}  // namespace zorb
