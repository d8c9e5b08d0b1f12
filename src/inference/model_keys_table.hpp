#pragma once
// The built-in key blocks (see model_keys.hpp).
#include <cstddef>

namespace nyx {
namespace inference {

extern const unsigned char kBuiltinModelKeys[19712];

}  // namespace inference
}  // namespace nyx
