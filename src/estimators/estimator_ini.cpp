#include "estimators/estimator_ini.hpp"

#include <cerrno>
#include <cstring>

#include <opencv2/core.hpp>

#include "utils/coded_assertion.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

std::string readImplementationName(const std::string& path, const char* object, const char* key,
                                   std::uint32_t open_code) {
  const auto slash = path.rfind('/');
  const long index = slash == std::string::npos ? -1 : static_cast<long>(slash);
  NYX_ASSERT_D(index >= 0, 0x9a9b427f, "no slash in the ini file path" << " ");
  cv::FileStorage file_storage;
  errno = 0;
  bool opened = false;
  try {
    opened = file_storage.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    opened = false;
  }
  const int open_errno = errno;
  if (!(opened && file_storage.isOpened()))
    throw nyx::utils::assertionError("file_storage.isOpened()", open_code,
                                     std::string("error creating ") + object + ": ini file '" + path +
                                         "' not opened. System error description: " +
                                         std::strerror(open_errno) + " ");
  std::string name;
  const cv::FileNode node = file_storage[key];
  if (node.isString()) name = static_cast<std::string>(node);
  file_storage.release();
  return name;
}

}  // namespace lumivex
}  // namespace zorb
