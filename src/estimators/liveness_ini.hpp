#pragma once
// The first steps shared by the liveness factories: the path checks, the data
// root, the opened ini file and the implementation name it selects.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace zorb {
namespace lumivex {

struct LivenessIniTexts {
  const char* object;         // "DepthLivenessEstimator", ...
  const char* impl_key;       // implementation-name key of the file
  std::uint32_t null_code;    // null path
  std::uint32_t open_code;    // file not opened
  bool open_system_text;      // the open failure carries the system's text
};

struct LivenessIni {
  std::string data_root;
  cv::FileStorage storage;  // open
  std::string impl_name;    // "" when the key is missing
};

// Null path: "Assertion 'ini_file != __null' failed (error creating <object>:
// got NULL instead of file path ), ..."; no '/' (0x9a9b427f); not opened:
// "Assertion 'file_storage.isOpened()' failed (error creating <object>: ini
// file '<path>' not opened[. System error description: <text>] ), ...".
LivenessIni openLivenessIni(const char* ini_file, const LivenessIniTexts& texts);

}  // namespace lumivex
}  // namespace zorb
