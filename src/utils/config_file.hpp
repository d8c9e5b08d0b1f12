#pragma once
// Opening configuration files, and the text of a system error number, for the
// messages of the factories that read them.

#include <string>

namespace cv {
class FileStorage;
}

namespace nyx {
namespace utils {

// The system's text for an error number, by the thread-safe strerror_r
// (either of its two forms).
std::string systemErrorText(int error_number);

// Opens `path` for reading into `file_storage`. Returns an empty string when
// the file is open; otherwise why it is not: the parse error of a file that
// does not read as a configuration file, else the system's text for the error
// number the open left.
std::string openConfigFile(cv::FileStorage& file_storage, const std::string& path);

}  // namespace utils
}  // namespace nyx
