/*
 * Returns the build folders fixed at compile time and makes temporary folders that are deleted at
 * normal process exit.
 */
#include "support/test_paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace lumivex_test {

std::string dataDir() { return LUMIVEX_TEST_DATA_DIR; }
std::string libraryDir() { return LUMIVEX_LIBRARY_DIR; }
std::string sourceDir() { return LUMIVEX_SOURCE_DIR; }

namespace {
// Destroyed with the other statics at exit; the error_code keeps a failed removal from throwing in
// the destructor.
struct TempDirs {
  std::mutex mutex;
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};
TempDirs& tempDirs() {
  static TempDirs t;
  return t;
}
}  // namespace

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivex-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  std::string dir(buf.data());
  auto& t = tempDirs();
  // The lock lets several threads register folders.
  std::lock_guard<std::mutex> lock(t.mutex);
  t.dirs.push_back(dir);
  return dir;
}

}  // namespace lumivex_test
