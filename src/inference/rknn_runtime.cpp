/*
 * Loads the runtime library once per process and resolves its seven entry points into
 * RknnRuntime's function pointers. Sessions obtain the shared instance through get and reach the
 * runtime only through those pointers, with checkRknn turning negative results into exceptions.
 */
#include "inference/rknn_runtime.hpp"

#include <dlfcn.h>

#include <memory>
#include <stdexcept>

#include "data/context.hpp"
#include "inference/dynamic_library.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace inference {

using nyx::data::context::v2::Context;

void checkRknn(int result) {
  if (result < 0) throw std::runtime_error("rknn error");
}

RknnRuntime::~RknnRuntime() { unload(); }

// Resetting every pointer as well as the handle means that a failed or repeated load never leaves
// an entry pointing into a closed library.
void RknnRuntime::unload() noexcept {
  if (handle) dlclose(handle);
  handle = nullptr;
  rknn_inputs_set = nullptr;
  rknn_outputs_get = nullptr;
  rknn_run = nullptr;
  rknn_init = nullptr;
  rknn_query = nullptr;
  rknn_outputs_release = nullptr;
  rknn_destroy = nullptr;
}

namespace {

template <typename Fn>
void resolve(void* handle, const std::string& path, const char* name, Fn& out) {
  // Clears any pending loader error, so the message reported on failure belongs to this lookup.
  dlerror();
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!out)
    throw NYX_FAIL_D(0x7f78006f, "ERROR: " << path << " lacks " << name << " - "
                                           << lastLoaderError());
}

}  // namespace

void RknnRuntime::load(const std::string& path) {
  // Closes any library already open, so load can be called again on the same object.
  unload();
  std::string error;
  handle = openBackendLibrary(path, error);
  if (!handle) throw NYX_FAIL_D(0x7f78006e, "ERROR: " << path << " could not be loaded - " << error);
  try {
    resolve(handle, path, "rknn_inputs_set", rknn_inputs_set);
    resolve(handle, path, "rknn_outputs_get", rknn_outputs_get);
    resolve(handle, path, "rknn_run", rknn_run);
    resolve(handle, path, "rknn_init", rknn_init);
    resolve(handle, path, "rknn_query", rknn_query);
    resolve(handle, path, "rknn_outputs_release", rknn_outputs_release);
    resolve(handle, path, "rknn_destroy", rknn_destroy);
  } catch (...) {
    unload();
    throw;
  }
}

RknnRuntime& RknnRuntime::get(const Context& config) {
  static std::mutex mutex;
  // Never destroyed (nor its library closed): sessions held by objects of
  // static duration may still release their contexts through it at exit.
  static std::unique_ptr<RknnRuntime>& slot = *new std::unique_ptr<RknnRuntime>;
  std::lock_guard<std::mutex> lock(mutex);
  // After the first successful load, later calls return the same runtime and ignore their own
  // library_path.
  if (slot) return *slot;
  // An empty folder counts as not set.
  const std::string dir =
      nyx::data::context::v2::getContextValue<std::string>(config, "library_path", "");
  // For example, library_path "/opt/lib" gives "/opt/lib/librknnrt.so", while an empty or missing
  // value gives the bare library name.
  const std::string path = dir.empty() ? std::string(kLibraryName) : dir + "/" + kLibraryName;
  auto runtime = std::make_unique<RknnRuntime>();
  runtime->load(path);
  // Stored only after load succeeds, so a load that throws leaves the slot empty and the next call
  // tries again.
  slot = std::move(runtime);
  return *slot;
}

}  // namespace inference
}  // namespace nyx
