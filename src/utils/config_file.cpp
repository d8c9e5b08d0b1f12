#include "utils/config_file.hpp"

#include <cerrno>
#include <cstring>

#include <opencv2/core.hpp>

namespace nyx {
namespace utils {

namespace {

// The XSI form returns 0 or an error number and writes the buffer; the GNU
// form returns the text, which need not be in the buffer.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* errorText(const char* result, const char*) { return result; }

}  // namespace

std::string systemErrorText(int error_number) {
  char buffer[256] = {0};
  const char* text = errorText(strerror_r(error_number, buffer, sizeof buffer), buffer);
  return text != nullptr ? std::string(text) : std::string();
}

std::string openConfigFile(cv::FileStorage& file_storage, const std::string& path) {
  errno = 0;
  try {
    file_storage.open(path, cv::FileStorage::READ);
  } catch (const cv::Exception& e) {
    file_storage.release();
    // A parse error reads "<path>(<line>): <what is wrong>"; some OpenCV
    // versions hand it over as the function name and the function name as
    // the error text.
    if (e.func.find("): ") != std::string::npos && e.err.find("): ") == std::string::npos) return e.func;
    return e.err.empty() ? std::string(e.what()) : e.err;
  }
  const int error_number = errno;
  if (file_storage.isOpened()) return std::string();
  return error_number != 0 ? systemErrorText(error_number) : std::string("not a configuration file");
}

}  // namespace utils
}  // namespace nyx
