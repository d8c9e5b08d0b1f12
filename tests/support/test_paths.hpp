#pragma once
#include <string>

namespace lumivex_test {

// Folder for files the build generates for the tests (models, images).
std::string dataDir();
// Folder holding the built liblumivex (and the runtimes placed next to it).
std::string libraryDir();
// The source tree.
std::string sourceDir();
// A fresh, empty temporary folder, removed when the process ends.
std::string makeTempDir();

}  // namespace lumivex_test
