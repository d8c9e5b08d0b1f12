#pragma once
// Opening the run-time libraries of the inference back ends.

#include <string>

namespace nyx {
namespace inference {

// dlopen flags for back-end libraries: every symbol resolved at once and the
// library's own references bound to its own symbols first. AddressSanitizer
// aborts on RTLD_DEEPBIND, so sanitizer builds leave that flag out.
int backendLibraryOpenFlags();

// Opens the library at path with backendLibraryOpenFlags(); null on failure,
// with the loader's text in error.
void* openBackendLibrary(const std::string& path, std::string& error);

// The loader's text of the last failure ("" when it has none).
std::string lastLoaderError();

}  // namespace inference
}  // namespace nyx
