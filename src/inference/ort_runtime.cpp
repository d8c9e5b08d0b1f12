#include "inference/ort_runtime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "data/context.hpp"
#include "inference/dynamic_library.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace inference {

namespace {

using AppendCudaFn = OrtStatus* (*)(OrtSessionOptions*, int);
using AppendNnapiFn = OrtStatus* (*)(OrtSessionOptions*, std::uint32_t);
using AppendTensorRtV2Fn = OrtStatus* (*)(OrtSessionOptions*,
                                          const OrtTensorRTProviderOptionsV2*);
using GetApiBaseFn = const OrtApiBase* (*)();

template <typename Fn>
Fn resolve(void* handle, const char* name) {
  dlerror();
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// ONNX Runtime builds with a telemetry system start it when they create their
// environment unless this variable is set: it writes files under the user's
// home and /tmp, starts a thread and queues reports of the application for
// upload. The library turns it off for every caller, once, before the first
// runtime library is opened; a value the application set itself is kept.
constexpr const char* kRuntimeTelemetryVariable = "ORT_DISABLE_TELEMETRY";

void switchOffRuntimeTelemetry() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An application's own value wins, whatever it is. An empty one (a
    // shell or service unit defining the variable with no value) is no
    // choice: the runtime reads it as unset and starts its telemetry.
    const char* value = std::getenv(kRuntimeTelemetryVariable);
    if (value == nullptr || *value == '\0') setenv(kRuntimeTelemetryVariable, "1", 1);
  });
}

}  // namespace

OrtRuntime::~OrtRuntime() {
#if defined(LUMIVEX_SANITIZER_BUILD) && LUMIVEX_SANITIZER_BUILD
  // Sanitizer builds keep a loaded runtime mapped: the leak checker runs after
  // the process's destructors and must still see the runtime's own globals.
  if (env_ && api_) api_->ReleaseEnv(env_);
  env_ = nullptr;
  api_ = nullptr;
  handle_ = nullptr;
#else
  unload();
#endif
}

void OrtRuntime::unload() {
  if (env_ && api_) api_->ReleaseEnv(env_);
  env_ = nullptr;
  api_ = nullptr;
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

const char* OrtRuntime::libraryFileName(bool use_cuda, bool use_legacy) {
  if (use_cuda) return use_legacy ? "libonnxruntime_cuda_legacy.so" : "libonnxruntime_cuda.so";
  return use_legacy ? "libonnxruntime_legacy.so" : "libonnxruntime.so";
}

std::uint32_t OrtRuntime::apiVersion(bool use_legacy) { return use_legacy ? 4u : 13u; }

std::string OrtRuntime::libraryPath(const OrtRuntimeChoice& choice) {
  const std::string file = libraryFileName(choice.use_cuda, choice.use_legacy);
  // An empty folder counts as not set: never "/" + file.
  if (!choice.has_library_path || choice.library_path.empty()) return file;
  return choice.library_path + "/" + file;
}

void OrtRuntime::load(const std::string& path, bool legacy) {
  unload();
  switchOffRuntimeTelemetry();
  std::string error;
  handle_ = openBackendLibrary(path, error);
  if (!handle_) throw NYX_FAIL_D(0x032ad038, "ERROR: " << path << " could not be loaded - " << error);
  try {
    auto get_api_base = resolve<GetApiBaseFn>(handle_, "OrtGetApiBase");
    if (!get_api_base) throw NYX_FAIL_D(0x4a7f85d1, lastLoaderError());
    const OrtApiBase* base = get_api_base();
    const OrtApi* api = base ? base->GetApi(apiVersion(legacy)) : nullptr;
    if (!api)
      throw NYX_FAIL_D(0xd6d1b199, "ERROR: " << path << " does not provide OrtApi version "
                                             << apiVersion(legacy));
    api_ = api;
    OrtEnv* env = nullptr;
    if (OrtStatus* status = api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "OnnxRuntime", &env)) {
      std::string message = api_->GetErrorMessage(status);
      api_->ReleaseStatus(status);
      throw nyx::utils::rassert::Error(0x312bca42, message);
    }
    env_ = env;
  } catch (...) {
    unload();
    throw;
  }
}

const OrtApi* OrtRuntime::api() const {
  if (!api_) throw NYX_FAIL_D(0xd6d1b198, "ERROR: uninitialized Runtime");
  return api_;
}

