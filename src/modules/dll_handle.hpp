#pragma once
// A client of the library's own exported C functions, reached the way an
// application reaches them: the library file opened at run time, every export
// resolved by name into a table, and reference-counted handles over the
// objects the exports create. Exception objects that an export hands back
// become zorb::Error.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace zorb {

// The exports in resolution order.
enum ClientExport : int {
#define LUMIVEX_CLIENT_OBJ(name) kExport_##name,
#define LUMIVEX_CLIENT_NYX(name) kExport_##name,
#include "modules/client_exports.inc"
#undef LUMIVEX_CLIENT_OBJ
#undef LUMIVEX_CLIENT_NYX
  kClientExportCount
};

// The export's symbol name.
const char* clientExportName(int index);

class Error : public std::exception {
 public:
  Error(std::int32_t code_, std::string message_) : code(code_), message(std::move(message_)) {}
  ~Error() override;
  const char* what() const noexcept override { return message.c_str(); }

  std::int32_t code;
  std::string message;
};

// One opened library with its table of exports, shared by every handle made
// from it; the last release closes the library.
class DllHandle {
 public:
  // Opens and binds the library (0xbd2483c0 when it does not open, 0x5146c155
  // for the first export it lacks; the library is closed again then).
  static DllHandle* open(const std::string& path);

  void retain() { count.fetch_add(1, std::memory_order_relaxed); }
  void release();
  void* function(int index) const { return table[index]; }
  const std::string& path() const { return library_path; }

  // Records currently open in the process.
  static int openRecords();

 private:
  DllHandle() = default;
  ~DllHandle();

  std::atomic<std::int32_t> count{1};
  std::string library_path;
  void* library = nullptr;
  void* table[kClientExportCount] = {};
};

// A counted handle of one library object; the last copy releases the object
// through apiObject_destructor and then its reference on the library.
class Ptr {
 public:
  Ptr() = default;
  Ptr(DllHandle* dll, void* object);  // takes a new reference on dll
  Ptr(const Ptr& other);
  Ptr& operator=(const Ptr& other);
  ~Ptr();

  void* get() const { return shared ? shared->object : nullptr; }
  DllHandle* dll() const { return shared ? shared->dll : nullptr; }
  bool empty() const { return get() == nullptr; }
  // The object, or 0xef621abe / 0xb3fe4d07 for an empty handle.
  void* object() const;
  void* objectRef() const;

 private:
  struct Shared {
    DllHandle* dll;
    void* object;
    std::atomic<std::int32_t> count{1};
  };
  void drop();
  Shared* shared = nullptr;
};

// An image handed to a capture: the caller's pixels, no copy.
struct RawImage {
  const void* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t format = 0;
  bool with_crop = false;
  std::int32_t crop_info_offset_x = -1;
  std::int32_t crop_info_offset_y = -1;
  std::int32_t crop_info_data_image_width = -1;
  std::int32_t crop_info_data_image_height = -1;
};

class RawSample {
 public:
  RawSample() = default;
  explicit RawSample(Ptr p) : ptr(std::move(p)) {}
  // x, y, width, height.
  void getRectangle(std::int32_t& x, std::int32_t& y, std::int32_t& width, std::int32_t& height) const;
  Ptr ptr;
};

class Capturer {
 public:
  Capturer() = default;
  explicit Capturer(Ptr p) : ptr(std::move(p)) {}
  std::vector<RawSample> capture(const RawImage& image) const;
  Ptr ptr;
};

class Liveness2DEstimator {
 public:
  Liveness2DEstimator() = default;
  explicit Liveness2DEstimator(Ptr p) : ptr(std::move(p)) {}
  // The verdict code and the score.
  std::pair<std::int32_t, float> estimateLiveness(const RawSample& sample) const;
  Ptr ptr;
};

class LumivexService {
 public:
  struct Config {
    explicit Config(std::string name) : config_filepath(std::move(name)) {}
    Config& overrideParameter(const std::string& key, double value) {
      overrides.emplace_back(key, value);
      return *this;
    }
    std::string config_filepath;
    std::vector<std::pair<std::string, double>> overrides;
  };

  // Binds the library, creates its service for the configuration directory
  // (normalised to end with '/') and checks its version.
  static LumivexService createService(const std::string& dll_path, const std::string& conf_dir_path);

  Capturer createCapturer(const Config& config) const;
  Liveness2DEstimator createLiveness2DEstimator(const Config& config) const;
  const std::string& confDir() const { return conf_dir; }

  Ptr ptr;

 private:
  std::string conf_dir;
};

}  // namespace zorb
