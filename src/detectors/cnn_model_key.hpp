#pragma once
// What identifies one loaded CNN detector model: its path, its key id and the
// inference settings it was read with.
#include <cstddef>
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

// The key of a RetinaFace core: every adapter takes its own instance number,
// so no two adapters share one core.
struct RetinafaceModelKey : CnnModelKey {
  std::int32_t instance_number = 0;
};

// Equal paths, key ids and settings (the caches' settings comparison); for
// RetinaFace keys also equal instance numbers.
bool cnnModelKeysEqual(const CnnModelKey& a, const CnnModelKey& b);
bool retinafaceModelKeysEqual(const RetinafaceModelKey& a, const RetinafaceModelKey& b);

// The key material of one model key id.
struct ModelKeyMaterial {
  std::size_t length;
  const unsigned char* bytes;
};

// The failure to open a detector model file: the file name, the system's text
// for errno and the installation hint (an empty one when with_hint is false),
// with the given code.
[[noreturn]] void failModelOpen(const std::string& file_name, std::uint32_t code, const char* code_text,
                                bool with_hint = true);

}  // namespace detector
}  // namespace nyx
