#pragma once
// The ONNX Runtime library, loaded by file name at run time and reached only
// through its C API table. One runtime per (use_cuda, use_legacy) choice is
// kept for the life of the process.

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace nyx {
namespace data {
namespace context {
namespace v2 {
class Context;
}  // namespace v2
}  // namespace context
}  // namespace data

namespace inference {

// Which runtime library to use and where to find it.
struct OrtRuntimeChoice {
  bool use_cuda = false;
  bool use_legacy = false;
  bool has_library_path = false;  // false: the loader's search path
  std::string library_path;       // folder of the library when has_library_path
};

class OrtRuntime {
 public:
  OrtRuntime() = default;
  OrtRuntime(const OrtRuntime&) = delete;
  OrtRuntime& operator=(const OrtRuntime&) = delete;
  // Releases the environment, then closes the library.
  ~OrtRuntime();

  // The process-wide runtime chosen by the Context's optional keys use_cuda
  // (bool), use_legacy (bool) and library_path (string; its folder), loaded on
  // first use.
  static OrtRuntime& get(const nyx::data::context::v2::Context& config);
  static OrtRuntime& get(const OrtRuntimeChoice& choice);
  // The choice the Context's keys describe (see get).
  static OrtRuntimeChoice readChoice(const nyx::data::context::v2::Context& config);

  // File name and OrtApi version for the two switches.
  static const char* libraryFileName(bool use_cuda, bool use_legacy);
  static std::uint32_t apiVersion(bool use_legacy);
  // Full path the loader opens for a choice.
  static std::string libraryPath(const OrtRuntimeChoice& choice);

  // Opens the library at path, takes its API table (version 4 when legacy,
  // else 13) and creates the environment. A failure leaves nothing open.
  // Before the first library is opened in the process, the runtime's
  // telemetry is turned off (ORT_DISABLE_TELEMETRY=1, unless the process
  // environment already holds that variable with a non-empty value).
  void load(const std::string& path, bool legacy);

  const OrtApi* api() const;
  OrtEnv* env() const;

  // Execution providers attached through functions the library exports.
  OrtStatus* SessionOptionsAppendExecutionProvider_CUDA(OrtSessionOptions* options,
                                                         std::int32_t device_id) const;
  OrtStatus* SessionOptionsAppendExecutionProvider_Nnapi(OrtSessionOptions* options,
                                                          std::uint32_t flags) const;
  OrtStatus* SessionOptionsAppendExecutionProvider_TensorRT_V2(
      OrtSessionOptions* options, const OrtTensorRTProviderOptionsV2* provider_options) const;

 private:
  void unload();

  void* handle_ = nullptr;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
};

// Cache of loaded runtimes: one slot per (use_cuda, use_legacy), each with its
// own mutex held through the first load. A failed load leaves the slot empty so
// that the next request tries again. The process keeps one instance, never
// destroyed: a loaded runtime stays loaded until the process ends.
class OrtRuntimeCache {
 public:
  OrtRuntime& get(const OrtRuntimeChoice& choice);
  static OrtRuntimeCache& process();

 private:
  struct Slot {
    std::mutex mutex;
    std::unique_ptr<OrtRuntime> runtime;
  };
  Slot slots_[4];
};

}  // namespace inference
}  // namespace nyx
