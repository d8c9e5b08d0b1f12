/*
 * Loads one of two shared libraries from the test data folder with dlopen, binds each control
 * function by its symbol name into the matching member pointer, and then resets the library; the
 * handle stays open for the object's lifetime.
 */
#include "support/standin_control.hpp"

#include <dlfcn.h>

#include <stdexcept>

#include "support/test_paths.hpp"

namespace lumivex_test {

namespace {

// F is deduced from the member pointer, so each symbol is cast to that member's own type; a
// missing symbol throws.
template <class F>
void bind(void* handle, const char* name, F& target) {
  void* f = dlsym(handle, name);
  if (f == nullptr) throw std::runtime_error(std::string("stand-in lacks ") + name);
  target = reinterpret_cast<F>(f);
}

}  // namespace

StandinControl::StandinControl(bool without_erase)
    : path(dataDir() + (without_erase ? "/standin/liblumivex_standin_no_erase.so" : "/standin/liblumivex_standin.so")) {
  handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) throw std::runtime_error("stand-in does not open: " + path);
  bind(handle, "standin_reset", reset);
  bind(handle, "standin_set_version", setVersion);
  bind(handle, "standin_set_faces", setFaces);
  bind(handle, "standin_set_verdict", setVerdict);
  bind(handle, "standin_fail", fail);
  bind(handle, "standin_live_objects", liveObjects);
  bind(handle, "standin_conf_dir", confDir);
  bind(handle, "standin_config_path", configPath);
  bind(handle, "standin_override_count", overrideCount);
  bind(handle, "standin_override_key", overrideKey);
  bind(handle, "standin_override_value", overrideValue);
  bind(handle, "standin_format", format);
  // Every new control object starts from the library's reset state.
  reset();
}

StandinControl::~StandinControl() {
  if (handle) dlclose(handle);
}

}  // namespace lumivex_test
