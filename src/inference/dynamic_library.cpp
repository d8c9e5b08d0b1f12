/*
 * Opens back-end shared libraries with dlopen and returns the loader's error text when that fails.
 * The open flags depend on whether this is a sanitizer build.
 */
#include "inference/dynamic_library.hpp"

#include <dlfcn.h>

namespace nyx {
namespace inference {

int backendLibraryOpenFlags() {
#if defined(LUMIVEX_SANITIZER_BUILD) && LUMIVEX_SANITIZER_BUILD
  return RTLD_NOW;
#else
  return RTLD_NOW | RTLD_DEEPBIND;
#endif
}

std::string lastLoaderError() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string();
}

void* openBackendLibrary(const std::string& path, std::string& error) {
  // Clears any earlier loader error, so the text read after a failed dlopen belongs to this call.
  dlerror();
  void* handle = dlopen(path.c_str(), backendLibraryOpenFlags());
  if (!handle) error = lastLoaderError();
  return handle;
}

}  // namespace inference
}  // namespace nyx
