#pragma once
// lumivex_detect's reading of its input: the whole file, bounded by the
// largest encoded image the library takes. A header of its own so that the
// tool's tests can give a small bound and see what a pipe past it is told.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivex_detect {

// The library takes at most INT32_MAX bytes of encoded image.
constexpr std::uint64_t kMaxInputBytes = INT32_MAX;

// Reads the whole file at `path` into `bytes`; false with `error` filled when
// it cannot be opened or read, is a directory, or holds more than `max_bytes`
// bytes. A regular file larger than that is refused with its size before it
// is read; a pipe or device, whose size is not known beforehand, is read until
// it passes the bound and refused as holding more than it. `bytes` never
// holds room for more than `max_bytes` bytes: reading a pipe past the bound
// costs about the bound in memory, no more.
inline bool readInputFile(const std::string& path, std::vector<char>& bytes, std::string& error,
                          std::uint64_t max_bytes = kMaxInputBytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a directory, not an image file";
    return false;
  }
  // `size` is the file's own size, or what was read when `more` is set.
  const auto too_large = [&](std::uint64_t size, bool more) {
    error = path + " is too large: " + (more ? "more than " : "") + std::to_string(size) +
            " bytes, and the library takes at most " + std::to_string(max_bytes) + " bytes";
    return false;
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return too_large(static_cast<std::uint64_t>(st.st_size), false);
  bytes.clear();
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Past the bound: what was read is more than `max_bytes`, however much
    // more the file holds.
    if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) return too_large(max_bytes, true);
    // Room grows by doubling, up to the bound and never past it (a vector
    // left to itself would double past it).
    const std::size_t needed = bytes.size() + static_cast<std::size_t>(n);
    if (needed > bytes.capacity()) {
      const std::uint64_t doubled = std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(bytes.capacity()), needed);
      bytes.reserve(static_cast<std::size_t>(std::min(doubled, max_bytes)));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return true;
}

}  // namespace lumivex_detect