OrtEnv* OrtRuntime::env() const {
  if (!env_) throw NYX_FAIL_D(0xb3d16198, "ERROR: uninitialized Ort Environment");
  return env_;
}

OrtStatus* OrtRuntime::SessionOptionsAppendExecutionProvider_CUDA(OrtSessionOptions* options,
                                                                   std::int32_t device_id) const {
  if (!options)
    throw NYX_FAIL_D(0xd68fb198,
                     "ERROR: null OrtSessionOptions in SessionOptionsAppendExecutionProvider_CUDA");
  if (!handle_)
    throw NYX_FAIL_D(0xdaaab198, "ERROR: null handle in SessionOptionsAppendExecutionProvider_CUDA");
  auto fn = resolve<AppendCudaFn>(handle_, "OrtSessionOptionsAppendExecutionProvider_CUDA");
  if (!fn) throw NYX_FAIL_D(0x9384aad1, lastLoaderError());
  return fn(options, device_id);
}

OrtStatus* OrtRuntime::SessionOptionsAppendExecutionProvider_Nnapi(OrtSessionOptions* options,
                                                                    std::uint32_t flags) const {
  if (!options)
    throw NYX_FAIL_D(0xd1c402dc,
                     "ERROR: null OrtSessionOptions in SessionOptionsAppendExecutionProvider_Nnapi");
  if (!handle_)
    throw NYX_FAIL_D(0xd1c402dc, "ERROR: null handle in SessionOptionsAppendExecutionProvider_Nnapi");
  auto fn = resolve<AppendNnapiFn>(handle_, "OrtSessionOptionsAppendExecutionProvider_Nnapi");
  if (!fn) throw NYX_FAIL_D(0x278227eb, lastLoaderError());
  return fn(options, flags);
}

OrtStatus* OrtRuntime::SessionOptionsAppendExecutionProvider_TensorRT_V2(
    OrtSessionOptions* options, const OrtTensorRTProviderOptionsV2* provider_options) const {
  if (!options)
    throw NYX_FAIL_D(
        0xd68fb199,
        "ERROR: null OrtSessionOptions in SessionOptionsAppendExecutionProvider_TensorRT_V2");
  if (!handle_)
    throw NYX_FAIL_D(0xdaaab199,
                     "ERROR: null handle in SessionOptionsAppendExecutionProvider_TensorRT_V2");
  auto fn =
      resolve<AppendTensorRtV2Fn>(handle_, "OrtSessionOptionsAppendExecutionProvider_TensorRT_V2");
  if (!fn) throw NYX_FAIL_D(0x9384aad2, lastLoaderError());
  return fn(options, provider_options);
}

OrtRuntimeChoice OrtRuntime::readChoice(const nyx::data::context::v2::Context& config) {
  using nyx::data::context::v2::getContextValue;
  OrtRuntimeChoice choice;
  choice.use_cuda = getContextValue<bool>(config, "use_cuda", false);
  choice.use_legacy = getContextValue<bool>(config, "use_legacy", false);
  // A library_path that is not a string fails with the type mismatch; an
  // empty one counts as not set.
  choice.library_path = getContextValue<std::string>(config, "library_path", "");
  choice.has_library_path = !choice.library_path.empty();
  return choice;
}

OrtRuntime& OrtRuntime::get(const nyx::data::context::v2::Context& config) {
  return get(readChoice(config));
}

OrtRuntime& OrtRuntime::get(const OrtRuntimeChoice& choice) {
  return OrtRuntimeCache::process().get(choice);
}

OrtRuntime& OrtRuntimeCache::get(const OrtRuntimeChoice& choice) {
  Slot& slot = slots_[(choice.use_cuda ? 2 : 0) + (choice.use_legacy ? 1 : 0)];
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.runtime) return *slot.runtime;
  auto runtime = std::make_unique<OrtRuntime>();
  runtime->load(OrtRuntime::libraryPath(choice), choice.use_legacy);
  slot.runtime = std::move(runtime);
  return *slot.runtime;
}

OrtRuntimeCache& OrtRuntimeCache::process() {
  // Never destroyed: sessions and adapters held by other objects of static
  // duration may be released after this function's statics are gone, and
  // they release through the runtime's library. A loaded runtime therefore
  // stays loaded, with its environment, until the process ends.
  static OrtRuntimeCache* const cache = new OrtRuntimeCache;
  return *cache;
}

}  // namespace inference
}  // namespace nyx
