#pragma once
// Opening an estimator's ini file and reading its implementation name,
// shared by the estimator factories.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace zorb {
namespace lumivex {

// An opened ini file with the data root of its distribution: the path up to
// and including its last '/', followed by "../../".
struct EstimatorIni {
  cv::FileStorage file_storage;
  std::string data_root;
};

// Opens the ini file `path` (which must contain a '/', else 0x9a9b427f). An
// ini file that does not open fails with `open_code`: "error creating
// <object>: ini file '<path>' not opened. System error description: <errno
// text> ".
void openEstimatorIni(const std::string& path, const char* object, std::uint32_t open_code, EstimatorIni& ini);

// The string at `key` ("" when absent or not a string).
std::string readIniString(const cv::FileStorage& file_storage, const char* key);

// Opens the ini file as openEstimatorIni does and returns its string at `key`.
std::string readImplementationName(const std::string& path, const char* object, const char* key,
                                   std::uint32_t open_code);

}  // namespace lumivex
}  // namespace zorb
