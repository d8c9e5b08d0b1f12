#pragma once
// What identifies one loaded CNN detector model: its path, its key id and the
// inference settings it was read with.
#include <cstdint>
#include <string>

#include "utils/inference_settings.hpp"

namespace nyx {
namespace detector {

struct CnnModelKey {
  std::string path;
  std::string key_id;
  utils::InferenceSettings settings;
};

// The failure to open a detector model file: the file name, the system's text
// for errno and the installation hint, with the given code.
[[noreturn]] void failModelOpen(const std::string& file_name, std::uint32_t code, const char* code_text);

}  // namespace detector
}  // namespace nyx
